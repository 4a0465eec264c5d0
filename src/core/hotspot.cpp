/*
 * Sends the hotspot session calls to the core. Each user record is encoded as a JSON object, with
 * its last update as RFC 3339 text, posted through internal::Call, and the answer turned into a
 * HotSpotResult. Adding, starting and refreshing a session share Session and differ only in the
 * path and in what a refusal returns. Closing posts just the key and IP address. A call that got
 * no answer returns kCoreNotAvailable, and a time that cannot be formatted fails before anything
 * is sent.
 */
#include "core/hotspot.h"

#include <ctime>
#include <expected>

#include <fmt/format.h>

#include "common/json.h"
#include "common/log.h"
#include "core/core.h"
#include "core/internal.h"

namespace core {
namespace {

// RFC 3339 with the fraction of a second (trailing zeros dropped) and the local zone offset.
std::expected<std::string, std::string> FormatTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch());
  auto secs = duration_cast<seconds>(ns);
  // duration_cast truncates toward zero, so for -1.5 s secs is -1, which is above ns, and becomes
  // -2, leaving frac at 500000000 ns.
  if (secs > ns) secs -= seconds(1);  // floor for times before 1970
  const int64_t frac = (ns - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  // A year outside 0 to 9999, or a failed local-time conversion, yields this fixed error text,
  // which Session returns as the message without calling the core.
  if (localtime_r(&tt, &tm) == nullptr || tm.tm_year + 1900 < 0 || tm.tm_year + 1900 > 9999)
    return std::unexpected(std::string(
        "json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: year outside of range [0,9999]"));
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    // Nine digits with trailing zeros stripped: frac 500000000 gives "500000000" and then ".5".
    std::string digits = fmt::format("{:09d}", frac);
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  const long off = tm.tm_gmtoff;
  if (off == 0) {
    out += "Z";
  } else {
    const long a = off < 0 ? -off : off;
    // An offset of -12600 s gives a = 12600, hours 3 and minutes 210 % 60 = 30, so "-03:30".
    out += fmt::format("{}{:02d}:{:02d}", off < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
  }
  return out;
}

std::expected<std::string, std::string> Encode(const HotSpotUser& u) {
  auto when = FormatTime(u.LastUpdate);
  if (!when) return std::unexpected(when.error());
  common::json::Writer w;
  w.BeginObject();
  w.Key("captive_tariff_id").Int(u.ClientTariffID);
  w.Key("login").String(u.Login);
  w.Key("password").String(u.Password);
  w.Key("key").String(u.Key);
  w.Key("ip_address").String(u.IPaddress);
  w.Key("last_update_on_portal").String(*when);
  w.Key("is_card_user").Bool(u.IsCardUser);
  w.Key("SmsSended").Bool(u.SmsSended);
  w.EndObject();
  return w.Text();
}

// Reads leniently and returns 0 when the body is not a JSON object or has no usable "user_id".
int64_t ReadUserID(std::string_view body) {
  int64_t id = 0;
  if (auto parsed = common::json::Parse(body); parsed && parsed->is_object())
    common::json::ObjectReader(parsed->get_object(), /*strict=*/false).Field("user_id", id);
  return id;
}

enum class Refusal { ErrorText, WholeBody };

HotSpotResult Session(std::string_view path, const HotSpotUser& user, Refusal refusal) {
  auto body = Encode(user);
  if (!body) return {false, body.error(), {}};
  auto res = internal::Call("POST", path, *body);
  if (!res) {
    common::log::Error(res.error().text);
    return {false, std::string(kCoreNotAvailable), {}};
  }
  // Only 200 counts as success, and its user id is 0 if the body lacks one.
  if (res->status == 200) return {true, "OK", {ReadUserID(res->body)}};
  common::log::Error(res->body);
  std::string text = internal::ErrorText(res->body);
  common::log::Error(text);
  // Both the whole body and the extracted error text are logged. The caller sees only one of them,
  // chosen by `refusal`.
  return {false, refusal == Refusal::WholeBody ? res->body : text, {}};
}

}  // namespace

bool ReadCaptiveUserLogin(const boost::json::object& o, CaptiveUserLogin& out, bool strict) {
  common::json::ObjectReader r(o, strict);
  r.Field("UserID", out.UserID).Field("password", out.Password).Field("login", out.Login).Field("ip_address", out.IPaddress);
  return r.ok();
}

HotSpotResult AddUserHStariff(const HotSpotUser& user) {
  return Session("/settings/add_user_hs_tariff", user, Refusal::ErrorText);
}

HotSpotResult InitHSsession(const HotSpotUser& user) {
  return Session("/settings/init_hs_session", user, Refusal::ErrorText);
}

HotSpotResult UpdateHSUser(const HotSpotUser& user) {
  return Session("/settings/refresh_hs_session", user, Refusal::WholeBody);
}

CloseResult CloseHotSpotSession(const HotSpotCloseSession& session) {
  common::json::Writer w;
  w.BeginObject();
  w.Key("key").String(session.Key);
  w.Key("ip_address").String(session.IPaddress);
  w.EndObject();
  auto res = internal::Call("POST", "/settings/close_hs_session", w.Text());
  if (!res) {
    common::log::Error(res.error().text);
    return {false, std::string(kCoreNotAvailable)};
  }
  std::string result;
  if (auto parsed = common::json::Parse(res->body); parsed && parsed->is_object())
    common::json::ObjectReader(parsed->get_object(), /*strict=*/false).Field("result", result);
  // A non-200 status, or a "result" other than "ok", fails with an empty message and is logged
  // only at debug level.
  if (res->status == 200 && result == "ok") return {true, "OK"};
  common::log::Debug(res->body);
  return {false, ""};
}

}  // namespace core
