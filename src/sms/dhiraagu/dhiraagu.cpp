/*
 * Sends SMS through the Dhiraagu partner gateway. New builds a smsService bound to the
 * "/partners/xmlMessage.jsp" endpoint under the base URL and to the login. Each SendSms posts the
 * XML built by Message with that login, the phone and the text. A transport failure returns its
 * error text, a status outside 200-299 returns a message naming the status, and any 2xx returns an
 * empty string without reading the body.
 */
#include "sms/dhiraagu/dhiraagu.h"

#include "common/log.h"
#include "common/xml.h"
#include "sms/gateway_client.h"

namespace dhiraagu {
namespace {

class smsService : public sms::ISmsService {
 public:
  smsService(std::string base, std::string user, std::string pass)
      : endpoint_(sms::BaseURL(base) + "/partners/xmlMessage.jsp"), user(std::move(user)), pass(std::move(pass)) {}

  std::expected<std::string, std::string> SendSms(const std::string& phone, const std::string& text) override {
    common::log::Info("Send dhiraagu sms");
    web::Headers h;
    // The partner expects this type, not an XML one.
    h.Set("Content-Type", "application/json");
    auto res = sms::Client().Post(endpoint_, h, Message(user, pass, phone, text));
    if (!res) return std::unexpected(res.error().text);
    if (res->status < 200 || res->status > 299)
      return std::unexpected("Bad HTTP status from dhiraagu: " + std::to_string(res->status));
    return std::string();
  }

 private:
  std::string endpoint_;
  std::string user;
  std::string pass;
};

}  // namespace

std::string Message(const std::string& user, const std::string& pass, const std::string& phone,
                    const std::string& text) {
  common::xml::Writer x;
  x.Raw("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
  // Nesting is tracked by each Start and its matching End. MESSAGE and TELEMESSAGE_CONTENT stay
  // open until the paired End below.
  x.Start("TELEMESSAGE").Start("TELEMESSAGE_CONTENT").Start("MESSAGE");
  x.Start("MESSAGE_INFORMATION").Element("SUBJECT", "").End();
  x.Start("USER_FROM").Start("CIML").Start("NAML").Start("LOGIN_DETAILS");
  x.Element("USER_NAME", user).Element("PASSWORD", pass);
  x.End().End().End().End();
  x.Start("MESSAGE_CONTENT").Start("TEXT_MESSAGE").Element("MESSAGE_INDEX", "0").Element("TEXT", text).End().End();
  x.Start("USER_TO").Start("CIML").Start("DEVICE_INFORMATION");
  // DEVICE_TYPE carries its value as an attribute of the same name and has empty content.
  x.Element("DEVICE_TYPE", {{"DEVICE_TYPE", "SMS"}}, "").Element("DEVICE_VALUE", phone);
  x.End().End().End();
  x.End().End();  // MESSAGE, TELEMESSAGE_CONTENT
  // VERSION is a sibling of TELEMESSAGE_CONTENT inside TELEMESSAGE, which is still open here.
  x.Element("VERSION", "1.6");
  return x.Finish();
}

std::shared_ptr<sms::ISmsService> New(std::string baseURL, std::string user, std::string pass) {
  return std::make_shared<smsService>(std::move(baseURL), std::move(user), std::move(pass));
}

}  // namespace dhiraagu
