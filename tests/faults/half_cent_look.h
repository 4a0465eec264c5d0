#pragma once
// The README's look at the core's rows of a part of a cent that the first version naming its
// calls (8a75702) settled as not in the core, run as printed, and its rows settled one by one as
// its `settle` column says: the README's own UPDATEs, the bank's statement where the columns
// cannot tell the orders apart, and a take-back as the billing's staff would book it.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/money.h"
#include "support/db_fixture.h"

namespace faults {

inline std::filesystem::path ReadmePath() {
  const char* schema = std::getenv("PORTAL_TEST_SCHEMA");
  return std::filesystem::path(schema ? schema : "").parent_path().parent_path().parent_path() / "README.md";
}

// A statement the README prints as a block of its own (an empty line before it, one after it)
// whose first line is `first`, without the block's indentation.
inline std::string ReadmeSqlBlock(const std::string& first) {
  std::ifstream in(ReadmePath());
  std::string block, previous;
  size_t indent = 0;
  for (std::string line; std::getline(in, line); previous = line) {
    if (block.empty()) {
      const size_t at = line.find_first_not_of(' ');
      if (!previous.empty() || at == std::string::npos || line.substr(at) != first) continue;
      indent = at;
    } else if (line.empty()) {
      break;
    }
    block += line.substr(std::min(indent, line.size())) + "\n";
  }
  return block;
}

// `text` with each example value of the README put in its place; every one must be there.
inline std::string FilledIn(std::string text, const std::vector<std::pair<std::string, std::string>>& values) {
  for (const auto& [example, value] : values) {
    const size_t at = text.find(example);
    EXPECT_NE(at, std::string::npos) << "no " << example << " in\n" << text;
    if (at != std::string::npos) text.replace(at, example.size(), value);
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == ';')) text.pop_back();
  return text;
}

inline constexpr const char* kHalfCentLookLine = "-- the rows of a part of a cent that 8a75702 settled as not in the core";
inline constexpr const char* kNamedAsInTheCoreLine = "-- a waiting order named as in the core";

// The ids of a GROUP_CONCAT column.
inline std::vector<std::string> IdList(const std::optional<std::string>& text) {
  std::vector<std::string> out;
  std::stringstream in(text.value_or(""));
  for (std::string id; std::getline(in, id, ',');) out.push_back(id);
  return out;
}

class HalfCentLook {
 public:
  // One row, by the README's columns.
  struct Row {
    std::string id, account, date, amount, method;
    std::optional<std::string> order, state, mark, waiting, again, booking;
    std::string settle;
    std::string Text() const {
      return fmt::format("row {} of {} at {}: {} method {}, order {} waiting {} again {} booking {}: {}", id, account,
                         date, amount, method, order.value_or("-"), waiting.value_or("-"), again.value_or("-"),
                         booking.value_or("-"), settle);
    }
  };
  // The orders the bank (or partner) paid, as its statement lists them: in the order it paid them.
  using Statement = std::vector<std::string>;

  // `fees` in place of the README's example fee table; `from` and `to` that version's first start
  // and this upgrade's stop.
  HalfCentLook(testsupport::TestDatabase& db, const std::string& fees, int64_t from, int64_t to) : db_(db) {
    const std::string look = ReadmeSqlBlock(kHalfCentLookLine);
    naming_ = ReadmeSqlBlock(kNamedAsInTheCoreLine);
    EXPECT_FALSE(look.empty()) << "no look for the first naming version's rows in the README";
    EXPECT_FALSE(naming_.empty()) << "no UPDATE naming a waiting order in the README";
    look_ = FilledIn(look, {{"SELECT 8 AS type, 2.5 AS fee", fees},
                            {"1765700000", std::to_string(from)},
                            {"1765790000", std::to_string(to)}});
  }

  std::vector<Row> Read() {
    std::vector<Row> out;
    for (const auto& r : db_.Query(look_)) {
      if (r.size() != 12) {
        ADD_FAILURE() << "the look has " << r.size() << " columns";
        return out;
      }
      out.push_back({r[0].value_or(""), r[1].value_or(""), r[2].value_or(""), r[3].value_or(""), r[4].value_or(""),
                     r[5], r[6], r[7], r[8], r[9], r[10], r[11].value_or("")});
    }
    return out;
  }

  // Every row settled as its `settle` says, the look read again after each. `awaitOrder` returns
  // once the portal's booking of that order is over (the settlement query no longer lists it).
  void SettleAll(const Statement& paid, const std::function<void(const std::string&)>& awaitOrder) {
    std::set<std::string> done;
    for (int pass = 0; pass < 64; ++pass) {
      const auto rows = Read();
      auto next = std::find_if(rows.begin(), rows.end(), [&](const Row& r) { return !done.contains(r.id); });
      if (next == rows.end()) return;
      const Row& r = *next;
      SCOPED_TRACE(r.Text());
      if (r.settle == "wait") {
        const auto busy = IdList(r.booking);
        if (busy.empty()) ADD_FAILURE() << "wait without an order being booked";
        for (const std::string& id : busy) awaitOrder(id);
        continue;
      }
      done.insert(r.id);
      if (r.settle == "stands") {
        const bool reversal = std::stod(r.amount) < 0;
        Changes(fmt::format("UPDATE payment_orders SET state = {}, extended_id = '' WHERE id = {} AND state = {} "
                            "AND extended_id = '{}'",
                            reversal ? 3 : 1, r.order.value_or("0"), r.state.value_or("-1"), r.mark.value_or("")),
                *r.order, reversal ? "3" : "1");
      } else if (r.settle == "name it") {
        const auto waiting = IdList(r.waiting);
        ASSERT_EQ(waiting.size(), 1u);
        Name(r, waiting[0]);
      } else if (r.settle == "take back") {
        const auto again = IdList(r.again);
        ASSERT_EQ(again.size(), 1u);
        TakeBack(r, again[0]);
      } else if (r.settle == "statement") {
        // The bank's word on each candidate: the first waiting one it paid made the row; else
        // the one booked again that it paid.
        const auto waiting = IdList(r.waiting), again = IdList(r.again);
        auto paidOf = [&](const std::vector<std::string>& ids) {
          std::vector<std::string> out;
          for (const std::string& p : paid)
            if (std::find(ids.begin(), ids.end(), p) != ids.end()) out.push_back(p);
          return out;
        };
        if (const auto w = paidOf(waiting); !w.empty()) {
          Name(r, w[0]);
        } else if (const auto a = paidOf(again); a.size() == 1) {
          TakeBack(r, a[0]);
        } else {
          ADD_FAILURE() << "the statement names no one order of the row";
        }
      } else {
        ADD_FAILURE() << "no rule for " << r.settle;
      }
    }
    ADD_FAILURE() << "the look still lists rows after 64 reads";
  }

 private:
  // Runs `update` and checks it took the order to `state`.
  void Changes(const std::string& update, const std::string& order, const std::string& state) {
    db_.Exec(update);
    EXPECT_EQ(db_.Scalar("SELECT state FROM payment_orders WHERE id = " + order), state) << update;
  }

  // The README's UPDATE with the row's values, its amount as the column keeps it.
  void Name(const Row& r, const std::string& order) {
    const int64_t h = common::money::ToHundredthsRounded(std::stod(r.amount));
    Changes(FilledIn(naming_, {{"booking_amount = 78.98", fmt::format("booking_amount = {}.{:02}", h / 100, h % 100)},
                               {"booking_method = 14", "booking_method = " + r.method},
                               {"booking_date = 1765786807", "booking_date = " + r.date},
                               {"id = 1234", "id = " + order}}),
            order, "1");
    EXPECT_EQ(db_.Scalar("SELECT COUNT(*) FROM payment_orders WHERE id = " + order + " AND booking_date = " + r.date),
              "1");
  }

  // The billing's staff take back the later call the order names now (book back its reversal).
  void TakeBack(const Row& r, const std::string& order) {
    const bool reversal = std::stod(r.amount) < 0;
    db_.Exec(fmt::format("INSERT INTO payment_transactions (account_id, actual_date, payment_incurrency, method) "
                         "SELECT personal_account_id, UNIX_TIMESTAMP(), {}, 3 FROM payment_orders WHERE id = {}",
                         reversal ? "-reversal_amount" : "-booking_amount", order));
  }

  testsupport::TestDatabase& db_;
  std::string look_, naming_;
};

}  // namespace faults
