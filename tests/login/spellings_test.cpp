// The built portal against guessing one login's password from many networks, the login spelt
// in every way the database takes as the same (case, accents): each route that checks a
// password finds the login by name first, so every spelling shares the login's one count.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "faults/portal_run.h"
#include "support/db_fixture.h"

namespace {

using namespace std::chrono_literals;

// The per-login allowance of the running portal: 10 failures at once, then one every 6 s.
constexpr int kLoginBurst = 10;
constexpr auto kLoginRefill = 6s;

class LoginSpellings : public testsupport::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (HasFatalFailure()) return;
    tdb().Exec("INSERT INTO users (id, login, password, full_name) VALUES (1, 'olga', 'olga-pw', 'Olga')");
    tdb().Exec("INSERT INTO service_links (id, user_id, service_id) VALUES (10, 1, 1), (11, 1, 1)");
    tdb().Exec("INSERT INTO hotspot_service_links (id, login, password) VALUES (10, 'hsolga', 'hs-pw'), "
               "(11, 'mkolga', 'mk-pw')");
    const auto& c = tdb().Config();
    portal_ = std::make_unique<faults::Portal>(faults::DbAddress{c.Host, c.Port, c.Username, c.Password, c.Name},
                                               core_.port());
    portal_->Set("is_login_via_login", "yes");
    portal_->Set("is_login_via_hotspot", "yes");
    ASSERT_TRUE(portal_->Start());
  }

  // A login with a wrong password from `address` (X-Real-Ip, as the proxy sets it).
  web::HttpClient::Response Try(const std::string& path, const std::string& login, const std::string& address) {
    web::Headers h;
    h.Set("X-Real-Ip", address);
    std::string body = R"({"login":")" + login + R"(","password":"wrong")";
    if (path.ends_with("/mikrotik/login")) body += R"(,"ip_address":"10.0.0.1")";
    body += "}";
    auto res = client_.Do("POST", portal_->url() + path, h, body);
    EXPECT_TRUE(res.has_value()) << path << " " << login;
    return res ? *res : web::HttpClient::Response{};
  }

  faults::BookingCore core_;
  std::unique_ptr<faults::Portal> portal_;
  web::HttpClient client_{faults::PartnerClientOptions()};
};

std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Every other letter in upper case.
std::string Mixed(std::string s) {
  for (size_t i = 0; i < s.size(); i += 2)
    if (s[i] >= 'a' && s[i] <= 'z') s[i] = static_cast<char>(s[i] - 'a' + 'A');
  return s;
}

// The login with its "o" and its "a" accented: 25 spellings the collation takes as the login.
std::vector<std::string> Accented(const std::string& login) {
  const char* os[] = {"ó", "ò", "ô", "ö", "Õ"};
  const char* as[] = {"a", "á", "à", "Â", "ä"};
  std::vector<std::string> out;
  for (const char* o : os)
    for (const char* a : as) {
      std::string s = login;
      s.replace(s.rfind('a'), 1, a);
      s.replace(s.find('o'), 1, o);
      out.push_back(s);
    }
  return out;
}

// Per route, 36 wrong passwords, each from a /24 of its own (so that no source bound bites),
// the login spelt as stored, in other cases and with accents in turn: only the login's allowance
// is checked, whatever the spelling. Then a login that does not exist, at its bound too, is
// answered as the existing one, spelt as stored or in other cases.
TEST_F(LoginSpellings, EverySpellingSharesTheLoginsOneCount) {
  struct {
    const char* path;
    const char* login;    // as stored
    const char* missing;  // no such login
  } routes[] = {
      {"/customer_api/login", "olga", "nolga"},
      {"/customer_api/login_hotspot", "hsolga", "hsnolga"},
      {"/customer_api/captive_portal/mikrotik/login", "mkolga", "mknolga"},
  };
  // The premise: the database takes the accented spellings as the stored logins.
  EXPECT_EQ(tdb().Scalar("SELECT COUNT(*) FROM users WHERE login = '" + Accented("olga").back() + "'"), "1");
  EXPECT_EQ(tdb().Scalar("SELECT COUNT(*) FROM hotspot_service_links WHERE login = '" + Accented("hsolga")[7] + "'"),
            "1");

  int route = 0;
  for (const auto& r : routes) {
    SCOPED_TRACE(r.path);
    ++route;
    const std::string login = r.login;
    const std::vector<std::string> cases = {Upper(login), Mixed(login)};
    const std::vector<std::string> accented = Accented(login);
    int checked = 0, other = 0;
    std::string refusedSpellings;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 36; ++i) {
      const int k = i / 3;
      const std::string spelling = i % 3 == 0 ? login : i % 3 == 1 ? cases[k % 2] : accented[k];
      const auto res = Try(r.path, spelling, "10." + std::to_string(route) + "." + std::to_string(i) + ".1");
      if (res.status == 400) {
        ++checked;
      } else if (res.status == 429) {
        refusedSpellings += " " + spelling;
      } else {
        ++other;
        ADD_FAILURE() << spelling << ": " << res.status << " " << res.body;
      }
    }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(other, 0);
    EXPECT_GE(checked, kLoginBurst);
    EXPECT_LE(checked, kLoginBurst + took / kLoginRefill + 1) << "refused:" << refusedSpellings;

    // Each login is brought to its bound right before its pair is asked, so that no slot of the
    // pace opens in between.
    int n = 100;
    auto fresh = [&] { return "10." + std::to_string(route) + "." + std::to_string(++n) + ".1"; };
    auto atBound = [&](const std::string& name) {
      for (int i = 0; i < 2 * kLoginBurst; ++i)
        if (Try(r.path, name, fresh()).status == 429) return true;
      return false;
    };
    for (const auto& [existing, missing] : {std::pair{login, std::string(r.missing)},
                                             std::pair{cases[0], Upper(r.missing)},
                                             std::pair{cases[1], Mixed(r.missing)},
                                             std::pair{Accented(login)[3], Accented(std::string(r.missing))[3]},
                                             std::pair{Accented(login)[24], Accented(std::string(r.missing))[24]}}) {
      SCOPED_TRACE(existing + " / " + missing);
      ASSERT_TRUE(atBound(login));
      ASSERT_TRUE(atBound(r.missing));
      const auto a = Try(r.path, existing, fresh());
      const auto b = Try(r.path, missing, fresh());
      EXPECT_EQ(a.status, 429) << a.body;
      EXPECT_EQ(b.status, a.status) << b.body;
      EXPECT_EQ(b.body, a.body);
      EXPECT_EQ(b.headers.Has("Retry-After"), a.headers.Has("Retry-After"));
    }
  }
  EXPECT_TRUE(portal_->Running()) << portal_->Output().substr(0, 4096);
}

// The number with a separator ("", "-", " " or "(") before each digit after the first, chosen by
// the bits of i + 1: a distinct spelling for each i, never the bare digits, all taken as one
// number by the registration registry and none found as the customer's login.
std::string Spelt(const std::string& digits, int i) {
  static const char* seps[] = {"", "-", " ", "("};
  std::string out(1, digits[0]);
  for (size_t j = 1; j < digits.size(); ++j) out += seps[((i + 1) >> (2 * (j - 1))) % 4] + std::string(1, digits[j]);
  return out;
}

// A customer whose login is a phone or contract number, registered as a "phone" at the captive
// portal (the registration then holds the customer's own login and password): wrong passwords
// at /customer_api/login and then at the two captive password routes, each under another
// spelling of the number from a /24 of its own, get the login's one allowance; an existing and a
// missing number, however spelt, are then answered alike. The four rows share the portal, each
// with a customer and networks of its own, and run at once.
TEST_F(LoginSpellings, ARegisteredNumberHasOneCountHoweverSpelt) {
  struct Row {
    const char* path;
    const char* method;
    const char* login;    // the customer's login, a number
    const char* missing;  // a number that is no customer's and not registered
  };
  const Row rows[] = {
      {"/customer_api/captive_portal/client_login_action", "PUT", "79001112233", "79001119999"},
      {"/customer_api/captive_portal/client_login_action", "PUT", "100234", "100999"},
      {"/customer_api/captive_portal/mikrotik/login", "POST", "79001112244", "79001118888"},
      {"/customer_api/captive_portal/mikrotik/login", "POST", "100235", "100998"},
  };
  for (const Row& r : rows)
    tdb().Exec(std::string("INSERT INTO users (login, password, full_name) VALUES ('") + r.login + "', 'pw-" +
               r.login + "', 'Number')");

  auto run = [&](const Row& r, int row) {
    SCOPED_TRACE(std::string(r.path) + " " + r.login);
    web::HttpClient client(faults::PartnerClientOptions());
    int n = 0;
    // Each request from a /24 of its own.
    auto ask = [&](const std::string& method, const std::string& path, const std::string& body) {
      web::Headers h;
      h.Set("X-Real-Ip", "10." + std::to_string(60 + row) + "." + std::to_string(++n) + ".1");
      auto res = client.Do(method, portal_->url() + path, h, body);
      EXPECT_TRUE(res.has_value()) << path << " " << body;
      return res ? *res : web::HttpClient::Response{};
    };
    auto wrong = [&](const std::string& login) {
      return ask(r.method, r.path, R"({"login":")" + login + R"(","password":"wrong","ip_address":"10.0.0.1"})");
    };
    const auto registered = ask("POST", "/customer_api/captive_portal/mikrotik/register",
                                std::string(R"({"phone":")") + r.login + R"(","tariff_data_id":1})");
    ASSERT_EQ(registered.status, 200) << registered.body;
    ASSERT_NE(registered.body.find("already regged earlier"), std::string::npos) << registered.body;

    // Wrong passwords under spellings of one number, `checked` of its allowance spent already,
    // until `count` are sent (or, with `untilRefused`, until the first refusal): how many were
    // checked in all, and the last refusal.
    struct Tally {
      int checked = 0, refused = 0;
      web::HttpClient::Response refusal;
    };
    auto guess = [&](const std::string& number, int checked, int count, bool untilRefused) {
      Tally t;
      t.checked = checked;
      const auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < count && !(untilRefused && t.refused > 0); ++i) {
        const auto res = wrong(Spelt(number, i));
        if (res.status == 400) {
          ++t.checked;
        } else if (res.status == 429) {
          ++t.refused;
          t.refusal = res;
        } else {
          ADD_FAILURE() << Spelt(number, i) << ": " << res.status << " " << res.body;
        }
      }
      EXPECT_GE(t.checked, kLoginBurst) << number;
      EXPECT_LE(t.checked, kLoginBurst + (std::chrono::steady_clock::now() - start) / kLoginRefill + 1)
          << number << ": " << t.refused << " refused";
      return t;
    };
    // The count is the customer's own: failures at the customer login spend it too.
    constexpr int kPlain = kLoginBurst / 2;
    for (int i = 0; i < kPlain; ++i) {
      const auto plain = ask("POST", "/customer_api/login", std::string(R"({"login":")") + r.login +
                                                                R"(","password":"wrong"})");
      EXPECT_EQ(plain.status, 400) << plain.body;
    }
    const Tally existing = guess(r.login, kPlain, 40, false);

    // The missing number gets the same allowance under spellings of its own, then the same
    // refusal.
    const Tally missing = guess(r.missing, 0, 2 * kLoginBurst, true);
    ASSERT_GT(existing.refused, 0);
    ASSERT_GT(missing.refused, 0);
    EXPECT_EQ(missing.refusal.body, existing.refusal.body);
    EXPECT_EQ(missing.refusal.headers.Has("Retry-After"), existing.refusal.headers.Has("Retry-After"));
  };
  std::vector<std::thread> runs;
  for (size_t i = 0; i < std::size(rows); ++i) runs.emplace_back(run, std::cref(rows[i]), static_cast<int>(i));
  for (auto& t : runs) t.join();
  EXPECT_TRUE(portal_->Running()) << portal_->Output().substr(0, 4096);
}

}  // namespace
