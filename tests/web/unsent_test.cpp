#include "web/unsent.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/test_log.h"

namespace web::detail {
namespace {

// Answers held one after the other, the oldest first; then one answer more takes the process past
// its bound. The holder of the most loses its answers (a customer's hotspot logins count with it,
// an answer of nobody's is a holder alone); the readers who hold little keep theirs, however old.
TEST(UnsentAnswers, PastTheProcessBoundTheHolderOfTheMostIsShedNeverABystander) {
  struct Answer {
    std::string owner;
    size_t bytes;
  };
  struct Case {
    std::string name;
    std::vector<Answer> held;  // the last one takes the process past the bound
    size_t bound;
    std::set<size_t> shed;     // indexes into `held`
    std::string line;          // what the shedding line names
  };
  const std::vector<Case> cases = {
      {"a customer and its hotspot logins",
       {{"71", 10}, {"72", 20}, {"73", 15}, {"73/1", 15}, {"73/2", 15}, {"74", 1}},
       75, {2, 3, 4}, "owner: 73, 45 bytes, 3 connections closed: c2, c3, c4"},
      {"the newcomer's own customer", {{"71", 10}, {"72", 20}, {"72/5", 20}}, 45, {1, 2}, "owner: 72, 40 bytes"},
      {"answers of nobody's each alone", {{"", 10}, {"", 10}, {"", 10}, {"71", 11}, {"", 10}}, 50, {3}, "owner: 71"},
      {"one answer of nobody's larger than any owner", {{"71", 10}, {"", 30}, {"72", 10}, {"", 5}}, 50, {1},
       "owner: none, 30 bytes"},
      {"of two holding alike the later goes", {{"71", 10}, {"72", 20}, {"73", 20}, {"74", 1}}, 50, {2}, "owner: 73"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t logged = testsupport::ReadLog().size();
    UnsentAnswers ledger;
    std::set<size_t> shed;
    std::vector<UnsentAnswers::Claim> claims;
    for (size_t i = 0; i < c.held.size(); ++i)
      claims.push_back(ledger.Hold(c.held[i].owner, c.held[i].bytes, c.bound, [&shed, i] { shed.insert(i); },
                                   "c" + std::to_string(i)));
    EXPECT_EQ(shed, c.shed);
    size_t kept = 0;
    for (size_t i = 0; i < c.held.size(); ++i) kept += c.shed.contains(i) ? 0 : c.held[i].bytes;
    EXPECT_EQ(ledger.Total(), kept);
    EXPECT_LE(ledger.Total(), c.bound);
    const std::string log = testsupport::ReadLog().substr(logged);
    const std::string episode = "Answers not yet read hold more than " + std::to_string(c.bound) + " bytes in all";
    EXPECT_NE(log.find(episode), std::string::npos) << log;
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    claims.clear();
    EXPECT_EQ(ledger.Total(), 0u);
  }
}

// One shedding line per owner and episode; the episode ends once the process holds less than half
// its bound, and the next names the owner again.
TEST(UnsentAnswers, OneSheddingLinePerOwnerAndEpisode) {
  UnsentAnswers ledger;
  const auto lines = [&, from = testsupport::ReadLog().size()] {
    const std::string log = testsupport::ReadLog().substr(from);
    size_t n = 0;
    for (size_t at = 0; (at = log.find("owner: 72,", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  auto keep = ledger.Hold("71", 50, 100, {});
  for (int i = 0; i < 3; ++i) {
    auto a = ledger.Hold("72", 30, 100, {});
    auto b = ledger.Hold("72/1", 30, 100, {});  // past the bound: 72 goes, b with it; 50 are left
  }
  EXPECT_EQ(lines(), 1u);
  keep = {};
  auto again = ledger.Hold("72", 60, 100, {});
  auto past = ledger.Hold("71", 50, 100, {});
  EXPECT_EQ(lines(), 2u);
  EXPECT_EQ(ledger.Held("71"), 50u);
}

// The bound of one owner counts a customer's hotspot logins (keys "customer/link") with it: they
// are refused together, another customer is not, and a reader that leaves frees its part.
TEST(UnsentAnswers, HotspotLoginsCountWithinTheirCustomer) {
  UnsentAnswers ledger;
  auto first = ledger.Hold("7/1", 6, SIZE_MAX, {});
  auto second = ledger.Hold("7/2", 6, SIZE_MAX, {});
  EXPECT_EQ(ledger.Held("7"), 12u);
  EXPECT_EQ(ledger.Held("7/9"), 12u);
  EXPECT_FALSE(ledger.MayAnswer("7/3", 12));
  EXPECT_FALSE(ledger.MayAnswer("7", 12));
  EXPECT_TRUE(ledger.MayAnswer("8", 12));
  EXPECT_TRUE(ledger.MayAnswer("70", 12));
  EXPECT_TRUE(ledger.MayAnswer("", 12));
  first = {};
  EXPECT_TRUE(ledger.MayAnswer("7/3", 12));
  EXPECT_EQ(ledger.Held("7"), 6u);
}

}  // namespace
}  // namespace web::detail
