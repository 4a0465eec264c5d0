/*
 * Sends one SMS through Termii by posting a JSON body with the recipient, sender, text, channel
 * and API key to the base address plus "/api/sms/send". Any 2xx status counts as sent. The reply
 * body is never read, so success returns an empty string.
 */
#include "sms/termii/termii.h"

#include "common/json.h"
#include "common/log.h"
#include "sms/gateway_client.h"

namespace termii {
namespace {

class smsService : public sms::ISmsService {
 public:
  explicit smsService(Settings settings) : settings_(std::move(settings)) {}

  std::expected<std::string, std::string> SendSms(const std::string& phone, const std::string& text) override {
    common::json::Writer body;
    body.BeginObject();
    body.Key("to").String(phone);
    body.Key("from").String(settings_.From);
    body.Key("sms").String(text);
    body.Key("type").String("plain");
    body.Key("channel").String(settings_.Channel);
    body.Key("api_key").String(settings_.APIKey);
    body.EndObject();

    // The address is normalized on each send, so a setting without a scheme or ending in a slash
    // still works.
    const std::string url = sms::BaseURL(settings_.BaseURL) + "/api/sms/send";
    common::log::Info("Send termii sms");
    web::Headers h;
    h.Set("Content-Type", "application/json");
    auto res = sms::Client().Post(url, h, body.Finish());
    if (!res) return std::unexpected(res.error().text);
    if (res->status < 200 || res->status > 299)
      return std::unexpected("Bad HTTP status from termii: " + std::to_string(res->status));
    return std::string();
  }

 private:
  Settings settings_;
};

}  // namespace

std::shared_ptr<sms::ISmsService> New(Settings settings) { return std::make_shared<smsService>(std::move(settings)); }

}  // namespace termii
