/*
 * Connects and removes a customer's services, tariffs and 24TV packets by sending requests to the
 * core. Each connect builds a JSON body with common::json::Writer. Service and tariff connects go
 * through internal::CustomerCharge, and the 24TV connect goes through internal::MoneyFrame as a
 * charge. Each of these carries a BookingLine that names the charge. The SIR connect calls
 * coreRequest directly, and removals send DELETE requests with their ids in the query string.
 */
#include "core/services.h"

#include "common/json.h"
#include "common/log.h"
#include "core/internal.h"

namespace core {

std::expected<std::string, std::string> ConnectSIRService(int64_t accountID) {
  common::json::Writer w;
  w.BeginObject().Key("account_id").Int(accountID).EndObject();
  // coreRequest yields an ok flag and a message. The same message becomes the value on success and
  // the error otherwise.
  auto [ok, message] = coreRequest(w.Text(), "/customer/connect_sir_service");
  if (!ok) return std::unexpected(std::move(message));
  return message;
}

// A connect charges the service's or the tariff's cost (from the bonus when asked).
CoreResult ConnectService(const ConnectServiceData& d) {
  common::json::Writer w;
  w.BeginObject();
  w.Key("account_id").Int(d.AccountID);
  w.Key("user_id").Int(d.UserID);
  w.Key("service_id").Int(d.ServiceID);
  // IsUseBonus is passed through as the integer it holds, with no narrowing to 0 or 1.
  w.Key("is_use_bonus").Int(d.IsUseBonus);
  w.EndObject();
  // For user 5, account 7, service 3 and bonus 0, the line reads "service connect, user id: 5,
  // account id: 7, service id: 3, use bonus: 0".
  return internal::CustomerCharge(BookingLine("service connect, user id: ")
                                      .Num(d.UserID)
                                      .Say(", account id: ")
                                      .Num(d.AccountID)
                                      .Say(", service id: ")
                                      .Num(d.ServiceID)
                                      .Say(", use bonus: ")
                                      .Num(d.IsUseBonus),
                                  "/customer/connect_service", w);
}

CoreResult ConnectTariff(const ConnectTariffData& d) {
  common::json::Writer w;
  w.BeginObject();
  w.Key("account_id").Int(d.AccountID);
  w.Key("user_id").Int(d.UserID);
  w.Key("tariff_id").Int(d.TariffID);
  w.Key("is_use_bonus").Int(d.IsUseBonus);
  w.EndObject();
  return internal::CustomerCharge(BookingLine("tariff connect, user id: ")
                                      .Num(d.UserID)
                                      .Say(", account id: ")
                                      .Num(d.AccountID)
                                      .Say(", tariff id: ")
                                      .Num(d.TariffID)
                                      .Say(", use bonus: ")
                                      .Num(d.IsUseBonus),
                                  "/customer/connect_tariff", w);
}

MoneyResult Connect24TVService(int64_t accountID, int64_t packetID, std::string_view price) {
  common::json::Writer w;
  // The price never goes into the body sent to the core. It appears only, quoted, in the
  // BookingLine.
  w.BeginObject().Key("account_id").Int(accountID).Key("packet_id").Int(packetID).EndObject();
  return internal::MoneyFrame(MoneyKind::Charge,
                              BookingLine("24TV packet connect, account id: ")
                                  .Num(accountID)
                                  .Say(", packet id: ")
                                  .Num(packetID)
                                  .Say(", price: ")
                                  .Quoted(price),
                              "/customer/connect_24tv_service", w.Text());
}

CoreResult RemoveService(int64_t userID, int64_t slinkID) {
  return coreDeleteRequest("/customer/customer_service_links?user_id=" + std::to_string(userID) +
                           "&slink_id=" + std::to_string(slinkID));
}

CoreResult Remove24TVService(int64_t userID, int64_t packetID, std::string_view subscriptionID) {
  // The subscription id is text and goes through QueryComponent, while the numeric ids come from
  // std::to_string as digits and an optional minus sign.
  return coreDeleteRequest("/customer/24tv_service?user_id=" + std::to_string(userID) +
                           "&packet_id=" + std::to_string(packetID) +
                           "&sub_id=" + internal::QueryComponent(subscriptionID));
}

}  // namespace core
