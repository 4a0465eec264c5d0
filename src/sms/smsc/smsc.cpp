/*
 * Sends one SMS through smsc as a single GET whose query carries the credentials, number, text and
 * sender, then reads the JSON answer. A reply object with a "cnt" member counts as sent and is
 * returned whole. Any other object becomes an error text built from its numeric "error_code"
 * through ErrorCodeText and its "error" string. Transport failures, statuses other than 200 and
 * bodies that are not a JSON object are turned into errors before any code is read.
 */
#include "sms/smsc/smsc.h"

#include <boost/json.hpp>

#include <array>
#include <string_view>

#include "common/json.h"
#include "sms/gateway_client.h"
#include "web/http.h"

namespace smsc {
namespace {

// Indexed by error_code minus one: code 1 gives the first entry, code 9 the last.
constexpr std::array<std::string_view, 9> kErrorTexts = {
    "Parameters error",
    "Failed login/pass or unallowed ip",
    "Low balance",
    "Ip is blocked cauze to often failed reqs",
    "Data format unproper",
    "Unsupported message",
    "Unproper phone number",
    "Sms not delivered to phone",
    "Too many concurrent requests",
};

class smscServie : public sms::ISmsService {
 public:
  explicit smscServie(Settings s) : s_(std::move(s)) {}

  std::expected<std::string, std::string> SendSms(const std::string& phone, const std::string& text) override {
    // Checked on each send, not at construction, so a service without an address still builds and
    // fails only when used.
    if (s_.URL.empty()) return std::unexpected("smsc_service_url not loaded, error:empty address");
    // The address carries the password: it appears in no error text and no log line.
    const std::string url = s_.URL + "login=" + web::QueryEscape(s_.Login) + "&psw=" + web::QueryEscape(s_.Password) +
                            "&phones=" + web::QueryEscape(phone) + "&mes=" + web::QueryEscape(text) +
                            "&fmt=3&sender=" + web::QueryEscape(s_.SenderName) + "&cost=3";
    auto res = sms::Client().Get(url);
    if (!res) return std::unexpected("GET req is failed ,error:" + res.error().text);
    // Anything but 200 is a failure: the gateway took no message it could report on.
    if (res->status != 200) return std::unexpected("Code from smsc =" + std::to_string(res->status));

    auto parsed = common::json::Parse(res->body);
    if (!parsed) return std::unexpected("smsc answer is not JSON: " + parsed.error());
    const boost::json::object* o = parsed->if_object();
    if (!o) return std::unexpected("smsc answer is not a JSON object");
    if (o->contains("cnt")) return res->body;

    // Stays 0 when error_code is absent or not a number, and 0 maps to "Undefiend". A fractional
    // value such as 3.7 is truncated to 3.
    int64_t code = 0;
    if (const auto* c = o->if_contains("error_code")) {
      if (c->is_int64()) code = c->as_int64();
      else if (c->is_uint64()) code = static_cast<int64_t>(c->as_uint64());
      else if (c->is_double()) code = static_cast<int64_t>(c->as_double());
    }
    std::string detail;
    if (const auto* e = o->if_contains("error"); e && e->is_string()) detail = e->as_string().c_str();
    return std::unexpected(ErrorCodeText(code) + ", error: " + detail);
  }

 private:
  Settings s_;
};

}  // namespace

std::string ErrorCodeText(int64_t code) {
  if (code >= 1 && code <= static_cast<int64_t>(kErrorTexts.size())) return std::string(kErrorTexts[code - 1]);
  return "Undefiend";
}

std::shared_ptr<sms::ISmsService> New(Settings settings) {
  return std::make_shared<smscServie>(std::move(settings));
}

}  // namespace smsc
