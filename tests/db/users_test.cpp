// Customer lookups: the row each one finds, the groups and accounts that come with it, and the
// stored passwords in clear.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/des.h>
#include <openssl/evp.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "support/db_fixture.h"

namespace {

using domain::User;
using testsupport::DbTest;
using testsupport::ScopedEnv;
using ::testing::HasSubstr;
using ::testing::Not;

// Sixteen hex digits. FromHex turns them into the 8-byte DES master key here, and the code under
// test gets them through the user_password_key environment variable.
constexpr const char* kMasterKeyHex = "0123456789abcdef";

// The billing system's side of the password scheme, written straight against OpenSSL so that
// the fixture does not share code with what it checks.
std::string DesEcbEncrypt(const std::string& key, const std::string& data) {
  // Encrypts each 8-byte block on its own with DES in ECB mode, so equal plaintext blocks give
  // equal ciphertext blocks. The first 8 bytes of key are used, and the output keeps the input's
  // length, so callers pass data padded to a multiple of 8.
  DES_cblock k;
  std::memcpy(k, key.data(), 8);
  DES_key_schedule ks;
  // The unchecked setter accepts the key without requiring DES parity bits, so any 8 bytes serve
  // as a key.
  DES_set_key_unchecked(&k, &ks);
  std::string out(data.size(), '\0');
  for (size_t i = 0; i < data.size(); i += 8)
    DES_ecb_encrypt(reinterpret_cast<const_DES_cblock*>(const_cast<char*>(data.data()) + i), reinterpret_cast<DES_cblock*>(&out[i]), &ks,
                    DES_ENCRYPT);
  return out;
}

std::string Base64(const std::string& data) {
  // EVP_EncodeBlock writes 4 characters per 3 input bytes, padding the last group, plus a
  // terminating NUL. For 12 bytes the buffer is 4*4+1 = 17, and resizing to the returned 16 drops
  // the NUL.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string FromHex(const std::string& hex) {
  std::string out;
  // Reads two hex digits per byte, so 16 digits give 8 bytes; for example, "ff" gives the byte
  // 255.
  for (size_t i = 0; i < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// What the billing system stores for `password` of customer `id` with `login`.
std::string StoredPassword(int64_t id, const std::string& login, const std::string& password) {
  std::string material = (std::to_string(id) + login).substr(0, 8);
  // Shorter salts are padded with zero bytes to one full DES block, so id 4 and login x give "4x"
  // followed by six zeros.
  material.resize(8, '\0');
  // The per-customer key is the salt encrypted under the master key: one DES block in, one 8-byte
  // key out.
  std::string customerKey = DesEcbEncrypt(FromHex(kMasterKeyHex), material);
  std::string padded = password;
  // The password is zero-padded up to a whole number of blocks: 11 bytes become 16, and 8 stay 8.
  padded.resize((password.size() + 7) / 8 * 8, '\0');
  // The stored value is the Base64 of the padded password encrypted under the customer key.
  return Base64(DesEcbEncrypt(customerKey, padded));
}

std::string Quote(const std::string& v) {
  // Builds a single-quoted SQL literal, putting a backslash before each quote and each backslash
  // so that the value cannot end the literal early.
  std::string out = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// Defaults for one users row; tests override only the fields they need with designated
// initializers. An email of nullopt is written as SQL NULL, and any other value as a quoted
// string.
struct UserRow {
  int64_t id = 1;
  std::string login = "user";
  std::string password = "pw";
  int encrypted = 0;
  int64_t basicAccount = 0;
  std::optional<std::string> email = std::string("user@example.com");
  std::string fullName = "Full Name";
  std::string phone = "";
  std::string address = "Street 1";
  int juridical = 0;
  int deleted = 0;
};

class CustomerLookupTest : public DbTest {
 protected:
  // Text fields pass through Quote and numbers are written as decimal text, so the single
  // statement carries every column of UserRow.
  void AddUser(const UserRow& u) {
    tdb().Exec(
        "INSERT INTO users (id, login, password, encrypted, basic_account, email, full_name, mobile_telephone, "
        "actual_address, is_juridical, is_deleted) VALUES (" +
        std::to_string(u.id) + ", " + Quote(u.login) + ", " + Quote(u.password) + ", " + std::to_string(u.encrypted) +
        ", " + std::to_string(u.basicAccount) + ", " + (u.email ? Quote(*u.email) : "NULL") + ", " +
        Quote(u.fullName) + ", " + Quote(u.phone) + ", " + Quote(u.address) + ", " + std::to_string(u.juridical) +
        ", " + std::to_string(u.deleted) + ")");
  }
  // Every account gets balance 12.5 and credit 3, which the lookup tests read back.
  void AddAccount(int64_t id, int deleted = 0) {
    tdb().Exec("INSERT INTO accounts (id, is_deleted, balance, credit) VALUES (" + std::to_string(id) + ", " +
               std::to_string(deleted) + ", 12.5, 3)");
  }
  // Links a customer to an account in users_accounts. The account row is added separately, so a
  // link may point to no account at all.
  void Link(int64_t uid, int64_t account, int deleted = 0) {
    tdb().Exec("INSERT INTO users_accounts (uid, account_id, is_deleted) VALUES (" + std::to_string(uid) + ", " +
               std::to_string(account) + ", " + std::to_string(deleted) + ")");
  }
  // Adds one group membership. Rows of several customers can be interleaved to check that the
  // lookup filters by user.
  void Group(int64_t uid, int64_t group) {
    tdb().Exec("INSERT INTO users_groups_link (user_id, group_id) VALUES (" + std::to_string(uid) + ", " +
               std::to_string(group) + ")");
  }
};

TEST_F(CustomerLookupTest, LoginLookupFillsTheRecordWithGroupsAndAccounts) {
  // Customer 5 gets a basic account, phone and address of its own, so each field is checked
  // against a distinct value.
  AddUser({.id = 5, .login = "anna", .password = "pw", .basicAccount = 50, .email = "anna@example.com",
           .fullName = "Anna K", .phone = "+7 900", .address = "Main st"});
  AddAccount(50);
  AddAccount(51);
  Link(5, 50);
  Link(5, 51);
  Link(5, 52, /*deleted=*/1);  // a deleted link does not count, though its account is missing
  Group(5, 7);
  // Group 8 belongs to customer 9 and must not appear among customer 5's groups.
  Group(9, 8);
  Group(5, 3);

  auto u = db().FindUserViaLogin("anna");
  ASSERT_TRUE(u.has_value()) << u.error().message;
  EXPECT_EQ(u->ID, 5);
  EXPECT_EQ(u->Login, "anna");
  EXPECT_EQ(u->Password, "pw");
  EXPECT_EQ(u->BasicAccount, 50);
  EXPECT_EQ(u->Email, "anna@example.com");
  EXPECT_EQ(u->Full_name, "Anna K");
  EXPECT_EQ(u->MobileTelephone, "+7 900");
  EXPECT_EQ(u->ActualAddress, "Main st");
  EXPECT_EQ(u->IsJuridical, 0);
  // A login lookup leaves IsSendKeepAlive off; only the hotspot lookup sets it.
  EXPECT_FALSE(u->IsSendKeepAlive);
  // In the order the database returns the links.
  EXPECT_EQ(u->Groups, (std::vector<int64_t>{7, 3}));
  ASSERT_EQ(u->Accounts.size(), 2u);
  EXPECT_EQ(u->Accounts[0].ID, 50);
  EXPECT_EQ(u->Accounts[1].ID, 51);
  EXPECT_EQ(u->Accounts[0].Balance, 12.5);
  // Balance comes from the account row, and BlockType reads -1 here, where no block rows are
  // seeded.
  EXPECT_EQ(u->Accounts[0].BlockType, -1);
}

TEST_F(CustomerLookupTest, MissingOrDeletedCustomerIsNoRow) {
  // A deleted customer and a login with no row at all give the same no-rows error.
  AddUser({.id = 1, .login = "gone", .deleted = 1});
  for (const char* login : {"gone", "nobody"}) {
    auto u = db().FindUserViaLogin(login);
    ASSERT_FALSE(u.has_value()) << login;
    EXPECT_TRUE(u.error().IsNoRows()) << login << ": " << u.error().message;
  }
}

// The session gate's test: a deleted or missing customer is "not live", a failing database is
// an error and never read as deleted.
TEST_F(CustomerLookupTest, LiveCustomerTestTellsDeletedFromUnreadable) {
  AddUser({.id = 1, .login = "live"});
  AddUser({.id = 2, .login = "gone", .deleted = 1});
  // Customer 1 is live, 2 is deleted and 3 is missing. All three calls succeed, with true only for
  // 1.
  for (auto [id, live] : {std::pair{1, true}, std::pair{2, false}, std::pair{3, false}}) {
    auto r = db().IsLiveUser(id);
    ASSERT_TRUE(r.has_value()) << id << ": " << r.error().message;
    EXPECT_EQ(*r, live) << id;
  }
  // Renaming the users table makes the query itself fail. The table is put back before any ASSERT,
  // so an early return cannot leave it renamed.
  tdb().Exec("RENAME TABLE users TO users_away");
  auto failed = db().IsLiveUser(1);
  tdb().Exec("RENAME TABLE users_away TO users");
  ASSERT_FALSE(failed.has_value());
  // The failure is an error that is not no-rows, which lets a caller tell an unreadable database
  // from a deleted customer.
  EXPECT_FALSE(failed.error().IsNoRows());
}

// One row of the flag table: encrypted is the flag stored with the user and storeEncrypted picks
// what the column holds. Expected is the password the lookup must return, where the word stored
// means the column's own text.
struct PasswordCase {
  const char* name;
  int encrypted;
  bool storeEncrypted;  // the fixture stores the billing system's encrypted form
  const char* expected;
};
// Lets gtest print a case by its name in failure messages instead of as raw bytes.
void PrintTo(const PasswordCase& c, std::ostream* os) { *os << c.name; }

class StoredPasswordTest : public CustomerLookupTest, public ::testing::WithParamInterface<PasswordCase> {};

TEST_P(StoredPasswordTest, OnlyFlagOneDecrypts) {
  const PasswordCase& c = GetParam();
  ScopedEnv key("user_password_key", std::string(kMasterKeyHex));
  // The same plain password is used in every case, encrypted under id 3 and its login when
  // storeEncrypted is set, so only the flag decides what comes back.
  std::string stored = c.storeEncrypted ? StoredPassword(3, "ivan", "S3cret!pass") : "S3cret!pass";
  AddUser({.id = 3, .login = "ivan", .password = stored, .encrypted = c.encrypted});
  auto u = db().FindUserViaLogin("ivan");
  ASSERT_TRUE(u.has_value()) << u.error().message;
  // Flags 0 and 2 both return the column unchanged, and only flag 1 returns decrypted text.
  // Encrypted echoes the flag in every case.
  EXPECT_EQ(u->Password, c.expected == std::string("stored") ? stored : std::string(c.expected));
  EXPECT_EQ(u->Encrypted, c.encrypted);
}

// The lambda names each instantiated test after its case's name field.
INSTANTIATE_TEST_SUITE_P(Flags, StoredPasswordTest,
                         ::testing::Values(PasswordCase{"plain", 0, false, "stored"},
                                           PasswordCase{"encrypted", 1, true, "S3cret!pass"},
                                           // Flag 2 keeps even an encrypted-looking text as it is.
                                           PasswordCase{"other_flag", 2, true, "stored"}),
                         [](const auto& info) { return std::string(info.param.name); });

// One salt case: the id and login form the salt, and the password is what the lookup must recover.
struct SaltCase {
  const char* name;
  int64_t id;
  const char* login;
  const char* password;
};
void PrintTo(const SaltCase& c, std::ostream* os) { *os << c.name; }

class PasswordSaltTest : public CustomerLookupTest, public ::testing::WithParamInterface<SaltCase> {};

// The salt is the id followed by the login: zero-padded below 8 bytes, cut above.
TEST_P(PasswordSaltTest, DecryptsWithTheCustomerKeyOfItsSalt) {
  const SaltCase& c = GetParam();
  ScopedEnv key("user_password_key", std::string(kMasterKeyHex));
  // The lookup goes by id rather than login, and it must still build the salt from the stored id
  // and login.
  AddUser({.id = c.id, .login = c.login, .password = StoredPassword(c.id, c.login, c.password), .encrypted = 1});
  auto u = db().FindUserViaID(c.id);
  ASSERT_TRUE(u.has_value()) << u.error().message;
  // Getting the plain password back shows the lookup derived the same customer key as
  // StoredPassword from this id and login.
  EXPECT_EQ(u->Password, c.password);
}

// Exactly8 fills one block with no padding, while the longer phrase of 20 bytes pads to three
// blocks.
INSTANTIATE_TEST_SUITE_P(
    Salts, PasswordSaltTest,
    ::testing::Values(SaltCase{"two_bytes", 4, "x", "abc"},                         // "4x" + 6 zero bytes
                      SaltCase{"four_bytes", 7, "bob", "exactly8"},                 // "7bob" + 4 zero bytes
                      SaltCase{"twelve_bytes", 123, "alexander", "a longer pass phrase"},  // "123alexa"
                      SaltCase{"empty_password", 9, "eve", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// One failure case: key is what ScopedEnv gets for user_password_key, and stored, when given,
// replaces the encrypted form in the password column.
struct BadDecryptCase {
  const char* name;
  std::optional<std::string> key;
  std::optional<std::string> stored;  // nullopt: the correct encrypted form
};
void PrintTo(const BadDecryptCase& c, std::ostream* os) { *os << c.name; }

class UndecryptablePasswordTest : public CustomerLookupTest, public ::testing::WithParamInterface<BadDecryptCase> {};

// The customer is still found, but with an empty password, which never matches at log-in.
TEST_P(UndecryptablePasswordTest, CustomerFoundWithEmptyPassword) {
  const BadDecryptCase& c = GetParam();
  ScopedEnv key("user_password_key", c.key);
  // Unless a case brings its own text, the column holds a correctly encrypted password, so the
  // failure comes from the key alone.
  std::string stored = c.stored ? *c.stored : StoredPassword(2, "olga", "hunter22");
  AddUser({.id = 2, .login = "olga", .password = stored, .encrypted = 1});
  testing::internal::CaptureStdout();
  // The lookup itself succeeds; the decryption failure only empties the password and writes a log
  // line.
  auto u = db().FindUserViaLogin("olga");
  std::string log = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(u.has_value()) << u.error().message;
  EXPECT_EQ(u->Password, "");
  EXPECT_THAT(log, HasSubstr("cannot be decrypted"));
  // The log must not echo the stored text, nor, below, the key.
  EXPECT_THAT(log, Not(HasSubstr(stored)));
  // The key check is skipped for a missing or empty key: every string contains the empty string,
  // so the negated match would always fail.
  if (c.key && !c.key->empty()) {
    EXPECT_THAT(log, Not(HasSubstr(*c.key)));
  }
}

// The key cases are no key, an empty one, 15 or 18 hex digits instead of 16, and a non-hex digit.
// The stored cases are text that is not Base64 and Base64 of a length that is not a multiple of 8.
INSTANTIATE_TEST_SUITE_P(
    Failures, UndecryptablePasswordTest,
    ::testing::Values(BadDecryptCase{"key_unset", std::nullopt, std::nullopt},
                      BadDecryptCase{"key_empty", std::string(""), std::nullopt},
                      BadDecryptCase{"key_15_digits", std::string("0123456789abcde"), std::nullopt},
                      BadDecryptCase{"key_18_digits", std::string("0123456789abcdef01"), std::nullopt},
                      BadDecryptCase{"key_not_hex", std::string("0123456789abcdeg"), std::nullopt},
                      BadDecryptCase{"not_base64", std::string(kMasterKeyHex), std::string("***not base64***")},
                      // Base64 of 12 bytes: not a whole number of DES blocks.
                      BadDecryptCase{"twelve_bytes", std::string(kMasterKeyHex), std::string("AAECAwQFBgcICQoL")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CustomerLookupTest, EmailSharedByTwoLiveCustomersIsRefusedAndLogged) {
  AddUser({.id = 1, .login = "a", .email = "shared@example.com"});
  AddUser({.id = 2, .login = "b", .email = "shared@example.com"});
  testing::internal::CaptureStdout();
  auto u = db().FindUserViaEmail("shared@example.com");
  std::string log = testing::internal::GetCapturedStdout();
  // Two live customers share one address, and the lookup refuses to pick either; the error is not
  // no-rows.
  ASSERT_FALSE(u.has_value());
  EXPECT_FALSE(u.error().IsNoRows());
  EXPECT_EQ(u.error().message, "Found more then one user with email: shared@example.com");
  EXPECT_THAT(log, HasSubstr(" error Found more then one user with email: shared@example.com\n"));
  // The refusal is logged once: the capture holds a single line.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
}

TEST_F(CustomerLookupTest, EmailSharedWithADeletedCustomerFindsTheLiveOne) {
  AddUser({.id = 1, .login = "old", .email = "shared@example.com", .deleted = 1});
  AddUser({.id = 2, .login = "new", .email = "shared@example.com"});
  // The deleted customer with the same address does not count, so the live customer 2 is found.
  auto u = db().FindUserViaEmail("shared@example.com");
  ASSERT_TRUE(u.has_value()) << u.error().message;
  EXPECT_EQ(u->ID, 2);

  // An unknown address is no-rows, unlike the shared-address error above.
  auto none = db().FindUserViaEmail("nobody@example.com");
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().IsNoRows());
}

TEST_F(CustomerLookupTest, PhoneNewComparesDigitsOnlyWhilePhoneComparesText) {
  // The stored number mixes spaces, brackets, dashes and a plus sign around the digits
  // 79123456789.
  AddUser({.id = 8, .login = "p", .phone = "+7 (912) 345-67-89"});
  for (const char* phone : {"79123456789", "7-912-345 67 89", "+7(912)3456789"}) {
    auto u = db().FindUserViaPhoneNew(phone);
    ASSERT_TRUE(u.has_value()) << phone << ": " << u.error().message;
    EXPECT_EQ(u->ID, 8);
  }
  // Digits that differ in the first place do not match: a leading 8 is not read as 7.
  EXPECT_FALSE(db().FindUserViaPhoneNew("89123456789").has_value());

  auto exact = db().FindUserViaPhone("+7 (912) 345-67-89");
  ASSERT_TRUE(exact.has_value()) << exact.error().message;
  EXPECT_EQ(exact->ID, 8);
  EXPECT_TRUE(db().FindUserViaMobilePhone("+7 (912) 345-67-89").has_value());
  // FindUserViaPhone and FindUserViaMobilePhone need the stored text exactly, so the bare digits
  // give no-rows.
  auto digits = db().FindUserViaPhone("79123456789");
  ASSERT_FALSE(digits.has_value());
  EXPECT_TRUE(digits.error().IsNoRows());
  EXPECT_FALSE(db().FindUserViaMobilePhone("79123456789").has_value());
}

TEST_F(CustomerLookupTest, AccountLookupLeavesBasicAccountPhoneAndAccountsEmpty) {
  ScopedEnv key("user_password_key", std::string(kMasterKeyHex));
  // Decryption and groups work on this path as on the login lookup.
  AddUser({.id = 4, .login = "acc", .password = StoredPassword(4, "acc", "open sesame"), .encrypted = 1,
           .basicAccount = 40, .email = "acc@example.com", .fullName = "Acc Owner", .phone = "555",
           .address = "Addr"});
  AddAccount(40);
  Link(4, 40);
  Group(4, 2);

  auto u = db().FindUserViaAccountID(40);
  ASSERT_TRUE(u.has_value()) << u.error().message;
  EXPECT_EQ(u->ID, 4);
  EXPECT_EQ(u->Login, "acc");
  EXPECT_EQ(u->Password, "open sesame");
  EXPECT_EQ(u->Full_name, "Acc Owner");
  EXPECT_EQ(u->ActualAddress, "Addr");
  EXPECT_EQ(u->Email, "acc@example.com");
  EXPECT_EQ(u->Groups, (std::vector<int64_t>{2}));
  // Basic account, mobile phone and accounts come back empty even though all three are seeded, so
  // callers of this lookup must not rely on them.
  EXPECT_EQ(u->BasicAccount, 0);
  EXPECT_EQ(u->MobileTelephone, "");
  EXPECT_TRUE(u->Accounts.empty());
}

TEST_F(CustomerLookupTest, AccountLookupSkipsDeletedLinksAndCustomers) {
  // Account 10 is reached only through a deleted link, account 20 only through a deleted customer,
  // and account 30 through nothing. All three give no-rows.
  AddUser({.id = 1, .login = "a"});
  AddUser({.id = 2, .login = "b", .deleted = 1});
  Link(1, 10, /*deleted=*/1);
  Link(2, 20);
  for (int64_t account : {10, 20, 30}) {
    auto u = db().FindUserViaAccountID(account);
    ASSERT_FALSE(u.has_value()) << account;
    EXPECT_TRUE(u.error().IsNoRows()) << account;
  }
}

TEST_F(CustomerLookupTest, StaticIPMatchesSingleAddressGroupsOnItsLow32Bits) {
  AddUser({.id = 6, .login = "ip"});
  // Customer 6 has three service links, each tied to one ip group.
  tdb().Exec("INSERT INTO service_links (id, user_id, service_id) VALUES (60, 6, 1), (61, 6, 1), (62, 6, 1)");
  tdb().Exec("INSERT INTO iptraffic_service_links (id, ip_group_id, is_deleted) VALUES (60, 600, 0), (61, 601, 0), "
             "(62, 602, 1)");
  // 192.168.1.1 with a bit above the low 32 set; 10.0.0.0/24 is not a single address; the link
  // of 172.16.0.1 is deleted.
  tdb().Exec("INSERT INTO ip_groups (ip_group_id, ip, mask) VALUES (600, 4294967296 + 3232235777, -1), "
             "(601, 167772160, 24), (602, 2886729729, -1)");

  // Group 600 matches although its stored value has a bit above the low 32 set, because only the
  // low 32 bits are compared. Mask -1 marks a single address.
  auto u = db().FindUserViaStaticIP("192.168.1.1");
  ASSERT_TRUE(u.has_value()) << u.error().message;
  EXPECT_EQ(u->ID, 6);
  // The first address is in a group with mask 24, the second's link is deleted, and the third has
  // no group, so each gives no-rows.
  for (const char* ip : {"10.0.0.0", "172.16.0.1", "192.168.1.2"}) {
    auto none = db().FindUserViaStaticIP(ip);
    ASSERT_FALSE(none.has_value()) << ip;
    EXPECT_TRUE(none.error().IsNoRows()) << ip;
  }
}

TEST_F(CustomerLookupTest, HotspotLoginMarksTheSessionForKeepAlive) {
  AddUser({.id = 7, .login = "hs"});
  tdb().Exec("INSERT INTO service_links (id, user_id, service_id) VALUES (70, 7, 1), (71, 7, 1)");
  tdb().Exec("INSERT INTO hotspot_service_links (id, login, password, is_deleted) VALUES "
             "(70, 'hot', 'spot', 0), (71, 'gone', 'spot', 1)");

  auto u = db().FindUserViaHotspotLogin("hot", "spot");
  ASSERT_TRUE(u.has_value()) << u.error().message;
  EXPECT_EQ(u->ID, 7);
  // Only the hotspot lookup sets IsSendKeepAlive and fills HotspotLogin and HotspotLinkID; the
  // login lookup below leaves the link id 0.
  EXPECT_TRUE(u->IsSendKeepAlive);
  EXPECT_EQ(u->HotspotLogin, "hot");
  EXPECT_EQ(u->HotspotLinkID, 70);
  EXPECT_EQ(u->Login, "hs");
  // The login is matched under the column's collation: the link tells which one it was.
  auto upper = db().FindUserViaHotspotLogin("HOT", "spot");
  ASSERT_TRUE(upper.has_value()) << upper.error().message;
  // HotspotLogin echoes the spelling the caller gave, not the stored one.
  EXPECT_EQ(upper->HotspotLogin, "HOT");
  EXPECT_EQ(upper->HotspotLinkID, 70);
  EXPECT_EQ(db().FindUserViaLogin("hs")->HotspotLinkID, 0);

  EXPECT_FALSE(db().FindUserViaHotspotLogin("hot", "wrong").has_value());
  // A deleted link finds nobody, even with the right password.
  EXPECT_FALSE(db().FindUserViaHotspotLogin("gone", "spot").has_value());
  // The password is matched byte for byte, not under the column's case-blind collation.
  EXPECT_FALSE(db().FindUserViaHotspotLogin("hot", "SPOT").has_value());
  // A trailing space in the password also fails the match.
  EXPECT_FALSE(db().FindUserViaHotspotLogin("hot", "spot ").has_value());
}

// The links are found by login alone, as the database collates it (case and accents folded),
// oldest first with their logins as stored, so that a caller charges a wrong password to the
// login as stored; the password is then compared byte for byte by the portal.
TEST_F(CustomerLookupTest, HotspotCredentialsAreFoundByLoginAlone) {
  AddUser({.id = 8, .login = "owner"});
  tdb().Exec("INSERT INTO service_links (id, user_id, service_id) VALUES (80, 8, 1), (81, 8, 1), (82, 8, 1), "
             "(83, 8, 1)");
  // Links 80 and 81 hold two accented spellings of one login and 82 a deleted upper-case one. Link
  // 83 has an empty password.
  tdb().Exec("INSERT INTO hotspot_service_links (id, login, password, is_deleted) VALUES "
             "(81, 'hsólga', 'second', 0), (80, 'hsolga', 'first', 0), (82, 'HSOLGA', 'gone', 1), "
             "(83, 'blank', '', 0)");

  auto links = db().FindHotspotCredentials("HSÓLGÁ");
  ASSERT_TRUE(links.has_value()) << links.error().message;
  // The search spelling matches 80 and 81 under the collation, while 82 is deleted. Link 80 comes
  // first even though it was inserted after 81.
  ASSERT_EQ(links->size(), 2u);
  EXPECT_EQ((*links)[0].LinkID, 80);
  EXPECT_EQ((*links)[0].Login, "hsolga");
  EXPECT_EQ((*links)[0].Password, "first");
  EXPECT_EQ((*links)[1].LinkID, 81);
  EXPECT_EQ((*links)[1].Login, "hsólga");
  // An unknown login is an empty list, not an error.
  EXPECT_TRUE(db().FindHotspotCredentials("nobody")->empty());

  // Each link's own password, through any spelling of the login.
  auto second = db().FindUserViaHotspotLogin("hsòlga", "second");
  ASSERT_TRUE(second.has_value()) << second.error().message;
  EXPECT_EQ(second->HotspotLinkID, 81);
  // The returned login is the caller's spelling, while the link id picks out the row whose
  // password matched.
  EXPECT_EQ(second->HotspotLogin, "hsòlga");
  EXPECT_EQ(db().FindUserViaHotspotLink(80)->HotspotLinkID, 80);
  // FindUserViaHotspotLink looks a link up by its id, and the deleted link 82 gives no-rows.
  EXPECT_TRUE(db().FindUserViaHotspotLink(82).error().IsNoRows());
  // An empty stored password admits nobody, as at the customer login.
  auto blank = db().FindUserViaHotspotLogin("blank", "");
  ASSERT_FALSE(blank.has_value());
  EXPECT_TRUE(blank.error().IsNoRows());
}

// The logins are read by id from a cursor, a chunk at a time, whatever they are; a hotspot link
// is live only with its service link and customer, so a row of a deleted or missing one is read
// as not live (the next read starts after it all the same).
TEST_F(CustomerLookupTest, LoginsAreReadByIdAfterACursorWithTheirLiveness) {
  AddUser({.id = 12, .login = "owner"});
  AddUser({.id = 13, .login = "+7 (900) 999-00-04", .deleted = 1});
  // Customer 13 is deleted, and customer 14 has a login and a mobile number of different shapes,
  // both kept as stored.
  AddUser({.id = 14, .login = "8-900-999-00-05", .phone = "+7 900 999-00-06"});
  // Service link 92 is deleted and 93 belongs to the deleted customer 13.
  tdb().Exec("INSERT INTO service_links (id, user_id, service_id, is_deleted) VALUES (90, 12, 1, 0), (91, 12, 1, 0), "
             "(92, 12, 1, 1), (93, 13, 1, 0)");
  // Hotspot link 91 is itself deleted, and 94 has no service link at all.
  tdb().Exec("INSERT INTO hotspot_service_links (id, login, password, is_deleted) VALUES "
             "(90, '79009990000', 'p', 0), (91, '+7 (900) 999-00-01', 'p', 1), (92, '79009990002', 'p', 0), "
             "(93, '79009990003', 'p', 0), (94, '79009990004', 'p', 0)");
  using Rows = std::vector<std::tuple<int64_t, std::string, bool>>;
  // An error result flattens to an empty list; the ASSERT before each comparison keeps that from
  // passing as an expected empty chunk.
  auto flat = [](const db::Result<std::vector<db::LoginRow>>& rows) {
    Rows out;
    if (rows)
      for (const auto& r : *rows) out.emplace_back(r.ID, r.Login, r.Live);
    return out;
  };
  // links chooses which reader runs, after is the id the cursor starts past, and limit caps the
  // chunk.
  const struct {
    bool links;
    int64_t after;
    size_t limit;
    Rows want;
  } cases[] = {
      {true, 0, 10,
       {{90, "79009990000", true},
        {91, "+7 (900) 999-00-01", false},
        {92, "79009990002", false},
        {93, "79009990003", false},
        {94, "79009990004", false}}},
      {true, 0, 2, {{90, "79009990000", true}, {91, "+7 (900) 999-00-01", false}}},
      {true, 92, 2, {{93, "79009990003", false}, {94, "79009990004", false}}},
      {true, 94, 10, {}},
      {false, 0, 10, {{12, "owner", true}, {13, "+7 (900) 999-00-04", false}, {14, "8-900-999-00-05", true}}},
      {false, 13, 10, {{14, "8-900-999-00-05", true}}},
  };
  // Only link 90 is live, since its hotspot row, service link and customer are all live. Limit 2
  // cuts the chunk after 91, starting past 92 gives 93 and 94, and starting past the last id gives
  // an empty chunk. The deleted customer 13 is still listed.
  for (const auto& c : cases) {
    // Labels any failure with the reader and cursor of its case.
    SCOPED_TRACE(std::string(c.links ? "links" : "customers") + " after " + std::to_string(c.after));
    auto rows = c.links ? db().HotspotLinkLoginsAfter(c.after, c.limit) : db().CustomerLoginsAfter(c.after, c.limit);
    ASSERT_TRUE(rows.has_value()) << rows.error().message;
    EXPECT_EQ(flat(rows), c.want);
  }
  // A customer's row also carries its mobile number as stored.
  auto customers = db().CustomerLoginsAfter(13, 10);
  ASSERT_TRUE(customers.has_value()) << customers.error().message;
  ASSERT_EQ(customers->size(), 1u);
  // The mobile number is returned exactly as stored, not reduced to digits.
  EXPECT_EQ(customers->front().Mobile, "+7 900 999-00-06");
}

TEST_F(CustomerLookupTest, IdLookupAlsoReadsJuridicalFlag) {
  // Customer 11 is juridical, with a basic account, a phone and one linked account.
  AddUser({.id = 11, .login = "firm", .basicAccount = 110, .phone = "123", .juridical = 1});
  AddAccount(110);
  Link(11, 110);
  auto u = db().FindUserViaID(11);
  ASSERT_TRUE(u.has_value()) << u.error().message;
  EXPECT_EQ(u->IsJuridical, 1);
  EXPECT_EQ(u->BasicAccount, 110);
  EXPECT_EQ(u->MobileTelephone, "123");
  ASSERT_EQ(u->Accounts.size(), 1u);

  // The basic-account lookup finds the same customer through basic_account 110.
  auto basic = db().FindUserViaBasicAccID(110);
  ASSERT_TRUE(basic.has_value()) << basic.error().message;
  EXPECT_EQ(basic->ID, 11);
  EXPECT_EQ(basic->IsJuridical, 0);  // only the id lookup reads it
}

TEST_F(CustomerLookupTest, AccountsThatFailToLoadAreLoggedAndLeftEmpty) {
  AddUser({.id = 12, .login = "broken"});
  AddAccount(120);
  // Account 121 is deleted while its link is live, which makes loading the accounts fail.
  AddAccount(121, /*deleted=*/1);
  Link(12, 120);
  Link(12, 121);
  testing::internal::CaptureStdout();
  auto u = db().FindUserViaLogin("broken");
  std::string log = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(u.has_value()) << u.error().message;
  // The failure is not partial: the live account 120 is not returned either, yet the customer is
  // still found.
  EXPECT_TRUE(u->Accounts.empty());
  // The log line names the customer's id.
  EXPECT_THAT(log, HasSubstr(" error Accounts of user 12 cannot be loaded: "));
}

// Every lookup reads the e-mail into a plain field: a NULL fails it, whatever the key.
TEST_F(CustomerLookupTest, NullEmailMakesTheCustomerUnfindable) {
  // Each lookup gets a key that reaches customer 13 through the rows seeded in the loop below.
  const std::vector<std::pair<const char*, std::function<db::Result<User>()>>> lookups = {
      {"account", [&] { return db().FindUserViaAccountID(130); }},
      {"static_ip", [&] { return db().FindUserViaStaticIP("10.1.1.1"); }},
      {"phone_new", [&] { return db().FindUserViaPhoneNew("5551234"); }},
      {"phone", [&] { return db().FindUserViaPhone("555-1234"); }},
      {"mobile_phone", [&] { return db().FindUserViaMobilePhone("555-1234"); }},
      {"hotspot", [&] { return db().FindUserViaHotspotLogin("hl", "hp"); }},
      {"login", [&] { return db().FindUserViaLogin("nul"); }},
      {"basic_account", [&] { return db().FindUserViaBasicAccID(130); }},
      {"id", [&] { return db().FindUserViaID(13); }},
  };
  // The first round, with an empty but non-NULL address, shows that every key reaches the
  // customer. A failure in the NULL round therefore comes from the NULL.
  for (bool nullEmail : {false, true}) {
    // The tables are emptied before each round, so both rounds seed the same ids without clashing.
    tdb().TruncateAll();
    AddUser({.id = 13, .login = "nul", .basicAccount = 130,
             .email = nullEmail ? std::nullopt : std::optional<std::string>(""), .phone = "555-1234"});
    AddAccount(130);
    Link(13, 130);
    tdb().Exec("INSERT INTO service_links (id, user_id, service_id) VALUES (131, 13, 1), (132, 13, 1)");
    tdb().Exec("INSERT INTO iptraffic_service_links (id, ip_group_id) VALUES (131, 1300)");
    tdb().Exec("INSERT INTO ip_groups (ip_group_id, ip, mask) VALUES (1300, INET_ATON('10.1.1.1'), -1)");
    tdb().Exec("INSERT INTO hotspot_service_links (id, login, password) VALUES (132, 'hl', 'hp')");
    for (const auto& [name, lookup] : lookups) {
      auto u = lookup();
      if (nullEmail) {
        ASSERT_FALSE(u.has_value()) << name;
        EXPECT_FALSE(u.error().IsNoRows()) << name;
        // The failure is an error that is not no-rows, and its message names the email column.
        EXPECT_THAT(u.error().message, HasSubstr("\"email\"")) << name;
      } else {
        ASSERT_TRUE(u.has_value()) << name << ": " << u.error().message;
        EXPECT_EQ(u->ID, 13) << name;
      }
    }
  }
}

}  // namespace
