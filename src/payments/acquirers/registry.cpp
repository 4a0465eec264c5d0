/*
 * Gathers every bank's Acquirer record into one list. The extern declarations only name the
 * records; each resolves at link time to the definition made in that bank's own translation unit.
 */
#include "payments/acquirers/acquirer.h"

namespace paymentsystems {

// One line per bank whose client is built: its record, defined in the bank's own file.
extern const Acquirer kSberbank;
extern const Acquirer kAlfabank;
extern const Acquirer kTinkoff;
extern const Acquirer kPayPal;
extern const Acquirer kYandexAcquirer;
extern const Acquirer kYooKassaV3Acquirer;
extern const Acquirer kWebmoney;
extern const Acquirer kPSBank;
extern const Acquirer kPSCB;
extern const Acquirer kRFI;
extern const Acquirer kRobokassa;
extern const Acquirer kChronoPay;
extern const Acquirer kIntellectMoney;
extern const Acquirer kGazprombank;
extern const Acquirer kCKassa;
extern const Acquirer kBankOfMaldives;
extern const Acquirer kPaystack;
extern const Acquirer kBSPB;
extern const Acquirer kSberQrSBP;
extern const Acquirer kPayKeeper;
extern const Acquirer kDahabshiil;

// Returns pointers to the records in a fixed order, which differs from the declaration order
// above; a new bank needs both its extern line and an entry here.
std::vector<const Acquirer*> Acquirers() {
  return {
      &kSberbank, &kYandexAcquirer, &kPayPal, &kTinkoff, &kAlfabank, &kWebmoney, &kYooKassaV3Acquirer,
      &kPSBank, &kPSCB, &kRFI, &kRobokassa, &kChronoPay, &kIntellectMoney, &kGazprombank, &kCKassa,
      &kBankOfMaldives, &kPaystack,
      &kBSPB, &kSberQrSBP, &kPayKeeper, &kDahabshiil,
  };
}

}  // namespace paymentsystems
