#pragma once
// Errors of the data layer. A one-row lookup tells "no row" apart from a failure of the
// database: callers on payment paths must not read a failure as "not found".
#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "common/log.h"

namespace db {

// Unanswered: a write was sent and its answer lost (read time-out, dropped connection); the
// server may have carried it out.
// SharedTransaction: a lookup of the one order of a transaction found more than one; which of
// them is the payment is for a person to settle, so none is handed out.
enum class ErrorKind { NoRows, Failure, Unanswered, SharedTransaction };

// The client's text for a lookup that found no row.
inline constexpr const char* kNoRowsText = "sql: no rows in result set";

struct Error {
  ErrorKind kind = ErrorKind::Failure;
  std::string message;
  // Unanswered: the lost statement was ended on the server afterwards and is gone from it, so a
  // second look at the rows tells what it did; false: it may still change them.
  bool ended = false;
  // Unanswered and ended, where the write looked at its rows on the ending session: the id of the
  // row it stored, 0 when it stored none.
  int64_t storedAs = 0;
  // Unanswered and ended, for a compare-and-set move whose row was looked at on the ending
  // session: true when the row stands as the move leaves it, false when it still stands as the
  // move found it (a row in neither standing is not `ended`: notEnded says where it stands).
  bool moved = false;
  // Unanswered and not ended (or its rows not looked at): why.
  std::string notEnded;
  // SharedTransaction: the orders that hold the transaction, lowest id first.
  std::vector<int64_t> orders;

  bool IsNoRows() const { return kind == ErrorKind::NoRows; }
  bool IsUnanswered() const { return kind == ErrorKind::Unanswered; }
  bool IsSharedTransaction() const { return kind == ErrorKind::SharedTransaction; }
  const std::string& what() const { return message; }
};

inline Error Made(ErrorKind kind, std::string message) {
  Error e;
  e.kind = kind;
  e.message = std::move(message);
  return e;
}
inline Error NoRows(std::string message = kNoRowsText) { return Made(ErrorKind::NoRows, std::move(message)); }
inline Error Failure(std::string message) { return Made(ErrorKind::Failure, std::move(message)); }
inline Error Unanswered(std::string message) { return Made(ErrorKind::Unanswered, std::move(message)); }
// Its text names every order and asks for settlement, so that any caller that logs the error
// logs what a person needs: "2 orders hold transaction id \"T\" of \"NAME\" (order ids: 7, 9), none acted
// on, settle by hand".
inline Error SharedTransaction(const std::string& transactionID, const std::string& name, std::vector<int64_t> orders) {
  std::string text = std::to_string(orders.size()) + " orders hold transaction id " +
                     common::log::Quoted(transactionID) + " of " + common::log::Quoted(name) + " (order ids: ";
  for (size_t i = 0; i < orders.size(); ++i) text += (i ? ", " : "") + std::to_string(orders[i]);
  text += "), none acted on, settle by hand";
  Error e = Made(ErrorKind::SharedTransaction, std::move(text));
  e.orders = std::move(orders);
  return e;
}

template <class T>
using Result = std::expected<T, Error>;

// What a write of an order's standing did, as far as anyone can know: every caller reads an order
// write's result through Wrote(), so that a lost answer is never taken for a write that did not
// run, nor for one that did.
enum class OrderWrite {
  Done,     // it ran (a lost answer's write ended on the server and the order seen as it leaves it)
  Moved,    // the order was not in the standing it was written from: it ran and changed nothing
  NotDone,  // it certainly did not run (refused, or ended on the server with the order as found)
  Unknown,  // its answer was lost and it could not be ended and looked at: it may have run
};
inline OrderWrite Wrote(const Result<void>& r) {
  if (r) return OrderWrite::Done;
  const Error& e = r.error();
  if (e.IsNoRows()) return OrderWrite::Moved;
  if (!e.IsUnanswered()) return OrderWrite::NotDone;
  if (!e.ended) return OrderWrite::Unknown;
  return e.moved ? OrderWrite::Done : OrderWrite::NotDone;
}

}  // namespace db
