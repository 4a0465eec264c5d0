#pragma once
// A database value that may be NULL; written in JSON as {"Int64":5,"Valid":true} and the like.
#include <utility>

namespace common {

template <class T>
struct Nullable {
  T value{};
  bool valid = false;

  Nullable() = default;
  Nullable(T v) : value(std::move(v)), valid(true) {}  // NOLINT: a value is a valid one
  bool operator==(const Nullable&) const = default;
};

}  // namespace common
