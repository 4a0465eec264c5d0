// The support chat's table.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "support/db_fixture.h"

namespace {

using testsupport::DbTest;

// Fixture with no helpers; each test inserts its rows through tdb().
class ChatTableTest : public DbTest {};

// What a listed message shows, in one comparable line.
std::vector<std::string> Lines(const std::vector<domain::ChatMessage>& msgs) {
  // Joins id, text, timestamp, sender and which query the row came from, e.g. "3|to
  // all|200|staff|system", so whole lists compare in one assertion.
  std::vector<std::string> out;
  for (const auto& m : msgs)
    out.push_back(std::to_string(m.ID) + "|" + m.Message + "|" + std::to_string(m.LastUpdate) + "|" +
                  (m.IsAdminOrigin ? "staff" : "customer") + "|" + (m.IsSystem ? "system" : "own"));
  return out;
}

TEST_F(ChatTableTest, CustomerMessageIsStoredAsPrivateWhateverTheColumnDefaults) {
  // A billing database whose defaults would make a customer's text an announcement from staff.
  tdb().Exec("ALTER TABLE tech_support_chat ALTER group_id SET DEFAULT 0, ALTER is_admin_origin SET DEFAULT 1");
  // before and after bracket the call, so the stored last_update can be checked against the wall
  // clock to the second.
  const int64_t before = static_cast<int64_t>(std::time(nullptr));
  const bool stored = db().SetNewMsg("Hello <support> & 'quotes'", 42);
  const int64_t after = static_cast<int64_t>(std::time(nullptr));
  // The defaults are put back before the asserts, so a failing check cannot leak them into other
  // tests.
  tdb().Exec("ALTER TABLE tech_support_chat ALTER group_id SET DEFAULT -1, ALTER is_admin_origin SET DEFAULT 0");
  ASSERT_TRUE(stored);

  auto rows = tdb().Query("SELECT message, client_id, group_id, is_admin_origin, last_update FROM tech_support_chat");
  ASSERT_EQ(rows.size(), 1u);
  // The text with angle brackets, ampersand and quotes is expected back byte for byte, with no
  // escaping.
  EXPECT_EQ(*rows[0][0], "Hello <support> & 'quotes'");
  EXPECT_EQ(*rows[0][1], "42");
  EXPECT_EQ(*rows[0][2], "-1");
  EXPECT_EQ(*rows[0][3], "0");
  const int64_t stamp = std::stoll(*rows[0][4]);
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);

  // Seen by its customer only, never as an announcement of group 0.
  auto own = db().GetMsgsByUID(42, {0}, 100);
  ASSERT_TRUE(own.has_value()) << own.error().message;
  ASSERT_EQ(own->size(), 1u);
  EXPECT_FALSE((*own)[0].IsSystem);
  // Customer 7 asks for group 0 as well and still gets nothing.
  auto other = db().GetMsgsByUID(7, {0}, 100);
  ASSERT_TRUE(other.has_value());
  EXPECT_TRUE(other->empty());
}

TEST_F(ChatTableTest, ListingMergesOwnConversationAndGroupAnnouncementsByTime) {
  // Customer 5's own rows have group -1, and group rows have client 0. Row 6 belongs to another
  // customer, and row 7 is customer 5's but names group 7.
  tdb().Exec("INSERT INTO tech_support_chat (id, message, last_update, client_id, group_id, is_admin_origin) VALUES "
             "(1, 'mine', 100, 5, -1, 0), "
             "(2, 'reply', 300, 5, -1, 1), "
             "(3, 'to all', 200, 0, 0, 1), "
             "(4, 'to group 7', 400, 0, 7, 1), "
             "(5, 'to group 8', 150, 0, 8, 1), "
             "(6, 'other customer', 50, 6, -1, 0), "
             "(7, 'own row sent to group 7', 500, 5, 7, 1)");
  // Asking for groups 7 and 0 leaves out group 8, and the two kinds are merged by last_update
  // ascending.
  auto msgs = db().GetMsgsByUID(5, {7, 0}, 100);
  ASSERT_TRUE(msgs.has_value()) << msgs.error().message;
  EXPECT_EQ(Lines(*msgs), (std::vector<std::string>{
                              "1|mine|100|customer|own",
                              "3|to all|200|staff|system",
                              "2|reply|300|staff|own",
                              "4|to group 7|400|staff|system",
                              // a row of the customer's own that names one of the groups shows twice
                              "7|own row sent to group 7|500|staff|own",
                              "7|own row sent to group 7|500|staff|system",
                          }));

  // No groups: the second query is not sent and only the own conversation comes back.
  auto ownOnly = db().GetMsgsByUID(5, {}, 100);
  ASSERT_TRUE(ownOnly.has_value());
  EXPECT_EQ(ownOnly->size(), 3u);

  // A customer with no rows of its own still gets the group 0 announcement.
  auto none = db().GetMsgsByUID(99, {0}, 100);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(Lines(*none), std::vector<std::string>{"3|to all|200|staff|system"});

  // A limit keeps the most recent messages of both kinds together, still oldest first.
  struct Case {
    size_t limit;
    std::vector<std::string> lines;
  };
  // With limit 4 the two oldest of the six lines, rows 1 and 3, are dropped. With 2 only the two
  // copies of row 7 remain, and 0 gives an empty list and success.
  for (const Case& c : {Case{4,
                             {"2|reply|300|staff|own", "4|to group 7|400|staff|system",
                              "7|own row sent to group 7|500|staff|own", "7|own row sent to group 7|500|staff|system"}},
                        Case{2, {"7|own row sent to group 7|500|staff|own", "7|own row sent to group 7|500|staff|system"}},
                        Case{0, {}}}) {
    auto latest = db().GetMsgsByUID(5, {7, 0}, c.limit);
    ASSERT_TRUE(latest.has_value()) << latest.error().message;
    EXPECT_EQ(Lines(*latest), c.lines) << c.limit;
  }
}

TEST_F(ChatTableTest, MessageByIdCarriesGroupAndCustomer) {
  tdb().Exec("INSERT INTO tech_support_chat (id, message, last_update, client_id, group_id, is_admin_origin) VALUES "
             "(10, 'reply for 5', 1, 5, -1, 1), (11, 'news', 2, 0, 3, 1)");
  // Unlike the listing, the read by id carries the group and client ids.
  auto reply = db().GetNewMsgBySid(10);
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  EXPECT_EQ(reply->Message, "reply for 5");
  EXPECT_EQ(reply->GroupID, -1);
  EXPECT_EQ(reply->ClientID, 5);
  auto news = db().GetNewMsgBySid(11);
  ASSERT_TRUE(news.has_value());
  EXPECT_EQ(news->GroupID, 3);

  // A staff announcement that names no customer is still delivered.
  tdb().Exec("INSERT INTO tech_support_chat (id, message, last_update, client_id, group_id, is_admin_origin) VALUES "
             "(13, 'to everybody', 3, NULL, 0, 1)");
  auto announcement = db().GetNewMsgBySid(13);
  ASSERT_TRUE(announcement.has_value()) << announcement.error().message;
  EXPECT_EQ(announcement->Message, "to everybody");
  EXPECT_EQ(announcement->GroupID, 0);
  // The NULL client_id is expected to read as 0 instead of failing the read.
  EXPECT_EQ(announcement->ClientID, 0);

  auto missing = db().GetNewMsgBySid(12);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().IsNoRows());
  // A missing id gives the no-rows error with exactly this text.
  EXPECT_EQ(missing.error().message, "sql: no rows in result set");
}

}  // namespace
