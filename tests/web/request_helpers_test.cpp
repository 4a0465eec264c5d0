#include "web/request_helpers.h"

#include <gtest/gtest.h>

#include "web/http.h"

namespace {

web::Request MakeRequest(std::vector<std::pair<std::string, std::string>> headers,
                         std::string remote = "192.0.2.7:51234") {
  web::Headers h;
  for (auto& [k, v] : headers) h.Add(k, v);
  return web::Request("GET", "/customer_api/x", std::move(h), "", std::move(remote));
}

}  // namespace

TEST(GetIPAdress, RealIpWinsOverForwardedFor) {
  auto r = MakeRequest({{"X-Forwarded-For", "10.0.0.1, 10.0.0.2"}, {"X-Real-Ip", "203.0.113.9"}});
  EXPECT_EQ(common::GetIPAdress(r), "203.0.113.9");
}

TEST(GetIPAdress, ForwardedForWholeList) {
  auto r = MakeRequest({{"X-Forwarded-For", "10.0.0.1, 10.0.0.2"}});
  EXPECT_EQ(common::GetIPAdress(r), "10.0.0.1, 10.0.0.2");
}

TEST(GetIPAdress, RemoteAddrWithPort) {
  EXPECT_EQ(common::GetIPAdress(MakeRequest({})), "192.0.2.7:51234");
  EXPECT_EQ(common::GetIPAdress(MakeRequest({}, "[::1]:8080")), "[::1]:8080");
}

TEST(GetIPAdress, EmptyHeaderCountsAsAbsent) {
  EXPECT_EQ(common::GetIPAdress(MakeRequest({{"X-Real-Ip", ""}, {"X-Forwarded-For", "10.1.1.1"}})), "10.1.1.1");
  EXPECT_EQ(common::GetIPAdress(MakeRequest({{"X-Real-Ip", ""}, {"X-Forwarded-For", ""}})), "192.0.2.7:51234");
}

TEST(GetIPAdress, CaseInsensitiveNamesFirstValue) {
  auto r = MakeRequest({{"x-real-ip", "1.1.1.1"}, {"X-REAL-IP", "2.2.2.2"}});
  EXPECT_EQ(common::GetIPAdress(r), "1.1.1.1");
}

TEST(SendBadRequest, StatusBodyNoHeader) {
  web::ResponseWriter w;
  common::SendBadRequest(w, "bad <input> & more");
  EXPECT_EQ(w.Status(), 400);
  EXPECT_EQ(w.Body(), "{\"error\":\"bad \\u003cinput\\u003e \\u0026 more\"}\n");
  EXPECT_TRUE(w.Header().empty());
}

TEST(SendBadRequest, KeepsHeaderSetBefore) {
  web::ResponseWriter w;
  w.Header().Set("Content-Type", "application/json");
  common::SendBadRequest(w, "<");
  EXPECT_EQ(w.Status(), 400);
  EXPECT_EQ(w.Body(), "{\"error\":\"\\u003c\"}\n");
  EXPECT_EQ(w.FinalHeaders().Get("Content-Type"), "application/json");
}

