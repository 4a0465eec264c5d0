#include "payments/acquirers/acquirer.h"

namespace paymentsystems {

// One line per bank whose client is built: its record, defined in the bank's own file.
extern const Acquirer kSberbank;
extern const Acquirer kRobokassa;
extern const Acquirer kChronoPay;
extern const Acquirer kIntellectMoney;
extern const Acquirer kGazprombank;
extern const Acquirer kCKassa;
extern const Acquirer kBankOfMaldives;
extern const Acquirer kPaystack;

namespace {

// Acquirers whose clients are not built yet: their names are known, requests for them are
// answered like requests for an unknown system.
const Acquirer kNotBuilt[] = {
    {.makeName = "Yandex", .checkName = "yandex"},
    {.makeName = "PayPal", .checkName = "paypal"},
    {.makeName = "Tinkoff", .checkName = "Tinkoff"},
    {.makeName = "Alfabank", .checkName = "alfabank"},
    {.makeName = "Webmoney", .checkName = "webmoney"},
    {.makeName = "RFI", .checkName = "RFI"},
    {.makeName = "YooKassaV3", .checkName = "YooKassaV3"},
    {.makeName = "PSCB Acquiring", .checkName = "PSCB Acquiring"},
    {.makeName = "PSBank", .checkName = "PSBank"},
    {.makeName = "BSPB", .checkName = "BSPB"},
    {.makeName = "PayKeeper", .checkName = "PayKeeper"},
    {.makeName = "Dahabshiil", .checkName = "Dahabshiil"},
    {.makeName = "SberQrSBP", .checkName = "SberQrSBP"},
};

}  // namespace

std::vector<const Acquirer*> Acquirers() {
  std::vector<const Acquirer*> all = {
      &kSberbank,
      &kRobokassa,
      &kChronoPay,
      &kIntellectMoney,
      &kGazprombank,
      &kCKassa,
      &kBankOfMaldives,
      &kPaystack,
  };
  for (const auto& a : kNotBuilt) all.push_back(&a);
  return all;
}

}  // namespace paymentsystems
