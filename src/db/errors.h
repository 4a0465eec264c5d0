#pragma once
// Errors of the data layer. A one-row lookup tells "no row" apart from a failure of the
// database: callers on payment paths must not read a failure as "not found".
#include <expected>
#include <string>
#include <utility>

namespace db {

enum class ErrorKind { NoRows, Failure };

// The client's text for a lookup that found no row.
inline constexpr const char* kNoRowsText = "sql: no rows in result set";

struct Error {
  ErrorKind kind = ErrorKind::Failure;
  std::string message;

  bool IsNoRows() const { return kind == ErrorKind::NoRows; }
  const std::string& what() const { return message; }
};

inline Error NoRows(std::string message = kNoRowsText) { return {ErrorKind::NoRows, std::move(message)}; }
inline Error Failure(std::string message) { return {ErrorKind::Failure, std::move(message)}; }

template <class T>
using Result = std::expected<T, Error>;

}  // namespace db
