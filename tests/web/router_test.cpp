/*
 * Tests Router, its groups and middleware, path cleaning and PartnerProtocol. The fixture
 * registers one route table in SetUp; each handler echoes its name and the path variables it sees
 * into the body, and each Trace middleware appends its name to trace_, which Serve clears before
 * routing. Tests then assert on body, status, Location header and trace. CleanPath and
 * PartnerProtocol are tested as free functions, and a bare Router is checked for its built-in 404
 * and 405 answers.
 */
#include "web/router.h"

#include <gtest/gtest.h>

#include <memory>

namespace web {
namespace {

// Every handler writes its name and the path variables it sees; middleware leaves a trace.
class RouterTest : public ::testing::Test {
 protected:
  // Only the two variable names used in SetUp are printed, and only when non-empty, so a route
  // without variables writes just its name.
  Handler Named(std::string name) {
    return [name](ResponseWriter& w, Request& r) {
      w.Write(name);
      for (const char* var : {"provider", "PaymentSystemName"})
        if (!r.PathVar(var).empty()) w.Write(std::string(" ") + var + "=" + r.PathVar(var));
    };
  }
  // The middleware captures this to append to the fixture's trace_ before calling the wrapped
  // handler, so the trace order shows the nesting order.
  Middleware Trace(std::string name) {
    return [this, name](Handler next) {
      return [this, name, next](ResponseWriter& w, Request& r) {
        trace_ += name + ">";
        next(w, r);
      };
    };
  }

  // Groups prefix their paths and pass their middleware down to subgroups. The duplicate pscb
  // routes and the two universal_qiwi routes, with and without a trailing slash, test which route
  // wins and whether the slash matters; HandlePrefix matches its path and anything below it.
  void SetUp() override {
    r_.Use(Trace("basic"));
    r_.NotFound([](ResponseWriter& w, Request&) { w.Write("not-found"); });
    r_.MethodNotAllowed([](ResponseWriter& w, Request&) { w.Write("not-allowed"); });
    auto& api = r_.Group("/customer_api");
    api.Handle("/", Named("root"), {"GET"});
    api.Handle("/login", Named("login"), {"POST"});
    api.Handle("/oauth/{provider}", Named("oauth"));
    // Chained groups give the prefix "/customer_api/callbacks/osmp".
    auto& osmp = api.Group("/callbacks").Group("/osmp");
    osmp.Handle("/universal_qiwi/{PaymentSystemName}/", Named("uq-slash"), {"GET"});
    osmp.Handle("/universal_qiwi/{PaymentSystemName}", Named("uq"), {"GET"});
    osmp.Handle("/pscb", Named("pscb-first"), {"GET", "POST"});
    osmp.Handle("/pscb", Named("pscb-second"), {"GET"});
    auto& auth = api.Group("/auth");
    auth.Use(Trace("session"));
    auth.Use(Trace("audit"));
    auth.Handle("/profile", Named("get-profile"), {"GET"});
    auth.Handle("/profile", Named("put-profile"), {"PUT"});
    api.HandlePrefix("/notify_ts_chat", Named("notify"), {"GET"});
  }

  // Each call uses a fresh writer and a request without headers or body, so only the routing
  // outcome shows.
  ResponseWriter Serve(const std::string& method, const std::string& target) {
    ResponseWriter w;
    Request req(method, target, {}, "", "127.0.0.1:1");
    trace_.clear();
    r_.Serve(w, req);
    return w;
  }

  Router r_;
  std::string trace_;
};

// The trailing slash is significant and never redirected, HEAD is not treated as GET, a route with
// no methods accepts any, and of two routes for the same path and method the first wins, though a
// route on that path with another method is still found. A known path with the wrong method
// reaches the not-allowed handler; an unknown path reaches not-found.
TEST_F(RouterTest, RoutesByExactPathAndMethod) {
  struct Case {
    const char* method;
    const char* target;
    const char* want;
  } cases[] = {
      {"GET", "/customer_api/", "root"},
      {"GET", "/customer_api", "not-found"},          // no trailing-slash redirect
      {"HEAD", "/customer_api/", "not-allowed"},      // HEAD is not GET
      {"OPTIONS", "/customer_api/login", "not-allowed"},
      {"POST", "/customer_api/login", "login"},
      {"DELETE", "/customer_api/oauth/google", "oauth provider=google"},  // no methods: any
      {"GET", "/customer_api/oauth/", "not-found"},   // a variable needs a non-empty segment
      {"GET", "/customer_api/oauth/a/b", "not-found"},
      {"GET", "/customer_api/callbacks/osmp/universal_qiwi/Kiosk/", "uq-slash PaymentSystemName=Kiosk"},
      {"GET", "/customer_api/callbacks/osmp/universal_qiwi/Kiosk", "uq PaymentSystemName=Kiosk"},
      {"GET", "/customer_api/callbacks/osmp/pscb", "pscb-first"},    // first route wins
      {"POST", "/customer_api/callbacks/osmp/pscb", "pscb-first"},
      {"PUT", "/customer_api/auth/profile", "put-profile"},          // same path, other route
      {"DELETE", "/customer_api/auth/profile", "not-allowed"},
      {"GET", "/customer_api/auth/nothing", "not-found"},
      {"GET", "/customer_api/notify_ts_chat", "notify"},
      {"GET", "/customer_api/notify_ts_chat/room/7", "notify"},
      {"POST", "/customer_api/notify_ts_chat/x", "not-allowed"},
      {"GET", "/elsewhere", "not-found"},
  };
  for (const auto& c : cases) EXPECT_EQ(Serve(c.method, c.target).Body(), c.want) << c.method << " " << c.target;
}

// Outer middleware wraps inner, so basic runs before session, which runs before audit; a route
// outside auth passes only through basic.
TEST_F(RouterTest, GroupMiddlewareRunsInsideItsParents) {
  EXPECT_EQ(Serve("GET", "/customer_api/auth/profile").Body(), "get-profile");
  EXPECT_EQ(trace_, "basic>session>audit>");
  Serve("POST", "/customer_api/login");
  EXPECT_EQ(trace_, "basic>");
}

// The not-found and not-allowed handlers run without any middleware, so the trace stays empty.
TEST_F(RouterTest, UnmatchedRequestsSkipMiddleware) {
  Serve("GET", "/customer_api/auth/nothing");
  EXPECT_EQ(trace_, "");
  Serve("DELETE", "/customer_api/auth/profile");
  EXPECT_EQ(trace_, "");
}

// A path that cleaning would change gets a 301 to the cleaned path with the raw query appended;
// cleaning works on the escaped path, so "%3F" stays a plain segment character. No handler or
// middleware runs and the body is empty.
TEST_F(RouterTest, UncleanPathsAreRedirectedWithoutRunningAnything) {
  struct Case {
    const char* target;
    const char* location;
  } cases[] = {
      {"/customer_api//login", "/customer_api/login"},
      {"/customer_api/./auth/../login?a=1&b=%20", "/customer_api/login?a=1&b=%20"},
      {"/customer_api/callbacks/osmp/universal_qiwi//K/", "/customer_api/callbacks/osmp/universal_qiwi/K/"},
      {"/../customer_api/", "/customer_api/"},
      {"/customer_api/a%3Fb/..//x", "/customer_api/x"},
      {"//a%3Fb", "/a%3Fb"},
  };
  for (const auto& c : cases) {
    ResponseWriter w = Serve("GET", c.target);
    EXPECT_EQ(w.Status(), 301) << c.target;
    EXPECT_EQ(w.FinalHeaders().Get("Location"), c.location) << c.target;
    EXPECT_EQ(w.Body(), "") << c.target;
    EXPECT_EQ(trace_, "") << c.target;
  }
}

// Empty or relative input gets a leading slash, repeated slashes and "." collapse, ".." cannot
// climb above the root, and a trailing slash is kept unless the last element is "." or "..", as in
// "/a/b/.." giving "/a".
TEST(CleanPath, BehavesLikePathCleanKeepingTrailingSlash) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "/"}, {"/", "/"}, {"//", "/"}, {"/a/b/", "/a/b/"}, {"/a/./b", "/a/b"},
      {"/a/../../b", "/b"}, {"/a/b/..", "/a"}, {"/a/b/../", "/a/"}, {"a/b", "/a/b"}, {"/a/.", "/a"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

// A partner's route counts once however it is spelt; other partners and other routes apart.
TEST(PartnerProtocol, OneShareForEachRouteAndPartnerName) {
  const std::string osmp = "/customer_api/callbacks/osmp/";
  // The share field is compared when it is set and the key otherwise; a missing result fails the
  // test and maps to an empty string.
  auto share = [](const std::string& path) {
    const auto key = PartnerProtocol(Request("GET", path + "?command=pay", {}, "", "127.0.0.1:1"));
    EXPECT_TRUE(key);
    return key ? (key->share.empty() ? key->key : key->share) : std::string();
  };
  // Slash and no-slash spellings of one universal route share; another shop name, another
  // universal protocol or another fixed partner does not.
  struct Case {
    std::string a, b;
    bool same;
  } cases[] = {
      {osmp + "universal_qiwi/shopA", osmp + "universal_qiwi/shopA/", true},
      {osmp + "universal_uzpaynet/shopA", osmp + "universal_uzpaynet/shopA/", true},
      {osmp + "universal_qiwi/shopA", osmp + "universal_qiwi/shopB", false},
      {osmp + "universal_qiwi/shopA", osmp + "universal_uzpaynet/shopA", false},
      {osmp + "qiwi", osmp + "kaspibank", false},
  };
  for (const auto& c : cases) EXPECT_EQ(share(c.a) == share(c.b), c.same) << c.a << " / " << c.b;
}

// Without its own NotFound or MethodNotAllowed handler the router answers 404 for an unknown path
// and 405 for a known path with a wrong method.
TEST(Router, DefaultsWithoutOwnHandlers) {
  Router r;
  r.Handle("/only", [](ResponseWriter& w, Request&) { w.Write("ok"); }, {"GET"});
  ResponseWriter missing, wrong;
  Request a("GET", "/other", {}, "", ""), b("POST", "/only", {}, "", "");
  r.Serve(missing, a);
  r.Serve(wrong, b);
  EXPECT_EQ(missing.Status(), 404);
  EXPECT_EQ(wrong.Status(), 405);
}

}  // namespace
}  // namespace web
