/*
 * Answers the partner's server-to-server calls and builds the signed address of its frame for the
 * portal. Rentsoft checks that the feature is on, compares the apikey query value with the stored
 * key, then hands the body to getUserInfo, chargeItems or uncharge according to the method query
 * value. Bodies are "&"-separated name=value parts whose values are widened from Latin-1 to UTF-8,
 * and each item is answered through Answer as indexed lines. GetRentsoftURL signs its query with
 * the stored secret, using FrameRandom and FrameClock, which the internal setters can replace
 * under hooksMu.
 */
#include "api/http/rentsoft.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>

#include "api/http/http.h"
#include "api/http/settings.h"
#include "common/common.h"
#include "web/request_helpers.h"
#include "common/crypto.h"
#include "common/log.h"
#include "common/money.h"
#include "common/numbers.h"
#include "common/redact.h"
#include "core/core.h"

namespace http {

namespace {

// Guards both hooks; each hook is also called while this lock is held.
std::mutex hooksMu;
// Empty by default, which means the real random source and clock are used.
std::function<int64_t()> randomHook, clockHook;

// Uniform in [0, 1e9) from the cryptographic source: the number makes each address unique.
int64_t FrameRandom() {
  {
    std::lock_guard lock(hooksMu);
    if (randomHook) return randomHook();
  }
  // kLimit is the largest multiple of 1e9 not above UINT64_MAX (18446744073000000000), so
  // rejecting values at or above it keeps v % kRange uniform.
  constexpr uint64_t kRange = 1000000000, kLimit = UINT64_MAX - UINT64_MAX % kRange;
  for (;;) {
    // A failed read is retried, so the loop only ends with a number.
    auto bytes = common::crypto::RandomBytes(8);
    if (!bytes) continue;
    uint64_t v = 0;
    std::memcpy(&v, bytes->data(), sizeof v);
    if (v < kLimit) return static_cast<int64_t>(v % kRange);
  }
}

int64_t FrameClock() {
  {
    std::lock_guard lock(hooksMu);
    if (clockHook) return clockHook();
  }
  // Seconds since the epoch, as std::time gives them.
  return static_cast<int64_t>(std::time(nullptr));
}

// The partner's frame domain behind `rentsoft_domain` in the page's host name.
const std::string& FrameDomain() { return settings.rentsoftFrameDomain; }

// The feature is off when the setting is missing or "0".
bool Enabled() {
  // Any value other than "0", even an empty one, counts as on.
  auto v = services.db->GetKelmSettings("rentsoft_is_enabled");
  return v && *v != "0";
}

// A non-empty setting; a missing one is a read failure, an empty one is logged as `emptyLog`.
std::optional<std::string> Required(const std::string& name, const char* emptyLog) {
  auto v = services.db->GetKelmSettings(name);
  if (!v) return std::nullopt;
  // An empty value gives the caller the same nullopt as a failed read; only the log differs.
  if (v->empty()) {
    common::log::Error(emptyLog);
    return std::nullopt;
  }
  return *v;
}

// Only "1" turns it on; the partner's uuid is then an account id rather than a user id.
bool AccountIDMode() {
  auto v = services.db->GetKelmSettings("rentsoft_is_aid_instead_of_uid");
  return v && *v == "1";
}

// An empty value counts as missing; callers in Rentsoft then return without writing an answer.
std::expected<std::string, std::string> getUrlParamWithError(const web::Request& r, const std::string& name) {
  std::string v = r.QueryValue(name);
  if (v.empty()) {
    std::string err = "Url Param '" + name + "' is missing";
    common::log::Error(err);
    return std::unexpected(err);
  }
  return v;
}

// Latin-1 widening: each byte becomes the character of that code.
std::string Widen(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (unsigned char c : raw) {
    // Bytes from 0x80 up take two UTF-8 bytes, e.g. 0xE9 becomes 0xC3 0xA9; no percent decoding is
    // done.
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// Truncated toward zero: balance 9.99 with credit 0 gives 9, balance -3.7 gives -3.
int64_t Funds(const domain::Account& a) { return static_cast<int64_t>(std::trunc(a.Balance + a.Credit)); }

enum class Method { GetUserInfo, CanCharge, Charge, Uncharge };

// For Uncharge only user is filled, and for aid-mode canCharge and charge only account is.
struct Customer {
  domain::User user;
  domain::Account account;
};

// Finds the item's customer and account as each method does; the failure is logged with its
// own text and answered USER_UNKNOWN_UUID.
std::optional<Customer> Resolve(Method m, bool aidMode, const std::string& uuid) {
  // A uuid that is not an integer is logged the same way as an unknown user.
  auto id = common::ParseInt64(uuid);
  if (!id) {
    common::log::Error("User not found");
    return std::nullopt;
  }
  auto& db = *services.db;
  Customer c;
  auto user = [&](db::Result<domain::User> u) {
    if (!u) {
      common::log::Error("User not found");
      return false;
    }
    c.user = std::move(*u);
    return true;
  };
  auto account = [&](int64_t accountID, const char* missing) {
    auto a = db.FindAccountViaAccountID(accountID);
    if (!a) {
      common::log::Error(missing);
      return false;
    }
    c.account = std::move(*a);
    return true;
  };
  bool ok = false;
  // Uncharge only checks that the customer exists; in aid mode the uuid is looked up as a basic
  // account id.
  if (m == Method::Uncharge) {
    ok = user(aidMode ? db.FindUserViaBasicAccID(*id) : db.FindUserViaID(*id));
  } else if (!aidMode) {
    // By user id, the amount is checked against the user's basic account.
    ok = user(db.FindUserViaID(*id)) && account(c.user.BasicAccount, "User basic account not found");
  } else if (m == Method::GetUserInfo) {
    // By account id, the user is found through that account and the same account is reported.
    ok = user(db.FindUserViaAccountID(*id)) && account(*id, "User basic account not found");
  } else {
    // Aid-mode charges need the account only; the log text is all that differs between the two
    // methods.
    ok = account(*id, m == Method::Charge ? "User account not found" : "User basic account not found");
  }
  if (!ok) return std::nullopt;
  return c;
}

// Whether a value holds a line break: the answer has one line per value.
bool BreaksLines(std::string_view value) { return value.find_first_of("\r\n") != std::string_view::npos; }

class Answer {
 public:
  // A line break in a value (an echoed txid or uuid, the core's text) is written as its
  // percent escape, so that no value can add a line of its own.
  void Line(std::string_view name, size_t i, std::string_view value) {
    // E.g. Line("error", 2, "OK") appends "error2=OK" and a newline.
    text_.append(name).append(std::to_string(i)).append("=");
    for (char c : value) {
      if (c == '\r') text_.append("%0D");
      else if (c == '\n') text_.append("%0A");
      else text_.push_back(c);
    }
    text_.append("\n");
  }
  // Called once per request, after every item has its lines.
  void Send(web::ResponseWriter& w) {
    common::log::Debug("Response:", text_);
    w.Write(text_);
  }

 private:
  std::string text_;
};

// charge and canCharge: the same checks, and the booking only for charge.
void chargeItems(web::ResponseWriter& w, const RentsoftBody& body, bool book) {
  common::log::Info(book ? "Charge request" : "CanCharge request");
  // Read once so that every item of one request uses the same mode.
  const bool aidMode = AccountIDMode();
  Answer out;
  // Items are read by index from 0: with keys uuid0 and uuid2, n is 2, uuid1 reads as empty and is
  // answered USER_UNKNOWN_UUID, and uuid2 is never read.
  const size_t n = body.Items();
  for (size_t i = 0; i < n; ++i) {
    const std::string idx = std::to_string(i);
    const std::string uuid = body.Value("uuid" + idx), txid = body.Value("txid" + idx);
    // Every item, refused or not, gets its txid line before its error line.
    out.Line("txid", i, txid);
    // Only whole amounts above 0: a negative charge would credit the customer, and one of 0
    // charges nothing.
    auto amount = common::ParseInt64(body.Value("amount" + idx));
    // An amount that cannot be converted to hundredths is refused like an unparsable one.
    const auto hundredths = amount ? common::money::WholeUnitsToHundredths(*amount) : std::nullopt;
    if (!amount || *amount <= 0 || !hundredths) {
      common::log::Error("Error parse amount");
      out.Line("error", i, "USER_ERRORS");
      continue;
    }
    // A txid that cannot come back on its own line names no charge the partner could match.
    if (BreaksLines(txid)) {
      common::log::Error("Txid with a line break refused");
      out.Line("error", i, "USER_ERRORS");
      continue;
    }
    auto c = Resolve(book ? Method::Charge : Method::CanCharge, aidMode, uuid);
    if (!c) {
      out.Line("error", i, "USER_UNKNOWN_UUID");
      continue;
    }
    // Whole units against truncated funds: amount 10 with balance 9.99 gives funds of 9, so
    // USER_NO_MONEY.
    if (*amount > Funds(c->account)) {
      out.Line("error", i, "USER_NO_MONEY");
      continue;
    }
    // canCharge stops here; "OK" in the error line is the success answer.
    if (!book) {
      out.Line("error", i, "OK");
      continue;
    }
    // Resolve already refused a uuid that does not parse, so this has a value.
    const int64_t id = *common::ParseInt64(uuid);
    const std::string comment = body.Value("comment" + idx), key = body.Value("serviceKey" + idx),
                      name = body.Value("serviceName" + idx);
    // The txid goes to the core as the payment's mark, with the amount in hundredths.
    const core::MoneyResult res =
        aidMode ? core::MakeCustomServicePaymentFromAccount(
                      {.AccountID = id, .Mark = txid, .ServiceKey = key, .ServiceName = name, .Comment = comment,
                       .Amount = *hundredths})
                : core::MakeCustomServicePayment({.UserID = id, .Mark = txid, .ServiceKey = key, .ServiceName = name,
                                                  .Comment = comment, .Amount = *hundredths});
    if (res.ok) {
      out.Line("error", i, "OK");
    } else {
      core::BookingLine("Core payment failed, Rentsoft charge, ")
          .Then(res.names)
          .Say(": ")
          .ChargeOutcome(res)
          .LogError();
      // The core's message is echoed to the partner; Line escapes any line break in it.
      out.Line("error", i, res.message);
    }
  }
  out.Send(w);
}

void uncharge(web::ResponseWriter& w, const RentsoftBody& body) {
  common::log::Info("Uncharge request");
  const bool aidMode = AccountIDMode();
  Answer out;
  const size_t n = body.Items();
  for (size_t i = 0; i < n; ++i) {
    const std::string idx = std::to_string(i);
    const std::string uuid = body.Value("uuid" + idx), txid = body.Value("txid" + idx);
    out.Line("txid", i, txid);
    // Only whether the customer exists matters here; the lookup result is not used.
    if (!Resolve(Method::Uncharge, aidMode, uuid)) {
      out.Line("error", i, "USER_UNKNOWN_UUID");
      continue;
    }
    const int64_t id = *common::ParseInt64(uuid);
    // The revoke names no amount or service; the payment is told by its txid mark.
    const core::MoneyResult res =
        aidMode ? core::MakeCustomServicePaymentRevokeAccount({.AccountID = id,
                                                               .Mark = txid,
                                                               .ServiceKey = "",
                                                               .ServiceName = "",
                                                               .Comment = "Payment revoke",
                                                               .Amount = {}})
                : core::MakeCustomServicePaymentRevoke({.UserID = id,
                                                        .Mark = txid,
                                                        .ServiceKey = "",
                                                        .ServiceName = "",
                                                        .Comment = "Payment revoke",
                                                        .Amount = {}});
    if (res.ok) {
      out.Line("error", i, "OK");
    } else {
      core::BookingLine("Core payment revoke failed, Rentsoft revoke, ")
          .Then(res.names)
          .Say(": ")
          .ChargeOutcome(res)
          .LogError();
      out.Line("error", i, res.message);
    }
  }
  out.Send(w);
}

void getUserInfo(web::ResponseWriter& w, std::string_view body) {
  common::log::Info("GetUserInfo request");
  // A failed read returns without writing any answer.
  auto settings = services.db->GetRentsoftSettings();
  if (!settings) {
    common::log::Error("Enabled Rensoft settings not found");
    return;
  }
  const bool aidMode = AccountIDMode();
  Answer out;
  // Every "&"-separated part is an item, whatever its name.
  size_t i = 0;
  // An empty body still yields one item with an empty uuid, answered USER_UNKNOWN_UUID.
  for (size_t start = 0;; ++i) {
    size_t amp = body.find('&', start);
    std::string_view part = body.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    std::string uuid;
    if (size_t eq = part.find('='); eq != std::string_view::npos) {
      std::string_view v = part.substr(eq + 1);
      // The value ends at a second "=": "uuid0=5=x" gives "5"; a part without "=" gives an empty
      // uuid.
      uuid = Widen(v.substr(0, v.find('=')));
    }
    out.Line("uuid", i, uuid);
    // No settings at all answers every item USER_ERRORS.
    if (settings->empty()) {
      out.Line("error", i, "USER_ERRORS");
    } else if (auto c = Resolve(Method::GetUserInfo, aidMode, uuid); !c) {
      out.Line("error", i, "USER_UNKNOWN_UUID");
    } else {
      const domain::RentsoftSetting* chosen = nullptr;
      // The first setting for group 0 or for one of the user's groups wins, so the order the
      // settings are read in decides.
      for (const auto& s : *settings) {
        if (s.GroupID == 0 || std::find(c->user.Groups.begin(), c->user.Groups.end(), s.GroupID) != c->user.Groups.end()) {
          chosen = &s;
          break;
        }
      }
      const domain::RentsoftSetting none{};
      // Without a matching setting, the fields of a default-constructed setting are reported.
      const domain::RentsoftSetting& s = chosen ? *chosen : none;
      std::string tariffs;
      // Tariffs both held and listed, space-separated in the user's order: held 3, 5, 8 and listed
      // 8, 3 give "3 8".
      if (auto own = services.db->FindUserTarrifsViaUserID(c->user.ID)) {
        for (const auto& t : *own)
          for (int64_t listed : s.Tariffs)
            if (listed == t.ID) tariffs += (tariffs.empty() ? "" : " ") + std::to_string(t.ID);
      }
      out.Line("periodStartDay", i, std::to_string(s.PeriodStartDay));
      out.Line("timeShift", i, std::to_string(s.TimeShift));
      out.Line("amount", i, std::to_string(Funds(c->account)));
      out.Line("tariffId", i, tariffs);
      out.Line("isJuridical", i, std::to_string(c->user.IsJuridical));
      out.Line("isPostpaid", i, std::to_string(s.IsPostPaid));
      out.Line("error", i, "OK");
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  out.Send(w);
}

}  // namespace

// Parts without "=" are dropped and only values are widened: "a=1&b&c=2" gives (a, "1") and (c,
// "2").
RentsoftBody ParseRentsoftBody(std::string_view body) {
  RentsoftBody out;
  for (size_t start = 0; start <= body.size();) {
    size_t amp = body.find('&', start);
    std::string_view part = body.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (size_t eq = part.find('='); eq != std::string_view::npos)
      out.pairs.emplace_back(std::string(part.substr(0, eq)), Widen(part.substr(eq + 1)));
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

// The first pair of that name wins; a missing name reads as an empty value.
std::string RentsoftBody::Value(std::string_view name) const {
  for (const auto& [k, v] : pairs)
    if (k == name) return v;
  return {};
}

size_t RentsoftBody::Items() const {
  return static_cast<size_t>(std::count_if(pairs.begin(), pairs.end(), [](const auto& p) {
    std::string_view k = p.first;
    // "uuid" alone and "uuidx" are not counted; a duplicated "uuid0" is counted twice.
    if (!k.starts_with("uuid") || k.size() == 4) return false;
    k.remove_prefix(4);
    return std::all_of(k.begin(), k.end(), [](char c) { return c >= '0' && c <= '9'; });
  }));
}

// Agrees with the frame address and the partner calls: a stored "0" is off here too.
void GetRentsoftIsEnabled(web::ResponseWriter& w, web::Request&) { w.Write(Enabled() ? "1" : "0"); }

void GetRentsoftURL(web::ResponseWriter& w, web::Request& r) {
  if (!Enabled()) return common::SendBadRequest(w, "Rentsoft disabled");
  auto secret = Required("rentsoft_secret", "Rentsoft enabled, but secret is empty");
  if (!secret) return common::SendBadRequest(w, "Rentsoft disabled");
  auto domainName = Required("rentsoft_domain", "Rentsoft enabled, but domain is empty");
  if (!domainName) return common::SendBadRequest(w, "Rentsoft disabled");
  auto user = SessionUser(r);
  // The same id choice as Resolve makes for the partner's later calls.
  const int64_t id = AccountIDMode() ? user->BasicAccount : user->ID;
  // The signature covers this exact text, so changing the order or the formatting of these
  // parameters changes ag_sign.
  const std::string query = "ag_uuid=" + std::to_string(id) + "&ag_rnd=" + std::to_string(FrameRandom()) +
                            "&ag_timestamp=" + std::to_string(FrameClock());
  w.Write("https://" + *domainName + "." + FrameDomain() + "/2.01/iframe/?" + query +
          "&ag_sign=" + common::GetMD5Hash(*secret + query));
}

void Rentsoft(web::ResponseWriter& w, web::Request& r) {
  // The query holds the partner's key: only the path is logged.
  common::log::Debug("Accepted, ip: ", common::log::Quoted(common::GetIPAdress(r)), ", method: ", r.Method(),
                     ", url: ", common::log::Quoted(r.Path()));
  w.Header().Set("Content-Type", "application/json");
  const std::string& body = r.Body();
  // Logged before anything is checked: a head of it, with credentials hidden.
  common::log::Debug("Body:", common::log::Quoted(common::LoggedForm(
                                  body, [](std::string_view name) { return common::IsSecretName(name); })));
  // Checked in this order: enabled, a stored key, then the caller's apikey.
  if (!Enabled()) return common::SendBadRequest(w, "Rentsoft disabled");
  auto key = Required("rentsoft_api_key", "Rentsoft enabled, but api key is empty");
  if (!key) return common::SendBadRequest(w, "Rentsoft disabled");
  auto apikey = getUrlParamWithError(r, "apikey");
  if (!apikey) return;
  // Compared in constant time, so the time taken does not depend on how much of the key matches.
  if (!common::crypto::ConstantTimeEquals(*apikey, *key)) {
    common::log::Error("Apikey is invalid");
    return common::SendBadRequest(w, "Apikey is invalid");
  }
  auto method = getUrlParamWithError(r, "method");
  if (!method) return;
  // getUserInfo splits the raw body itself; the other methods use the parsed pairs.
  if (*method == "getUserInfo") return getUserInfo(w, body);
  if (*method == "canCharge") return chargeItems(w, ParseRentsoftBody(body), /*book=*/false);
  if (*method == "charge") return chargeItems(w, ParseRentsoftBody(body), /*book=*/true);
  // Any other method gets no answer body.
  if (*method == "uncharge") return uncharge(w, ParseRentsoftBody(body));
}

namespace internal {
// An empty function brings back the cryptographic source.
void SetRentsoftRandom(std::function<int64_t()> f) {
  std::lock_guard lock(hooksMu);
  randomHook = std::move(f);
}
// An empty function brings back std::time.
void SetRentsoftClock(std::function<int64_t()> f) {
  std::lock_guard lock(hooksMu);
  clockHook = std::move(f);
}
}  // namespace internal

}  // namespace http
