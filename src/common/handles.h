#pragma once
// The check every package's Init makes of the shared handles it is given.
#include <memory>
#include <string>
#include <string_view>

#include "common/log.h"

namespace common {

// Ends the process with a fatal line naming the package and the handle when `handle` is null: a
// package must never start serving with a handle it dereferences unset.
template <class T>
void RequireHandle(const std::shared_ptr<T>& handle, std::string_view package, std::string_view name) {
  if (!handle) FatalExit(1, std::string(package) + " Init: " + std::string(name) + " is not set");
}

}  // namespace common
