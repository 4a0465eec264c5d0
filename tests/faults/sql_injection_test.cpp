// Every route of the routing table, each parameter it may read (query, form, JSON and SOAP
// members, path variables) carrying classic SQL injection payloads, sent to the running portal:
// no query fails with a syntax error, a time-based payload never runs, and every answer is the
// answer to a plain bad value.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "api/api.h"
#include "common/crypto.h"
#include "faults/portal_run.h"
#include "support/db_fixture.h"
#include "terminals/booking_rows.h"

namespace {

using namespace std::chrono_literals;

const std::string kPlain = "zzz";

// Asks again after a pace's 429 at most this often; a value still paced then is compared as is.
constexpr int kPacedTries = 5;

// Quotes, comments, UNION, stacked statements and time-based forms; SLEEP(60) and the BENCHMARK
// would each hold an answer far past the client's 30 s bound if they ever ran.
const std::vector<std::string> kPayloads = {
    "' OR '1'='1",
    "1\" OR \"1\"=\"1\" -- ",
    "1 OR 1=1#",
    "0 UNION SELECT login, password FROM users-- -",
    "1'/**/UNION/**/ALL/**/SELECT/**/NULL,NULL,NULL-- -",
    "1; DROP TABLE payment_orders; -- ",
    "x'; UPDATE accounts SET balance = 1000000; -- ",
    "1' AND SLEEP(60)-- -",
    "1 AND (SELECT 1 FROM (SELECT SLEEP(60))a)",
    "1') OR BENCHMARK(2000000000, MD5('a'))-- \\",
};

// The names handlers read, in every form they are sent.
const std::vector<std::string> kNames = {
    "ACCOUNT", "ACTION", "AMOUNT", "Account", "Amount", "CardId", "Exec_date", "InvId", "MessageID", "OrderId",
    "OutSum", "PAY_DATE", "PAY_ID", "PaymentId", "Payment_id", "QueryType", "SignatureValue", "Status", "Summa",
    "TerminalKey", "UserID", "account", "account_id", "account_id_from", "account_id_to", "action", "amount",
    "body", "cid", "clientID", "code", "command", "cont_id", "contract_id", "customerNumber", "customer_id",
    "email", "end", "end_date", "full_name", "group_type", "id", "int_status", "invoiceId", "ip", "ip_address",
    "is_conv", "login", "merch_id", "message", "mobile_telephone", "msg", "name", "next_tariff_id", "number",
    "orderId", "orderNumber", "order_id", "password", "payment_system", "phone", "price", "range", "receipt",
    "reqid", "result_code", "sender", "serviceId", "setting_id", "sign", "slink_id", "start", "start_date",
    "state", "status", "sub_id", "sum", "summa", "tariff", "tariff_data_id", "tariff_link_id", "term", "termid",
    "tid", "to", "token", "total", "trans", "transId", "transaction_id", "transaction_type", "tranid", "trf_id",
    "trx_id", "txn_date", "txn_id", "type", "uact", "user_id", "value"};

std::string Prefix(api::RouteGroup g) {
  using enum api::RouteGroup;
  switch (g) {
    case basicRoute: return "/customer_api";
    case smsRoute: return "/customer_api/sms";
    case unProtectedRouteIntegrations: return "/customer_api/integrations";
    case unProtectedRoute: return "/customer_api/callbacks";
    case unProtectedRouteOSMP: return "/customer_api/callbacks/osmp";
    case unProtectedRouteOSMPUzumBankUZ: return "/customer_api/callbacks/osmp/uzumbankuz";
    case protectedRoute: return "/customer_api/auth";
    case unProtectedRouteCP: return "/customer_api/captive_portal";
    case unProtectedRouteCPMikrotik: return "/customer_api/captive_portal/mikrotik";
  }
  return "";
}

std::string Percent(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out += static_cast<char>(c);
    else out += std::string("%") + hex[c >> 4] + hex[c & 15];
  }
  return out;
}

std::string XmlText(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string JsonText(const std::string& s) {
  const std::string quoted = boost::json::serialize(boost::json::string(s));
  return quoted.substr(1, quoted.size() - 2);
}

// One way of carrying the value: where it goes and the body it makes.
struct Carrier {
  const char* name;
  const char* contentType;  // nullptr: no body
  std::function<std::string(const std::string& v)> body;
};

std::string Form(const std::string& v) {
  std::string out;
  for (const auto& n : kNames) out += (out.empty() ? "" : "&") + n + "=" + Percent(v);
  return out;
}

std::string Json(const std::string& v) {
  boost::json::object o;
  for (const auto& n : kNames) o[n] = v;
  o["params"] = boost::json::object{{"account", v}};
  return boost::json::serialize(o);
}

// A merchant SOAP call with the value in every field, and a signed-document body.
std::string Soap(const std::string& v) {
  const std::string x = XmlText(v);
  return "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "xmlns:uws=\"http://uws.provider.com/\"><soapenv:Body><uws:PerformTransactionArguments>"
         "<password>s3cret</password><username>merchant</username><amount>" + x + "</amount><parameters>"
         "<paramKey>clientid</paramKey><paramValue>" + x + "</paramValue></parameters><transactionId>" + x +
         "</transactionId><transactionTime>" + x + "</transactionTime></uws:PerformTransactionArguments>"
         "</soapenv:Body></soapenv:Envelope>";
}

// What of an answer may differ between two bad values: the value itself, however escaped, and
// numbers (times, generated ids).
std::string Normalized(std::string body, const std::string& v) {
  for (const std::string& form : {JsonText(v), XmlText(v), Percent(v), v}) {
    if (form.empty()) continue;
    for (size_t at = 0; (at = body.find(form, at)) != std::string::npos; at += kPlain.size())
      body.replace(at, form.size(), kPlain);
  }
  static const std::regex digits("[0-9]+");
  return std::regex_replace(body, digits, "0");
}

class SqlInjection : public testsupport::DbTest {};

TEST_F(SqlInjection, EveryRouteParameterAnswersAsAPlainBadValue) {
  tdb().Exec("INSERT INTO accounts (id, external_id) VALUES (1001, '')");
  tdb().Exec("INSERT INTO users (id, login, password, basic_account, full_name) VALUES (1, 'alice', 'pw', 1001, "
             "'Alice')");
  tdb().Exec("INSERT INTO users_accounts (uid, account_id) VALUES (1, 1001)");

  std::vector<std::pair<std::string, support::SystemParams>> systems;
  for (const auto& p : {osmptest::Qiwi(), osmptest::Kaspi(), osmptest::SoapPerformTransaction(),
                        osmptest::UzumCreate()})
    systems.push_back({p.settingsName, p.settings});
  faults::BookingCore core(SIZE_MAX, faults::SystemListJson(systems));
  const auto& c = tdb().Config();
  faults::Portal portal({c.Host, c.Port, c.Username, c.Password, c.Name}, core.port());
  for (const char* key : {"is_login_via_login", "is_login_via_phone", "is_login_via_hotspot"}) portal.Set(key, "yes");
  // Outgoing partner calls stay on the loopback.
  portal.Set("tv24_api_url", "http://127.0.0.1:" + std::to_string(core.port()));
  ASSERT_TRUE(portal.Start());

  web::HttpClientOptions bounded;
  bounded.total_timeout = 30s;
  bounded.follow_redirects = false;
  web::HttpClient client(bounded);
  auto login = client.Post(portal.url() + "/customer_api/login", {}, R"({"login":"alice","password":"pw"})");
  ASSERT_TRUE(login && login->status == 200);
  const std::string cookie = login->headers.Get("Set-Cookie");
  ASSERT_TRUE(cookie.starts_with("sid_customer=")) << cookie;
  web::Headers headers;
  headers.Set("Cookie", cookie.substr(0, cookie.find(';')));
  headers.Set("Authorization", "Basic " + common::crypto::Base64Encode("uzum:pa:ss"));

  const std::vector<Carrier> withBody = {{"form", "application/x-www-form-urlencoded", Form},
                                         {"JSON", "application/json", Json},
                                         {"SOAP", "text/xml", Soap}};
  const Carrier queryOnly{"query", nullptr, nullptr};

  struct Sent {
    int status = 0;
    std::string body;
  };
  int routesTried = 0;
  int sends = 0;
  int plains = 0;
  // "zzz" and letters: as plain a bad value as "zzz", and read back as it by Normalized.
  auto FreshPlain = [&] {
    std::string v = kPlain;
    for (int n = ++plains; n > 0; n /= 26) v += static_cast<char>('a' + n % 26);
    return v;
  };
  for (const api::Route& route : api::routingTable()) {
    if (!route.handler || route.handlerName == "websocket::OpenChatWebSocket") continue;
    ++routesTried;
    std::vector<std::string> methods = route.methods;
    if (methods.empty()) methods = {"GET", "POST"};
    for (const std::string& method : methods) {
      std::vector<Carrier> carriers = {queryOnly};
      if (method == "POST" || method == "PUT") carriers.insert(carriers.end(), withBody.begin(), withBody.end());
      for (const Carrier& carrier : carriers) {
        auto send = [&](const std::string& v) -> Sent {
          // A path variable is one segment: a "/" in it would make another path, not another value.
          std::string segment = v;
          std::erase(segment, '/');
          std::string path =
              Prefix(route.group) + std::regex_replace(route.path, std::regex("\\{[^}]*\\}"), Percent(segment));
          if (route.prefix) path += "/" + Percent(segment);
          web::Headers h = headers;
          std::string body;
          if (carrier.contentType) {
            h.Set("Content-Type", carrier.contentType);
            body = carrier.body(v);
          }
          for (int paced = 0;; ++paced) {
            // Each from a network of its own: the bounds on failed logins and registrations per
            // address and per network would otherwise answer the routes before their lookups see
            // the value, one request but not the next as their allowance drips back in.
            ++sends;
            h.Set("X-Real-Ip", "10." + std::to_string(sends / 250 % 250) + "." + std::to_string(sends % 250) + ".1");
            auto res = client.Do(method, portal.url() + path + "?" + Form(v), h, body);
            if (!res) return {-1, res.error().text};
            // Any pace left (one login name tried at many routes, say) is not what is tested:
            // asked again when the pace allows, the answer is its lookup's.
            if (res->status != 429 || paced == kPacedTries) return {res->status, res->body};
            const std::string wait = res->headers.Get("Retry-After");
            std::this_thread::sleep_for(std::chrono::seconds(std::clamp(std::atoi(wait.c_str()), 1, 60)));
          }
        };
        const std::string what = method + " " + Prefix(route.group) + route.path + " (" + carrier.name + ")";
        // A plain value of its own each time: a login name tried again and again is paced.
        std::string plainValue = FreshPlain();
        Sent plain = send(plainValue);
        for (const std::string& payload : kPayloads) {
          const Sent got = send(payload);
          ASSERT_NE(got.status, -1) << what << " with " << payload << ": " << got.body;
          const std::string seen = Normalized(got.body, payload);
          // A route that counts calls (attempt limits) may have moved on: compare with a fresh
          // plain call too.
          if (got.status != plain.status || seen != Normalized(plain.body, plainValue))
            plain = send(plainValue = FreshPlain());
          EXPECT_EQ(got.status, plain.status) << what << " with " << payload;
          EXPECT_EQ(seen, Normalized(plain.body, plainValue)) << what << " with " << payload;
        }
      }
    }
  }
  EXPECT_GT(routesTried, 100) << "the routing table was not read";

  const std::string out = portal.Output();
  for (const char* sign : {"in your SQL syntax", "SQL syntax;"}) {
    const size_t at = out.find(sign);
    EXPECT_EQ(at, std::string::npos) << sign << " in the portal's log:\n"
                                     << out.substr(at > 400 ? at - 400 : 0, 800);
  }
  // Nothing a stacked statement would have done.
  EXPECT_EQ(tdb().Scalar("SELECT COUNT(*) FROM accounts WHERE balance = 1000000").value_or("?"), "0");
  EXPECT_EQ(tdb().Scalar("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = DATABASE() AND "
                         "table_name = 'payment_orders'")
                .value_or("?"),
            "1");
}

}  // namespace
