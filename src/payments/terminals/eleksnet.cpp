// The Eleksnet terminal network's protocol: a POST body of name=value pairs joined by "&",
// answered by one "ans_code=..." line.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/log.h"
#include "common/money.h"
#include "core/settings.h"
#include "payments/terminals/checkpay.h"
#include "payments/terminals/common.h"
#include "payments/terminals/handlers.h"
#include "payments/terminals/pay_step.h"

namespace osmp {
namespace {

constexpr std::string_view kName = "Eleksnet v3.5";  // settings and order name
constexpr std::string_view kPaid = "Платёж разрешён/успешная операция";

PayLock eleksnetPayMutex;

void answer(web::ResponseWriter& w, std::string_view code, std::string_view text) {
  w.Write("ans_code=" + std::string(code) + "&message=" + std::string(text));
}

// A missing body parameter: 49 with the protocol's wording of its name.
bool require(web::ResponseWriter& w, const std::vector<std::string>& pieces, std::string_view name,
             std::string& out) {
  auto v = findParamInStringWithLog(pieces, name);
  if (!v) {
    answer(w, "49", "Параметр '" + std::string(name) + "' не найден");
    return false;
  }
  out = std::move(*v);
  return true;
}

// `summa`: hundredths as decimal digits, above 0.
std::optional<int64_t> parseSumma(std::string_view s) {
  if (s.empty() || s.size() > 15) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  auto v = parseInt64(s);
  if (!v || *v <= 0) return std::nullopt;
  return v;
}

void eleksnetPay(web::ResponseWriter& w, const std::vector<std::string>& pieces,
                 const PaySettings& settings, const UserLookup& user, const std::string& reqid) {
  std::string termid, reqno, reqdt;
  if (!require(w, pieces, "termid", termid) || !require(w, pieces, "reqno", reqno) ||
      !require(w, pieces, "reqdt", reqdt))
    return;
  // Joined without a separator: stored orders are found by this text.
  const std::string txn = termid + reqno + reqdt;
  // The duplicate test comes before `summa` is read: a request whose summa is missing or cannot
  // be booked still meets it, compared by its subscriber alone.
  auto summaText = findParamInStringWithLog(pieces, "summa");
  const std::optional<int64_t> summa = summaText ? parseSumma(*summaText) : std::nullopt;
  const double gross = summa ? common::money::FromHundredths(*summa) : 0;
  const bool withoutAmount = !summa || !isPayableAmount(gross);
  const Booking booking{.orderName = std::string(kName),
                        .transactionID = txn,
                        .accountID = user.accountID,
                        .amount = withoutAmount ? 0 : netAmount(gross, settings.feePercent),
                        .gross = withoutAmount ? 0 : gross,
                        .settings = settings,
                        .adminComment = true,
                        .withoutAmount = withoutAmount,
                        .idParts = {{"termid", termid}, {"reqno", reqno}, {"reqdt", reqdt}}};
  pay(eleksnetPayMutex, booking, [&](const PayOutcome& out) {
    if (out.answer == PayAnswer::Paid) {
      common::log::Info("Making payment with transactionID: ", common::log::Quoted(txn),
                        ", to account: ", common::log::Quoted(reqid),
                        ", amount: ", common::money::FormatFixed2(out.amount));
    }
    switch (out.answer) {
      case PayAnswer::Paid: return answer(w, "00", kPaid);
      case PayAnswer::Repeat:
        common::log::Info("Payment with transaction_id: ", common::log::Quoted(txn),
                          ", already exists, sending success response without real payment");
        return w.Write("ans_code=00&ansid=" + std::to_string(out.orderID) + "&message=" + std::string(kPaid));
      case PayAnswer::BadAmount:
        // A new transaction without a summa to book; one the fee leaves unpayable is an internal error.
        if (!withoutAmount) break;
        return answer(w, "49", summaText ? "Параметр 'summa' не число" : "Параметр 'summa' не найден");
      // The duplicate answer reads as paid: a repeat for another subscriber or sum is refused. It
      // may be another payment whose fields join to the same id; the step's line names them.
      case PayAnswer::RepeatDiffers:
      // Not booked now, nor before: never success.
      case PayAnswer::InternalError: break;
    }
    answer(w, "45", "Internal error");
  });
}

}  // namespace

void EleksnetPush(web::ResponseWriter& w, web::Request& r) {
  common::log::Info("Got Eleksnet request");
  auto ps = loadSettings(kName);
  if (!ps) return answer(w, "45", "Платежная система отключена");
  auto settings = readPaySettings(*ps, {.currencyLog = "Error while fetching 'Internal currency ID': ",
                                        .methodLog = "Error while fetching 'Payment method ID': ",
                                        .turnOnLog = "Error while fetching 'Turn on inet after payment(1,0)': ",
                                        .feeLog = {}});
  if (!settings) return answer(w, "45", "Недопустимые настройки платежной системы");
  w.Header().Set("Content-Type", "plain/text");  // the partner's own spelling

  const std::vector<std::string> pieces = splitPieces(r.Body());
  common::log::Info("Data: ", common::log::Quoted(piecesForLog(pieces, "password")));
  const std::string login = core::Find(*ps, "Login");
  const std::string password = core::Find(*ps, "Password");
  const Credentials mode = credentialsMode(login, password);
  const std::string authType = authorizationType(*ps);
  if (pieces.empty()) {
    common::log::Error("Bad request, body is empty");
    return answer(w, "49", "Пустое тело запроса");
  }
  if (mode == Credentials::Asked) {
    auto username = findParamInStringWithLog(pieces, "username");
    if (!username) return answer(w, "49", "Param 'username' not found");
    auto pass = findParamInStringWithLog(pieces, "password");
    if (!pass) return answer(w, "49", "Param 'password' not found");
    if (!credentialsMatch(*username, *pass, login, password)) {
      common::log::Error("Login or password is incorrect");
      return answer(w, "49", "Неверная связка login, password");
    }
  } else if (mode == Credentials::Refused) {
    return answer(w, "49", "Неверная связка login, password");
  }

  std::string type, reqid;
  if (!require(w, pieces, "type", type) || !require(w, pieces, "reqid", reqid)) return;
  const UserLookup user = findUserViaAuthType(authType, reqid);
  switch (user.code) {
    case NO_ERROR: break;
    case PARAM_NOT_NUMBER: return answer(w, "49", "Параметр 'reqid' не число");
    case USER_NOT_FOUND: return answer(w, "48", "Пользователь не найден");
    default: return answer(w, "45", "Internal error");  // type not supported, or the database failed
  }
  if (type == "1") {
    common::log::Info("User found, sendind success response");
    return w.Write("ans_code=00&nsid=" + reqid + "&message=Успешно");
  }
  if (type == "11") return eleksnetPay(w, pieces, *settings, user, reqid);
  common::log::Error("Param 'type' is invalid: ", common::log::Quoted(type));
  answer(w, "49", "Недопустимое значение параметра type");
}

}  // namespace osmp
