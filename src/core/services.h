#pragma once
// Services, tariffs and partner TV packages connected or removed through the core.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/core.h"

namespace core {

struct ConnectServiceData {
  int64_t AccountID = 0;
  int64_t UserID = 0;
  int64_t ServiceID = 0;
  int64_t IsUseBonus = 0;
};

struct ConnectTariffData {
  int64_t AccountID = 0;
  int64_t UserID = 0;
  int64_t TariffID = 0;
  int64_t IsUseBonus = 0;
};

// "OK" on success; on failure an error with the frame's message.
std::expected<std::string, std::string> ConnectSIRService(int64_t accountID);
// Connecting a service or a tariff charges the customer: a customer's money call (see core.h). The
// socially significant resources service is free, and a removal charges nothing.
CoreResult ConnectService(const ConnectServiceData& data);
CoreResult ConnectTariff(const ConnectTariffData& data);
// Connecting a 24TV packet charges the customer: a money call until the core answered. `price` is
// the packet's price as 24TV stated it, only to name the charge should a stop cut it.
MoneyResult Connect24TVService(int64_t accountID, int64_t packetID, std::string_view price = {});
CoreResult RemoveService(int64_t userID, int64_t slinkID);
CoreResult Remove24TVService(int64_t userID, int64_t packetID, std::string_view subscriptionID);

}  // namespace core
