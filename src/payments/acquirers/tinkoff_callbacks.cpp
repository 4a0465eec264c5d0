// Tinkoff's server notification: stores the card binding it reports and re-checks the order with
// the bank. Nothing is written unless the notification's token verifies.
#include <set>

#include "common/crypto.h"
#include "common/json.h"
#include "common/log.h"
#include "core/settings.h"
#include "payments/acquirers/paymentsystems.h"
#include "payments/acquirers/requests.h"
#include "payments/acquirers/tinkoff.h"
#include "web/request_helpers.h"

namespace paymentsystems {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Cursor over a JSON text already known to be well formed.
struct Scan {
  std::string_view s;
  size_t i = 0;
  bool End() const { return i >= s.size(); }
  char Peek() const { return End() ? '\0' : s[i]; }
  void Ws() {
    while (!End() && IsSpace(s[i])) ++i;
  }
  // A string token, quotes included.
  std::string_view String() {
    size_t start = i++;
    while (!End() && s[i] != '"') i += s[i] == '\\' ? 2 : 1;
    ++i;
    return s.substr(start, std::min(i, s.size()) - start);
  }
  // An object or list, brackets included (depth is bounded by the parser that accepted the text).
  void Nested() {
    int depth = 0;
    while (!End()) {
      char c = s[i];
      if (c == '"') {
        String();
        continue;
      }
      ++i;
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) return;
    }
  }
  // A number or literal exactly as written.
  std::string_view Bare() {
    size_t start = i;
    while (!End() && s[i] != ',' && s[i] != '}' && s[i] != ']' && !IsSpace(s[i])) ++i;
    return s.substr(start, i - start);
  }
};

std::string Decoded(std::string_view token) {
  auto v = common::json::Parse(token);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

}  // namespace

std::expected<TokenFields, std::string> tinkoffTokenFields(std::string_view json) {
  auto parsed = common::json::Parse(json);
  if (!parsed || !parsed->is_object()) return std::unexpected("not a JSON object");
  TokenFields out;
  std::set<std::string> seen;
  Scan sc{json};
  sc.Ws();
  ++sc.i;  // '{'
  for (;;) {
    sc.Ws();
    if (sc.End() || sc.Peek() == '}') break;
    if (sc.Peek() == ',') {
      ++sc.i;
      continue;
    }
    std::string name = Decoded(sc.String());
    sc.Ws();
    ++sc.i;  // ':'
    sc.Ws();
    if (!seen.insert(name).second) return std::unexpected("member " + name + " given twice");
    char c = sc.Peek();
    if (c == '"') {
      std::string value = Decoded(sc.String());
      if (name != "Token") out.emplace_back(name, std::move(value));
    } else if (c == '{' || c == '[') {
      sc.Nested();
    } else {
      std::string_view bare = sc.Bare();
      if (bare != "null" && name != "Token") out.emplace_back(name, std::string(bare));
    }
  }
  return out;
}

}  // namespace paymentsystems

namespace callbacks {

namespace {

struct DataFromTinkoff {
  std::string TerminalKey, OrderID;
  bool Success = false;
  std::string Status;
  int64_t PaymentID = 0;
  std::string ErrorCode;
  double Amount = 0;
  int64_t CardID = 0;
  int64_t RebillID = 0;
  std::string Pan, ExpDate, Token;
};

std::expected<DataFromTinkoff, std::string> Decode(const std::string& body) {
  auto v = common::json::Parse(body);
  if (!v) return std::unexpected(v.error());
  if (!v->is_object()) return std::unexpected("json: cannot unmarshal non-object into DataFromTinkoff");
  DataFromTinkoff d;
  common::json::ObjectReader r(v->get_object());
  r.Field("TerminalKey", d.TerminalKey)
      .Field("OrderId", d.OrderID)
      .Field("Success", d.Success)
      .Field("Status", d.Status)
      .Field("PaymentId", d.PaymentID)
      .Field("ErrorCode", d.ErrorCode)
      .Field("Amount", d.Amount)
      .Field("CardId", d.CardID)
      .Field("RebillId", d.RebillID)
      .Field("Pan", d.Pan)
      .Field("ExpDate", d.ExpDate)
      .Field("Token", d.Token);
  if (!r.ok()) return std::unexpected(r.error());
  return d;
}

// The notification is the bank's own: its token, computed with the terminal's password, matches.
bool Authentic(const std::string& body, const DataFromTinkoff& d, const domain::PaymentOrder& order) {
  auto ps = core::GetPaymentSystemViaID(order.PaymentSystemType);
  if (!ps) {
    common::log::Error("Tinkoff notification rejected: ", ps.error());
    return false;
  }
  std::string password = core::Find(*ps, "Password");
  if (password.empty()) {
    // Without a password anybody could compute the token.
    common::log::Error("Tinkoff notification rejected: the terminal's Password is not set");
    return false;
  }
  auto fields = paymentsystems::tinkoffTokenFields(body);
  if (!fields) {
    common::log::Error("Tinkoff notification rejected: ", fields.error());
    return false;
  }
  if (d.Token.empty() ||
      !common::crypto::ConstantTimeEquals(paymentsystems::tinkoffToken(*fields, password), d.Token)) {
    common::log::Error("Tinkoff notification rejected: wrong Token for transaction id: Tinkoff:", d.PaymentID);
    return false;
  }
  return true;
}

// The binding of a paid payment replaces the account's stored one when the account's owner
// asked for it with this order: the card of somebody who paid for the account must not be
// charged for its top-ups. A notification without a binding (or of an unpaid payment) leaves
// the stored one alone.
void StoreBinding(const DataFromTinkoff& d, const domain::PaymentOrder& order) {
  if (d.RebillID <= 0 || (d.Status != "CONFIRMED" && d.Status != "AUTHORIZED")) return;
  if (!paymentsystems::bindingRequested(order)) return;
  auto rp = paymentsystems::services.db->SelectCustomerRecurrentPayment(order.PersonalAccountID,
                                                                        order.PaymentSystemName);
  if (!rp) return;
  common::log::Info("Update customer recurrent payment for tinkoff, set RebillID");
  rp->ServiceKey = std::to_string(d.RebillID);
  paymentsystems::services.db->UpdateCustomerRecurrentPayments(*rp);
}

void Settle(const std::string& body) {
  auto d = Decode(body);
  if (!d) {
    common::log::Error("Failed to decode to json request data: ", d.error());
    return;
  }
  const std::string txid = "Tinkoff:" + std::to_string(d->PaymentID);
  auto first = paymentsystems::services.db->SelectPaymentOrderTransactionID(txid, "Tinkoff");
  if (!first) {
    common::log::Error("Not found payment order with transaction id: ", common::log::Quoted(txid));
    if (first.error().IsSharedTransaction()) common::log::Error(first.error().message);
    return;
  }
  // The order's own lock, then a fresh read: the decision is made on the row as it is now. Busy
  // or stopping (logged): nothing is applied, and the checker asks the bank later.
  (void)paymentsystems::CheckPaymentMutex.WithLock(first->ID, [&] {
    auto order = paymentsystems::services.db->SelectPaymentOrderTransactionID(txid, "Tinkoff");
    if (!order) {
      common::log::Error("Not found payment order with transaction id: ", common::log::Quoted(txid));
      if (order.error().IsSharedTransaction()) common::log::Error(order.error().message);
      return;
    }
    if (!Authentic(body, *d, *order)) return;
    StoreBinding(*d, *order);

    int64_t state = order->State.valid ? order->State.value : domain::ORDER_STATE_ERROR;
    if (state == domain::ORDER_STATE_ERROR || state == domain::ORDER_STATE_OK) {
      common::log::Error("Payment order in Error or OK state");
      return;
    }
    int64_t result = paymentsystems::TinkoffCheckPay(*order);
    // A booked order was stored by the credit step itself.
    if (result != state && result != domain::ORDER_STATE_OK) {
      const db::OrderStanding found = db::OrderStanding::Of(*order);
      order->State = result;
      if (auto res = paymentsystems::services.db->UpdatePaymentOrderFrom(*order, found);
          db::Wrote(res) != db::OrderWrite::Done)
        common::log::Error("Payment order ", order->ID, " not updated: ", res.error().message);
    }
    if (result == domain::ORDER_STATE_OK) common::log::Info("Payment order success: ", order->ID);
    else if (result == domain::ORDER_STATE_WAIT) common::log::Info("Payment order wait: ", order->ID);
    else if (result == domain::ORDER_STATE_ERROR) common::log::Info("Payment order error: ", order->ID);
  });
}

}  // namespace

void TinkoffNotification(web::ResponseWriter& w, web::Request& r) {
  common::log::Debug("Accepted, ip: ", common::log::Quoted(common::GetIPAdress(r)), ", method: ", r.Method(),
                     ", url: ", common::log::Quoted(paymentsystems::logURI(r.RequestURI())));
  w.Header().Set("Content-Type", "application/json");
  if (r.Body().size() > kMaxTinkoffNotificationBytes) {
    common::log::Error("Failed to decode to json request data: body of ", r.Body().size(), " bytes, more than ",
                       kMaxTinkoffNotificationBytes);
    w.Write("OK");
    return;
  }
  // Its Token is not checked yet: nothing but the order it names is logged.
  common::log::Debug("Data from bank:",
                     common::log::Quoted(paymentsystems::logMembers(r.Body(), {"OrderId", "PaymentId"})));
  Settle(r.Body());
  w.Write("OK");
}

}  // namespace callbacks
