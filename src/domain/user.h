#pragma once
// The customer record: what the lookups return and what a session holds.
#include <cstdint>
#include <string>
#include <vector>

#include "domain/account.h"
#include "domain/tariff.h"

namespace domain {

struct User {
  int64_t ID = 0;
  int64_t BasicAccount = 0;
  std::string Login;
  std::string Password;  // plain text; empty when the stored one failed to decrypt
  std::string Full_name;
  std::string MobileTelephone;
  std::string ActualAddress;
  bool IsActive = false;
  double Balance = 0;
  double Credit = 0;
  double Payment_in_month = 0;
  std::vector<Tariff> Tariffs;    // empty is written as null
  std::vector<Account> Accounts;  // empty is written as null
  std::vector<int64_t> Groups;    // empty is written as null
  int64_t Encrypted = 0;          // 1: the stored password is encrypted
  std::string Email;
  int64_t IsJuridical = 0;
  bool IsSendKeepAlive = false;
  std::string HotspotLogin;
  // The hotspot service link a hotspot login found: 0 for every other login. The login as
  // typed may differ from the stored one by case, so this, not it, tells the link.
  int64_t HotspotLinkID = 0;
};

// The profile form: every member but the password, which never leaves the server.
void WriteJson(common::json::Writer& w, const User& u);

}  // namespace domain
