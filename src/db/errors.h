#pragma once
// Errors of the data layer. A one-row lookup tells "no row" apart from a failure of the
// database: callers on payment paths must not read a failure as "not found".
#include <expected>
#include <string>
#include <utility>

namespace db {

// Unanswered: a write was sent and its answer lost (read time-out, dropped connection); the
// server may have carried it out.
enum class ErrorKind { NoRows, Failure, Unanswered };

// The client's text for a lookup that found no row.
inline constexpr const char* kNoRowsText = "sql: no rows in result set";

struct Error {
  ErrorKind kind = ErrorKind::Failure;
  std::string message;

  bool IsNoRows() const { return kind == ErrorKind::NoRows; }
  bool IsUnanswered() const { return kind == ErrorKind::Unanswered; }
  const std::string& what() const { return message; }
};

inline Error NoRows(std::string message = kNoRowsText) { return {ErrorKind::NoRows, std::move(message)}; }
inline Error Failure(std::string message) { return {ErrorKind::Failure, std::move(message)}; }
inline Error Unanswered(std::string message) { return {ErrorKind::Unanswered, std::move(message)}; }

template <class T>
using Result = std::expected<T, Error>;

}  // namespace db
