/*
 * Sends one SMS to Somtel by posting a JSON object with the number, text and both credentials to
 * the "/api/Send" endpoint fixed at construction. The same credentials also go as HTTP Basic
 * authorization. SendSms only builds the body, and send makes the request and judges the reply.
 * Success needs a 2xx HTTP status and also a numeric "Status" of 200 inside the reply's "Result"
 * object; the raw reply body is then returned.
 */
#include "sms/somtel/somtel.h"

#include "common/crypto.h"
#include "common/json.h"
#include "common/log.h"
#include "sms/gateway_client.h"

namespace somtel {
namespace {

class configSomtel : public sms::ISmsService {
 public:
  configSomtel(std::string base, std::string user, std::string pass)
      : endpoint_(sms::BaseURL(base) + "/api/Send"), user(std::move(user)), pass(std::move(pass)) {}

  std::expected<std::string, std::string> SendSms(const std::string& phone, const std::string& text) override {
    common::json::Writer body;
    body.BeginObject();
    body.Key("mobile").String(phone);
    body.Key("message").String(text);
    body.Key("username").String(user);
    body.Key("password").String(pass);
    body.EndObject();
    return send(body.Finish());
  }

 private:
  // The body carries the gateway password: it is never logged.
  std::expected<std::string, std::string> send(const std::string& body) {
    common::log::Info("Send Somtel sms to: ", web::RedactURL(endpoint_));
    web::Headers h;
    h.Set("Authorization", "Basic " + common::crypto::Base64Encode(user + ":" + pass));
    h.Set("Content-Type", "application/json");
    auto res = sms::Client().Post(endpoint_, h, body);
    if (!res) return std::unexpected(res.error().text);
    // Only a 2xx answer whose own status is 200 is a sent message.
    if (res->status < 200 || res->status > 299)
      return std::unexpected("Bad HTTP status from somtel: " + std::to_string(res->status) + ", body: " + res->body);

    auto parsed = common::json::Parse(res->body);
    if (!parsed) return std::unexpected(parsed.error());
    // Starts at 0, so a reply without Result, with a Result that is not an object, or without
    // Status fails the 200 check below.
    int64_t status = 0;
    if (const auto* o = parsed->if_object()) {
      if (const auto* result = common::json::Member(*o, "Result"); result && result->is_object()) {
        common::json::ObjectReader reader(result->get_object(), /*strict=*/false);
        reader.Field("Status", status);
      }
    } else {
      // A reply that parses but is an array, string or number is an error naming its JSON kind.
      return std::unexpected("json: cannot unmarshal " + std::string(boost::json::to_string(parsed->kind())) +
                             " into ResponseData");
    }
    if (status != 200) return std::unexpected("Bad Status from somtel: " + res->body);
    return res->body;
  }

  std::string endpoint_;
  std::string user;
  std::string pass;
};

}  // namespace

std::shared_ptr<sms::ISmsService> New(std::string baseURL, std::string user, std::string pass) {
  return std::make_shared<configSomtel>(std::move(baseURL), std::move(user), std::move(pass));
}

}  // namespace somtel
