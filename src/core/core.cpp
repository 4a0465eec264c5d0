#include "core/core.h"

#include <boost/json/kind.hpp>

#include <chrono>
#include <limits>
#include <map>
#include <mutex>
#include <utility>

#include "common/common.h"
#include "common/deadline.h"
#include "common/drain.h"
#include "common/numbers.h"
#include "common/json.h"
#include "common/log.h"
#include "common/log_time.h"
#include "common/money.h"
#include "common/strconv.h"
#include "core/booking_line.h"
#include "core/internal.h"
#include "core/settings.h"
#include "web/http.h"

namespace core {
namespace {

// Every client of the core: a redirected booking would be re-sent elsewhere, or as a GET that
// passes for a 200; and money goes to the configured core only, never through a proxy the
// process's environment names (nor is a booking's send time read at one).
web::HttpClientOptions CoreClientOptions(web::HttpClientOptions options) {
  options.follow_redirects = false;
  options.direct = true;
  return options;
}

struct State {
  std::mutex mu;
  std::string coreRestApi;
  std::string token;  // core_token
  std::vector<std::shared_ptr<ListQueue>> channels;
  // One client for every call, so connections to the core are reused.
  std::shared_ptr<web::HttpClient> client = std::make_shared<web::HttpClient>(CoreClientOptions({}));
};

// Never destroyed: the reloader may still be calling the core while the process exits.
State& state() {
  static State* s = new State;
  return *s;
}

std::string Token() {
  std::lock_guard lock(state().mu);
  return state().token;
}

std::shared_ptr<web::HttpClient> client() {
  std::lock_guard lock(state().mu);
  return state().client;
}

// A record whose body cannot be encoded (a value that is not finite) is never sent: an empty
// body would reach the core as a request of its own.
template <class F>
CoreResult Send(std::string_view method, std::string_view path, F write) {
  common::json::Writer w;
  write(w);
  if (!w.ok()) return {false, w.error()};
  return internal::Frame(method, path, w.Text());
}

}  // namespace

namespace internal {

void SetCoreRestApi(std::string url) {
  std::lock_guard lock(state().mu);
  state().coreRestApi = std::move(url);
}

void SetCoreToken(std::string token) {
  std::lock_guard lock(state().mu);
  state().token = std::move(token);
}

void SetReloadSettingsChannels(std::vector<std::shared_ptr<ListQueue>> channels) {
  std::lock_guard lock(state().mu);
  state().channels = std::move(channels);
}

std::vector<std::shared_ptr<ListQueue>> ReloadSettingsChannels() {
  std::lock_guard lock(state().mu);
  return state().channels;
}

void SetClientOptions(const web::HttpClientOptions& options) {
  auto fresh = std::make_shared<web::HttpClient>(CoreClientOptions(options));
  std::lock_guard lock(state().mu);
  state().client = std::move(fresh);
}

Exchange Call(std::string_view method, std::string_view path, std::string_view body,
              std::function<bool(std::string&)> beforeSending) {
  web::Headers headers;
  // Read once by Init: a changed token takes effect at the next start.
  headers.Set("Cookie", "token=" + Token());
  // Every call that changes something (bookings, fund moves, reversals) leaves at most once.
  web::CallOptions call{.fresh_connection = method != "GET", .before_sending = std::move(beforeSending)};
  return client()->Do(method, CoreRestApi() + std::string(path), headers, body, call);
}

CoreResult Frame(std::string_view method, std::string_view path, std::string_view body) {
  auto res = Call(method, path, body);
  if (!res) {
    common::log::Error(res.error().text);
    return {false, std::string(kCoreNotAvailable)};
  }
  if (res->status == 200) return {true, "OK"};
  std::string text = ErrorText(res->body);
  common::log::Error(text);
  return {false, std::move(text)};
}

std::string ErrorText(std::string_view body, std::string& decode_error) {
  decode_error.clear();
  auto parsed = common::json::Parse(body);
  if (!parsed) {
    decode_error = parsed.error();
    return "";
  }
  if (!parsed->is_object()) {
    decode_error = "json: cannot unmarshal " + std::string(boost::json::to_string(parsed->kind())) +
                   " into an error object";
    return "";
  }
  std::string text;
  common::json::ObjectReader r(parsed->get_object(), /*strict=*/true);
  r.Field("error", text);
  if (!r.ok()) {
    decode_error = r.error();
    return "";
  }
  return text;
}

std::string ErrorText(std::string_view body) {
  std::string ignored;
  return ErrorText(body, ignored);
}

std::string QueryComponent(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '_' || c == '.' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::expected<int64_t, std::string> ParseInt(std::string_view s) {
  auto v = common::ParseInt64(s);
  if (!v) return std::unexpected(common::GoSyntaxText("Atoi", s, v.error()));
  return *v;
}

}  // namespace internal

std::string CoreRestApi() {
  std::lock_guard lock(state().mu);
  return state().coreRestApi;
}

void Init(std::vector<std::shared_ptr<ListQueue>> reloadSettingsChannels) {
  internal::SetReloadSettingsChannels(std::move(reloadSettingsChannels));
  // Both are required at start-up; a host or port that names nothing shows up as an unreachable
  // core at each call.
  const std::string host = common::Getenv("core_rest_api_host"), port = common::Getenv("core_rest_api_port");
  internal::SetCoreRestApi("http://" + host + ":" + port + "/api");
  internal::SetCoreToken(common::Getenv("core_token"));
  internal::StartSettingsReloader();
  common::log::Info("Core module started");
}

CoreResult coreRequest(std::string_view json, std::string_view path) {
  return internal::Frame("POST", path, json);
}

CoreResult coreDeleteRequest(std::string_view path) { return internal::Frame("DELETE", path, {}); }

namespace {

struct Sent {
  BookingOutcome outcome;
  BookingLine cause;  // for a line of the order's own: the status or the client's error
};

Sent Book(const CorePayment& p, const OrderBooking& order) {
  const MoneyCall& place = order.Call();
  const bool reversal = place.Kind() == MoneyKind::Reversal;
  // Nothing about the booking is written once the stop began.
  if (!place || common::bookingDrain().Closed()) {
    common::log::Info("Stopping, payment not sent to core, account ", p.AccountID);
    return {BookingOutcome::NotSent, BookingLine(kStoppedBeforeSending)};
  }
  auto body = [&](int64_t date) {
    common::json::Writer w;
    w.BeginObject();
    w.Key("account_id").Int(p.AccountID);
    w.Key("payment_incurrency").Raw(common::money::FormatHundredths(p.PaymentIncurrency));
    w.Key("currency_id").Int(p.CurrencyID);
    w.Key("actual_date").Int(date);
    w.Key("burn_time").Int(p.BurnTime);
    w.Key("method").Int(p.Method);
    w.Key("admin_comment").String(p.AdminComment);
    w.Key("comment").String(p.Comment);
    w.Key("payment_ext_number").String(p.PaymentExtNumber);
    w.Key("payment_to_invoice").Int(p.PaymentToInvoice);
    w.Key("turn_on_inet").Int(p.TurnOnInet);
    w.EndObject();
    return w;
  };
  if (const auto unsent = body(0); !unsent.ok()) {
    // Nothing left this process, so the core certainly booked nothing.
    common::log::Error("Payment not sent to core, account ", p.AccountID, ": ", unsent.error());
    return {BookingOutcome::Refused, BookingLine("not encodable: ").Quoted(unsent.error())};
  }
  // Bookings and reversals are told apart in the core by the amount's sign too.
  const int64_t hundredths = p.PaymentIncurrency.Count();
  if (reversal ? hundredths >= 0 : hundredths <= 0) {
    common::log::Error("Payment not sent to core, account ", p.AccountID, ": amount ",
                       common::money::FormatHundredths(p.PaymentIncurrency), " not bookable");
    return {BookingOutcome::Refused, BookingLine("not bookable: amount ").AsSent(p.PaymentIncurrency)};
  }
  // The order holds what the core will keep of the call before any byte of it can leave, so the
  // call is found in the core by its order whatever becomes of this process; a call it cannot name
  // is not sent.
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto date = order.Names().NameCall({.orderID = order.OrderID(),
                                      .reversal = reversal,
                                      .accountID = p.AccountID,
                                      .hundredths = hundredths,
                                      .method = p.Method,
                                      .earliest = now,
                                      .standing = order.Left()});
  if (!date) {
    if (date.error().moved) order.SetMoved();
    common::log::Error("Payment not sent to core, account ", p.AccountID, ": its order ", order.OrderID(),
                       " does not hold its name: ", date.error().text);
    return {BookingOutcome::NotSent,
            BookingLine("its order does not hold what the core would keep of it: ").Quoted(date.error().text)};
  }
  order.SetNamed(*date);
  const common::json::Writer w = body(*date);
  const internal::DatedBody dated{.date = *date,
                                  .kept = BookingLine("account_id ")
                                              .Num(p.AccountID)
                                              .Say(", payment_incurrency ")
                                              .AsSent(p.PaymentIncurrency)
                                              .Say(", method ")
                                              .Num(p.Method)
                                              .Say(", comment ")
                                              .Quoted(p.Comment)};

  auto sent = internal::SendMoney(place, "/tariffing/payments", w.Text(), /*outlivesRequest=*/true, &dated);
  if (!sent) {
    common::log::Info("Stopping, payment not sent to core, account ", p.AccountID);
    return {BookingOutcome::NotSent, BookingLine(kStoppedBeforeSending)};
  }
  auto& res = *sent;
  if (!res) {
    common::log::Info(res.error().text);
    return {res.error().kind == web::HttpClient::Error::Kind::NotSent ? BookingOutcome::NotSent
                                                                      : BookingOutcome::Unknown,
            BookingLine().Quoted(res.error().text)};
  }
  if (res->status == 200) {
    // Every accepted one is named with its date: where the core holds equal bookings of one
    // second, these lines tell how many of them the portal knows as booked.
    BookingLine(place.Kind() == MoneyKind::Reversal ? Words("Reversal accepted by core, ")
                                                    : Words("Booking accepted by core, "))
        .Names(place)
        .Kept(place.Sent())
        .LogInfo();
    return {BookingOutcome::Accepted, {}};
  }
  common::log::Error("Failed send payment to core: ", res->body);
  // Only a 4xx says "not booked". A 5xx may come from a proxy or from a core that failed after
  // booking; a 202 or 204 from a core that took it; a 3xx was never followed.
  if (res->status >= 400 && res->status < 500) return {BookingOutcome::Refused, HttpStatus(res->status)};
  return {BookingOutcome::Unknown, HttpStatus(res->status)};
}

// The money calls in flight, by the token of their MoneyCall (in order of making).
struct InFlight {
  std::mutex mu;
  uint64_t next = 0;
  std::map<uint64_t, BookingInFlight> calls;
};

InFlight& inFlight() {
  static InFlight* f = new InFlight;  // never destroyed: a call may outlive static destruction
  return *f;
}

}  // namespace

MoneyCall::MoneyCall(MoneyKind kind, const BookingLine& names)
    : names_(names.Text()), kind_(kind), admitted_(common::bookingDrain().Enter()) {
  // A request whose answer does not reach its client is named by what it set going here.
  web::NoteRequestCall(names_);
  if (!admitted_) return;
  std::lock_guard lock(inFlight().mu);
  token_ = inFlight().next++;
  inFlight().calls.emplace(token_, BookingInFlight{.kind = kind, .names = names_});
}

MoneyCall::~MoneyCall() {
  if (!admitted_) return;
  {
    std::lock_guard lock(inFlight().mu);
    inFlight().calls.erase(token_);
  }
  common::bookingDrain().Leave();
}

void MoneyCall::Accepted(const BookingLine& settle) {
  if (!admitted_) return;
  std::lock_guard lock(inFlight().mu);
  BookingInFlight& b = inFlight().calls.at(token_);
  b.accepted = true;
  b.settle = settle.Text();
}

OrderBooking::OrderBooking(CallNames& names, int64_t orderID, std::string_view orderName,
                           std::string_view transactionID, OrderStanding left, MoneyKind kind,
                           std::string_view markBefore)
    : call_(kind, [&] {
        BookingLine names("order id: ");
        names.Num(orderID).Say(", order name: ").Quoted(orderName).Say(", transaction id: ").Quoted(transactionID);
        if (kind == MoneyKind::Reversal) names.Say(", extended id before: ").Mark(markBefore);
        return names;
      }()),
      names_(names),
      orderID_(orderID),
      left_(std::move(left)) {}

BookingOutcome BookPayment(const CorePayment& p, const OrderBooking& order) { return Book(p, order).outcome; }

std::vector<BookingInFlight> BookingsInFlight() {
  std::lock_guard lock(inFlight().mu);
  std::vector<BookingInFlight> out;
  for (const auto& [token, call] : inFlight().calls) out.push_back(call);
  return out;
}

BookingOutcome BookPayment(const CorePayment& p, const OrderBooking& order, const BookingLine& lead,
                           const std::function<PutBack(BookingOutcome)>& putBack) {
  const Sent sent = Book(p, order);
  if (sent.outcome == BookingOutcome::Accepted) return sent.outcome;
  BookingLine line;
  line.Then(lead).Say(", ").Names(order).Say(": ");
  if (sent.outcome == BookingOutcome::Unknown) {
    line.Outcome(sent.outcome, sent.cause, order.Call().Sent()).LogError();
    return sent.outcome;
  }
  // Written once the order's write after it is done: the line tells what that write found.
  const PutBack back = order.Moved() ? PutBack{OrderLeft::SettledMeanwhile, {}}
                       : putBack      ? putBack(sent.outcome)
                                      : PutBack{};
  line.NotBooked(sent.outcome, sent.cause, back.left).LogError();
  if (back.left != OrderLeft::PutBack && !back.failed.Empty()) back.failed.LogError();
  return sent.outcome;
}

bool SendPayment(const CorePayment& p, const OrderBooking& order) {
  return BookPayment(p, order) == BookingOutcome::Accepted;
}

// The send step's record of when a money call left, for the call's own lines and the stop's.
struct SendStep {
  // Whether `place` may still go out: false when it got no place or the stop has begun.
  static bool Open(const MoneyCall& place) { return place && !common::bookingDrain().Closed(); }

  enum class Leaving { Go, Stopped };
  // The moment the call's connection is made and its request is about to be written: one reading
  // of the clock is its send time, recorded for its lines with, for a booking or reversal, what the
  // core keeps of it (its order holds that already). Nothing is recorded once the stop has begun.
  // The time is in place before the stop's test, so a stop that names the call finds it whenever
  // the call may have left.
  static Leaving Leave(const MoneyCall& place, const internal::DatedBody* dated) {
    SendTime at;
    at.text_ = common::log::TimeText(std::chrono::system_clock::now());
    if (dated != nullptr) {
      at.date_ = dated->date;
      at.kept_ = dated->kept.Text();
    }
    Record(place, at);
    if (common::bookingDrain().Closed()) {
      Record(place, SendTime());
      return Leaving::Stopped;
    }
    place.sent_ = std::move(at);
    return Leaving::Go;
  }

 private:
  static void Record(const MoneyCall& place, const SendTime& at) {
    std::lock_guard lock(inFlight().mu);
    if (auto it = inFlight().calls.find(place.token_); it != inFlight().calls.end()) it->second.sent = at;
  }
};

namespace internal {

std::optional<Exchange> SendMoney(const MoneyCall& place, std::string_view path, std::string_view body,
                                  bool outlivesRequest, const DatedBody* dated) {
  // Only calls already sent get the stop's time: once it began, none goes out, whenever its place
  // was taken; a stop that comes while the connection is made still keeps it from being written.
  if (!SendStep::Open(place)) return std::nullopt;
  if (outlivesRequest) common::ClearRequestDeadline();
  SendStep::Leaving how = SendStep::Leaving::Go;
  auto res = Call("POST", path, body, [&](std::string&) {
    how = SendStep::Leave(place, dated);
    return how == SendStep::Leaving::Go;
  });
  if (how == SendStep::Leaving::Stopped) return std::nullopt;
  return res;
}

MoneyResult MoneyFrame(MoneyKind kind, const BookingLine& names, std::string_view path, std::string_view body) {
  const MoneyCall place(kind, names);
  return MoneyFrame(place, names, path, body);
}

MoneyResult MoneyFrame(const MoneyCall& place, const BookingLine& names, std::string_view path,
                       std::string_view body) {
  MoneyResult out;
  out.message = std::string(kCoreNotAvailable);
  out.names = names;
  auto sent = SendMoney(place, path, body);
  out.sent = place.Sent();
  if (!sent) {
    out.outcome = BookingOutcome::NotSent;
    out.cause = BookingLine(kStoppedBeforeSending);
    out.stopping = true;
    return out;
  }
  auto& res = *sent;
  if (!res) {
    common::log::Error(res.error().text);
    out.outcome = res.error().kind == web::HttpClient::Error::Kind::NotSent ? BookingOutcome::NotSent
                                                                            : BookingOutcome::Unknown;
    out.cause = BookingLine().Quoted(res.error().text);
    return out;
  }
  if (res->status == 200) {
    out.ok = true;
    out.message = "OK";
    out.outcome = BookingOutcome::Accepted;
    return out;
  }
  out.message = ErrorText(res->body);
  common::log::Error(out.message);
  // As for a booking: only a 4xx says nothing was charged.
  out.cause = HttpStatus(res->status);
  out.outcome = res->status >= 400 && res->status < 500 ? BookingOutcome::Refused : BookingOutcome::Unknown;
  return out;
}

CoreResult CustomerCharge(const BookingLine& names, std::string_view path, const common::json::Writer& body) {
  MoneyResult res;
  if (!body.ok()) {
    res.message = body.error();
    res.outcome = BookingOutcome::Refused;
    res.cause = BookingLine("not encodable: ").Quoted(body.error());
  } else {
    res = MoneyFrame(MoneyKind::CustomerCharge, names, path, body.Text());
  }
  if (!res.ok)
    BookingLine("Customer charge failed, ")
        .Then(names)
        .Say(": ")
        .ChargeOutcome(res, MoneyKind::CustomerCharge)
        .LogError();
  return res;
}

}  // namespace internal

namespace {

void Write(common::json::Writer& w, const ChangeTariffData& d) {
  w.BeginObject();
  w.Key("user_id").Int(d.UserID);
  w.Key("account_id").Int(d.AccountID);
  w.Key("next_tariff_id").Int(d.NewTarrifID);
  w.Key("tariff_link_id").Int(d.TariffLinkID);
  w.EndObject();
}

void Write(common::json::Writer& w, const UserProfile& d) {
  w.BeginObject();
  w.Key("user_id").Int(d.UserID);
  w.Key("full_name").String(d.FullName);
  w.Key("email").String(d.Email);
  w.Key("mobile_telephone").String(d.MobileTelephone);
  w.Key("password").String(d.Password);
  w.EndObject();
}

void Write(common::json::Writer& w, const MoveFundsData& d) {
  w.BeginObject();
  w.Key("account_id_from").Int(d.AccountIDFrom);
  w.Key("account_id_to").Int(d.AccountIDTo);
  w.Key("amount").Raw(common::money::FormatHundredths(d.Amount));
  w.Key("user_id").Int(d.UserID);
  w.EndObject();
}

void Write(common::json::Writer& w, const PromisedPaymentData& d) {
  w.BeginObject();
  w.Key("user_id").Int(d.UserID);
  w.Key("account_id").Int(d.AccountID);
  w.Key("value").Raw(common::money::FormatHundredths(d.Value));
  w.EndObject();
}

void Write(common::json::Writer& w, const CardPaymentData& d) {
  w.BeginObject();
  w.Key("user_id").Int(d.UserID);
  w.Key("account_id").Int(d.AccountID);
  w.Key("card_id").Int(d.CardID);
  w.Key("secret").String(d.Secret);
  w.EndObject();
}

void Write(common::json::Writer& w, const TurboModeData& d) {
  w.BeginObject();
  w.Key("slink_id").Int(d.SlinkID);
  w.Key("user_id").Int(d.UserID);
  w.Key("tms_id").Int(d.TurboModeSettingID);
  w.EndObject();
}

void Write(common::json::Writer& w, const SuspendData& d) {
  w.BeginObject();
  w.Key("account_id").Int(d.AccountID);
  w.Key("user_id").Int(d.UserID);
  w.Key("start").Int(d.DateStart);
  w.Key("end").Int(d.DateEnd);
  w.EndObject();
}

void Write(common::json::Writer& w, const ResumeData& d) {
  w.BeginObject();
  w.Key("account_id").Int(d.AccountID);
  w.Key("user_id").Int(d.UserID);
  w.EndObject();
}

// The two custom-service records differ only in their first member.
template <class T>
void WriteCustomService(common::json::Writer& w, std::string_view first_key, int64_t first, const T& d) {
  w.BeginObject();
  w.Key(first_key).Int(first);
  w.Key("mark").String(d.Mark);
  w.Key("service_key").String(d.ServiceKey);
  w.Key("service_name").String(d.ServiceName);
  w.Key("comment").String(d.Comment);
  w.Key("amount").Raw(common::money::FormatHundredths(d.Amount));
  w.EndObject();
}

void Write(common::json::Writer& w, const CustomServicePayment& d) { WriteCustomService(w, "user_id", d.UserID, d); }

void Write(common::json::Writer& w, const CustomServicePaymentFromAccount& d) {
  WriteCustomService(w, "account_id", d.AccountID, d);
}

void Write(common::json::Writer& w, const AccountChangeIntData& d) {
  w.BeginObject();
  w.Key("account_id").Int(d.AccountID);
  w.Key("user_id").Int(d.UserID);
  w.Key("int_status").Int(d.IntStatus);
  w.EndObject();
}

template <class T>
CoreResult SendRecord(std::string_view method, std::string_view path, const T& data) {
  return Send(method, path, [&](common::json::Writer& w) { Write(w, data); });
}

// A record that moves money, as a money call named `names`.
template <class T>
MoneyResult SendMoneyRecord(MoneyKind kind, const BookingLine& names, std::string_view path, const T& data) {
  common::json::Writer w;
  Write(w, data);
  if (!w.ok()) {
    MoneyResult out;
    out.message = w.error();
    out.outcome = BookingOutcome::Refused;
    out.cause = BookingLine("not encodable: ").Quoted(w.error());
    out.names = names;
    return out;
  }
  return internal::MoneyFrame(kind, names, path, w.Text());
}

// A customer's action that may charge, with the line of its outcome when the core did not accept it.
template <class T>
CoreResult SendCustomerCharge(const BookingLine& names, std::string_view path, const T& data) {
  common::json::Writer w;
  Write(w, data);
  return internal::CustomerCharge(names, path, w);
}

// "<what>, user id: 5, mark: "c-77", amount: 15" (or "account id: 5").
BookingLine ChargeNames(Words what, Words who, int64_t id, std::string_view mark, common::money::Hundredths amount) {
  return BookingLine(what).Say(", ").Say(who).Say(": ").Num(id).Say(", mark: ").Quoted(mark).Say(", amount: ").AsSent(amount);
}

}  // namespace

CoreResult ChangeTariff(const ChangeTariffData& d) {
  return SendCustomerCharge(BookingLine("tariff switch, user id: ")
                                .Num(d.UserID)
                                .Say(", account id: ")
                                .Num(d.AccountID)
                                .Say(", next tariff id: ")
                                .Num(d.NewTarrifID)
                                .Say(", tariff link id: ")
                                .Num(d.TariffLinkID),
                            "/customer/tarifflinks", d);
}
CoreResult EditProfile(const UserProfile& d) { return SendRecord("PUT", "/customer/profile", d); }
CoreResult MoveFunds(const MoveFundsData& d) {
  return SendCustomerCharge(BookingLine("move funds, user id: ")
                                .Num(d.UserID)
                                .Say(", from account id: ")
                                .Num(d.AccountIDFrom)
                                .Say(", to account id: ")
                                .Num(d.AccountIDTo)
                                .Say(", amount: ")
                                .AsSent(d.Amount),
                            "/customer/move_funds", d);
}
CoreResult PromisedPayment(const PromisedPaymentData& d) {
  return SendCustomerCharge(BookingLine("promised payment, user id: ")
                                .Num(d.UserID)
                                .Say(", account id: ")
                                .Num(d.AccountID)
                                .Say(", amount: ")
                                .AsSent(d.Value),
                            "/customer/promised_payments", d);
}
// Named without its secret.
CoreResult CardPayment(const CardPaymentData& d) {
  return SendCustomerCharge(BookingLine("card payment, user id: ")
                                .Num(d.UserID)
                                .Say(", account id: ")
                                .Num(d.AccountID)
                                .Say(", card id: ")
                                .Num(d.CardID),
                            "/customer/card_payment", d);
}
// The turbo mode carries a once-service cost.
CoreResult TurboMode(const TurboModeData& d) {
  return SendCustomerCharge(BookingLine("turbo mode, user id: ")
                                .Num(d.UserID)
                                .Say(", service link id: ")
                                .Num(d.SlinkID)
                                .Say(", turbo setting id: ")
                                .Num(d.TurboModeSettingID),
                            "/customer/enable_turbo_mode", d);
}
// A suspension may carry the cost of its service.
CoreResult SuspendAccount(const SuspendData& d) {
  return SendCustomerCharge(BookingLine("voluntary suspension, user id: ")
                                .Num(d.UserID)
                                .Say(", account id: ")
                                .Num(d.AccountID)
                                .Say(", start: ")
                                .Num(d.DateStart)
                                .Say(", end: ")
                                .Num(d.DateEnd),
                            "/customer/enable_voluntary_blocking", d);
}
CoreResult ResumeAccount(const ResumeData& d) {
  return SendRecord("POST", "/customer/disable_voluntary_blocking", d);
}
MoneyResult MakeCustomServicePayment(const CustomServicePayment& d) {
  return SendMoneyRecord(MoneyKind::Charge,
                         ChargeNames("custom service payment", "user id", d.UserID, d.Mark, d.Amount),
                         "/customer/custom_service_payment", d);
}
MoneyResult MakeCustomServicePaymentFromAccount(const CustomServicePaymentFromAccount& d) {
  return SendMoneyRecord(MoneyKind::Charge,
                         ChargeNames("custom service payment", "account id", d.AccountID, d.Mark, d.Amount),
                         "/customer/custom_service_payment_account", d);
}
MoneyResult MakeCustomServicePaymentRevoke(const CustomServicePayment& d) {
  return SendMoneyRecord(MoneyKind::Charge,
                         ChargeNames("custom service revoke", "user id", d.UserID, d.Mark, d.Amount),
                         "/customer/custom_service_revoke", d);
}
MoneyResult MakeCustomServicePaymentRevokeAccount(const CustomServicePaymentFromAccount& d) {
  return SendMoneyRecord(MoneyKind::Charge,
                         ChargeNames("custom service revoke", "account id", d.AccountID, d.Mark, d.Amount),
                         "/customer/custom_service_revoke_account", d);
}
CoreResult ChangeAccountIntStatus(const AccountChangeIntData& d) {
  return SendRecord("POST", "/customer/change_account_int_status", d);
}

}  // namespace core
