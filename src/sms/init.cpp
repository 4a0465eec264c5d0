/*
 * Picks the SMS sender from a gateway name and fills it with settings read from the environment.
 * The login and password variables are shared by smsc, somtel and dhiraagu, while termii takes its
 * own API key, sender and channel instead.
 */
#include "sms/init.h"

#include "common/common.h"
#include "sms/dhiraagu/dhiraagu.h"
#include "sms/smsc/smsc.h"
#include "sms/smsmock/smsmock.h"
#include "sms/somtel/somtel.h"
#include "sms/termii/termii.h"

namespace sms {

std::shared_ptr<ISmsService> InitSmsService(const std::string& name) {
  const std::string login = common::Getenv("sms_service_login");
  const std::string pass = common::Getenv("sms_service_pass");
  // Names are compared exactly: "SMSC" or "smsc " matches no branch and reaches the logging sender
  // at the end.
  if (name == "smsc")
    return smsc::New({.URL = common::Getenv("smsc_service_url"),
                      .Login = login,
                      .Password = pass,
                      .SenderName = common::Getenv("smsc_sender_name")});
  if (name == "somtel") return somtel::New(common::Getenv("somtel_service_url"), login, pass);
  if (name == "dhiraagu") return dhiraagu::New(common::Getenv("dhiraagu_service_url"), login, pass);
  if (name == "termii")
    return termii::New({.BaseURL = common::Getenv("termii_base_url"),
                        .APIKey = common::Getenv("termii_api_key"),
                        .From = common::Getenv("termii_send_sms_from"),
                        .Channel = common::Getenv("termii_send_sms_channel")});
  return smsmock::New();
}

}  // namespace sms
