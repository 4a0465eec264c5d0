// Contracts and document files, the services a customer connects alone, and 24TV subscriptions.
#include <gtest/gtest.h>

#include <optional>

#include "api/http/settings.h"
#include "api/http/profile.h"
#include "selfservice/fixture.h"

namespace {

using namespace selfservice;

// Customer 10 owns accounts 100 and 101, and customer 20 owns 200, so tests can name an account of
// another customer.
class DocumentsTest : public SelfServiceTest {
 protected:
  void SetUp() override {
    SelfServiceTest::SetUp();
    if (HasFatalFailure()) return;
    AddCustomer(10, {{100}, {101}});
    AddCustomer(20, {{200}});
  }
};

TEST_F(DocumentsTest, ContractsAsTheCoreListsThem) {
  core_.Enqueue(Reply::Json(R"([{"contract_id":3,"created":1700000000,"name":"Main <1>","extra":1}])"));
  auto w = Call(http::GetContracts, Session(10), "/x");
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Header().Get("Content-Type"), "application/json");
  EXPECT_EQ(w.Body(), "[{\"contract_id\":3,\"created\":1700000000,\"name\":\"Main \\u003c1\\u003e\"}]\n");
  // The user_id in the query comes from the session, not from the request.
  EXPECT_EQ(core_.last().target, "/users/contracts?user_id=10");

  core_.Enqueue(Reply::Html500());
  auto failed = Call(http::GetContracts, Session(10), "/x");
  EXPECT_EQ(failed.Status(), 400);
  // A failed core call still answers a JSON list, an empty one, not an error object.
  EXPECT_EQ(failed.Body(), "[]\n");
}

// Missing doc_type, invoice_id or file_type, a non-numeric doc_type, or doc_type 5 are each
// refused with an empty error message and no core call. A non-numeric invoice_id is not refused;
// it becomes base_id=0.
TEST_F(DocumentsTest, DownloadDocChecksItsParametersAndPassesTheFile) {
  struct Case {
    std::string query;
    int status;
    std::string body;
    std::string asked;  // the core's request target; "" when not asked
  } cases[] = {
      {"?invoice_id=1&file_type=2", 400, Err(""), ""},
      {"?doc_type=5&invoice_id=1&file_type=2", 400, Err(""), ""},
      {"?doc_type=x&invoice_id=1&file_type=2", 400, Err(""), ""},
      {"?doc_type=2&file_type=2", 400, Err(""), ""},
      {"?doc_type=2&invoice_id=1", 400, Err(""), ""},
      {"?doc_type=7&invoice_id=44&file_type=1", 200, std::string("%PDF-1.4\0\x01", 10),
       "/users/documents?user_id=10&doc_type=7&file_type=1&base_id=44"},
      {"?doc_type=1&invoice_id=abc&file_type=1", 200, std::string("%PDF-1.4\0\x01", 10),
       "/users/documents?user_id=10&doc_type=1&file_type=1&base_id=0"},
  };
  // The length 10 keeps the embedded NUL and the byte after it, so the check proves the file bytes
  // pass through unchanged.
  core_.SetDefault(Reply::Text(std::string("%PDF-1.4\0\x01", 10)));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    core_.ClearRequests();
    auto w = Call(http::DownloadDoc, Session(10), "/customer_api/auth/download_doc" + c.query);
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_EQ(w.Body(), c.body);
    if (c.asked.empty()) {
      EXPECT_EQ(core_.count(), 0u);
    } else {
      ASSERT_EQ(core_.count(), 1u);
      EXPECT_EQ(core_.last().target, c.asked);
      EXPECT_EQ(w.FinalHeaders().Get("Content-Type"), "application/pdf");
    }
  }
}

TEST_F(DocumentsTest, DownloadContractOnlyOfListedContracts) {
  core_.SetHandler([](web::ResponseWriter& w, web::Request& r) {
    if (r.Path() == "/users/contracts")
      w.Write(R"([{"contract_id":3,"created":1,"name":"a"},{"contract_id":4,"created":2,"name":"b"}])");
    else
      w.Write("file-" + r.QueryValue("contract_id"));
  });
  struct Case {
    std::string query;
    int status;
    std::string body;
    std::string download;  // the download target; "" when none
  } cases[] = {
      {"?is_conv=1", 400, Err("contract_id param is required"), ""},
      {"?contract_id=x", 400, Err("error on conversion"), ""},
      {"?contract_id=5", 400, Err("this contract id is not allowed"), ""},
      {"?contract_id=4", 200, "file-4", "/users/contracts/download?is_conv=0&contract_id=4"},
      {"?contract_id=3&is_conv=1", 200, "file-3", "/users/contracts/download?is_conv=1&contract_id=3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    core_.ClearRequests();
    auto w = Call(http::DownloadContract, Session(10), "/customer_api/auth/download_contract" + c.query);
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_EQ(w.Body(), c.body);
    auto asked = core_.requests();
    if (c.download.empty()) {
      // A rejected case may have fetched the list or not: parameter errors stop before the core,
      // while contract 5 needs the list to be refused.
      EXPECT_LE(asked.size(), 1u);
    } else {
      // A download is always two calls in this order: the customer's contract list, then the file.
      // is_conv defaults to 0.
      ASSERT_EQ(asked.size(), 2u);
      EXPECT_EQ(asked[0].target, "/users/contracts?user_id=10");
      EXPECT_EQ(asked[1].target, c.download);
    }
  }
  // Every core call fails, so the list cannot be read and the download is refused with the fetch
  // error.
  core_.SetHandler([](web::ResponseWriter& w, web::Request&) { w.WriteHeader(500); });
  auto failed = Call(http::DownloadContract, Session(10), "/x?contract_id=3");
  EXPECT_EQ(failed.Status(), 400);
  EXPECT_EQ(failed.Body(), Err("error while fetching contracts from core"));
}

TEST_F(DocumentsTest, IndependentConnectionOnOwnAccountsOnly) {
  // Zero means none. Setting 1 connects only service 7, setting 2 only tariff 9, setting 3 both,
  // and setting 4 neither.
  tdb().Exec("INSERT INTO independent_connect_services (id, service_id, tariff_id, is_enabled) VALUES "
             "(1, 7, 0, 1), (2, 0, 9, 1), (3, 7, 9, 1), (4, 0, 0, 1)");
  struct Case {
    const char* what;
    std::string body;
    std::vector<Reply> core;
    int status;
    std::string answer;
    // For each case, the core calls in order as (path, body) pairs. The body's user_id 20 is
    // replaced by 10, and is_use_bonus defaults to 0.
    std::vector<std::pair<std::string, std::string>> asked;  // path, body
  } cases[] = {
      {"service", R"({"account_id":101,"setting_id":1,"is_use_bonus":1,"user_id":20})", {}, 200, kOK,
       {{"/customer/connect_service", R"({"account_id":101,"user_id":10,"service_id":7,"is_use_bonus":1})"}}},
      {"tariff refused", R"({"account_id":100,"setting_id":2})", {Reply::Json(R"({"error":"no money"})", 409)}, 400,
       Err("no money"),
       {{"/customer/connect_tariff", R"({"account_id":100,"user_id":10,"tariff_id":9,"is_use_bonus":0})"}}},
      {"both: the second decides", R"({"account_id":100,"setting_id":3})",
       {Reply::Json(R"({"error":"x"})", 409), Reply::Json("{}")}, 200, kOK,
       {{"/customer/connect_service", R"({"account_id":100,"user_id":10,"service_id":7,"is_use_bonus":0})"},
        {"/customer/connect_tariff", R"({"account_id":100,"user_id":10,"tariff_id":9,"is_use_bonus":0})"}}},
      {"neither", R"({"account_id":100,"setting_id":4})", {}, 400, Err("Setting is incorrect"), {}},
      {"another customer's account", R"({"account_id":200,"setting_id":1})", {}, 400,
       Err("Account does not belong to customer"), {}},
      {"unknown setting", R"({"account_id":100,"setting_id":99})", {}, 200, "", {}},
      {"not JSON", "account_id=100", {}, 200, "", {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    core_.ClearRequests();
    // Replies are queued in the order the handler asks. With both connections, the service's 409
    // is followed by the tariff's success, and the later one sets the answer.
    for (auto& reply : c.core) core_.Enqueue(reply);
    auto w = Call(http::PostIndependentConnectServices, Session(10), "/x", c.body, "POST");
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_EQ(w.Body(), c.answer);
    auto asked = core_.requests();
    // The sizes must match before the pairs are compared by index.
    ASSERT_EQ(asked.size(), c.asked.size());
    for (size_t i = 0; i < asked.size(); ++i) {
      EXPECT_EQ(asked[i].path, c.asked[i].first);
      EXPECT_EQ(asked[i].body, c.asked[i].second);
    }
  }
}

TEST_F(DocumentsTest, RemovingALinkOfTheCustomerOnly) {
  tdb().Exec("INSERT INTO service_links (id, user_id, account_id, service_id) VALUES (70, 10, 100, 1), "
             "(80, 20, 200, 1)");
  struct Case {
    std::string query;
    // nullopt leaves the queue empty for cases that must not reach the core.
    std::optional<Reply> core;
    int status;
    std::string answer;
    std::string asked;
  } cases[] = {
      {"", std::nullopt, 200, "", ""},
      {"?slink_id=abc", std::nullopt, 400, Err("slink_id is not int"), ""},
      {"?slink_id=80", std::nullopt, 400, Err("User has not slink 80"), ""},
      {"?slink_id=70", Reply::Json("{}"), 200, kOK, "/customer/customer_service_links?user_id=10&slink_id=70"},
      {"?slink_id=70", Reply::Json(R"({"error":"busy"})", 409), 400, Err("Internal error"),
       "/customer/customer_service_links?user_id=10&slink_id=70"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    core_.ClearRequests();
    if (c.core) core_.Enqueue(*c.core);
    // Without slink_id the answer is 200 with an empty body. Link 80 belongs to customer 20 and is
    // refused before the core.
    auto w = Call(http::DeleteIndependentConnectServices, Session(10), "/x" + c.query, "", "DELETE");
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_EQ(w.Body(), c.answer);
    if (c.asked.empty()) {
      EXPECT_EQ(core_.count(), 0u);
    } else {
      ASSERT_EQ(core_.count(), 1u);
      EXPECT_EQ(core_.last().method, "DELETE");
      EXPECT_EQ(core_.last().target, c.asked);
    }
  }
}

class TV24Test : public DocumentsTest {
 protected:
  void SetUp() override {
    DocumentsTest::SetUp();
    if (HasFatalFailure()) return;
    ::setenv("tv24_api_url", (partner_.url() + "/").c_str(), 1);
    http::settings = http::ReadSettings();
    Setting("24tv_is_enabled", "1");
    // The key holds "&" so that tests can check it is escaped in the URL and kept out of the log.
    Setting("24tv_api_key", "k&y");
  }
  void TearDown() override {
    ::unsetenv("tv24_api_url");
    http::settings = http::ReadSettings();
    DocumentsTest::TearDown();
  }
  void AddSubscription(const std::string& customerID, const std::string& key) {
    // Every subscription belongs to customer 10. The values go into the SQL unescaped, so they
    // must not contain a quote.
    tdb().Exec("INSERT INTO customer_subscriptions (customer_id, service_customer_id, service_key) VALUES (10, '" +
               customerID + "', '" + key + "')");
  }
  support::StandIn partner_;
};

TEST_F(TV24Test, PartnerAnswersAreJoinedAndBrokenOnesSkipped) {
  AddSubscription("c1", "s1");
  AddSubscription("c 2/..", "s2?x");
  AddSubscription("c3", "s3");
  AddSubscription("c4", "s4");
  // Replies match the subscriptions in order: valid, HTML 500, non-JSON, valid. Only the first and
  // fourth are joined, and each of the two others logs one skip.
  partner_.Enqueue(Reply::Json(R"({"a":1})"));
  partner_.Enqueue(Reply::Html500());
  partner_.Enqueue(Reply::Text("<html>not json</html>"));
  partner_.Enqueue(Reply::Json(R"({"b":2})"));
  apitest::LogCapture log;
  auto w = Call(http::Get24TVSubscriptions, Session(10), "/x");
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Body(), R"([{"a":1},{"b":2}])");
  EXPECT_FALSE(w.Header().Has("Content-Type"));
  auto asked = partner_.requests();
  ASSERT_EQ(asked.size(), 4u);
  EXPECT_EQ(asked[0].target, "/v2/users/c1/subscriptions/s1?token=k%26y");
  // The ids are percent-encoded as path segments: space as %20, "/" as %2F, "?" as %3F. ".." is
  // kept, and the token's "&" becomes %26.
  EXPECT_EQ(asked[1].target, "/v2/users/c%202%2F../subscriptions/s2%3Fx?token=k%26y");
  auto made = log.With("Making request: ");
  ASSERT_EQ(made.size(), 4u);
  // The logged URL stops at "token=", so the key never appears in the log.
  EXPECT_EQ(made[0], "Making request: " + partner_.url() + "/v2/users/c1/subscriptions/s1?token=");
  EXPECT_EQ(log.Raw().find("k&y"), std::string::npos);
  EXPECT_EQ(log.With("24TV subscription skipped").size(), 2u);
}

TEST_F(TV24Test, SwitchedOffOrUnreachableAnswersAnEmptyList) {
  AddSubscription("c1", "s1");
  // Customer 20 has no subscriptions, so the answer is an empty list without any partner call.
  EXPECT_EQ(Call(http::Get24TVSubscriptions, Session(20), "/x").Body(), "[]");  // no subscriptions
  partner_.Stop();
  EXPECT_EQ(Call(http::Get24TVSubscriptions, Session(10), "/x").Body(), "[]");
  // Truncating leaves the two rows below as the only settings, and the partner is still stopped
  // for this call.
  tdb().Truncate({"kelm5_settings"});
  Setting("24tv_is_enabled", "true");
  Setting("24tv_api_key", "k");
  EXPECT_EQ(Call(http::Get24TVSubscriptions, Session(10), "/x").Body(), "[]");
}

}  // namespace
