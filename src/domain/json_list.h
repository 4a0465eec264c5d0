#pragma once
// Lists of records on the wire. A list the database layer returned empty is written as null
// unless the answer says [] (the wire rule of the customer API).
#include <vector>

#include "common/json.h"

namespace domain {

enum class EmptyList { Null, Array };

template <class T>
void WriteJsonList(common::json::Writer& w, const std::vector<T>& list,
                   EmptyList empty = EmptyList::Null) {
  if (list.empty() && empty == EmptyList::Null) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const T& item : list) WriteJson(w, item);
  w.EndArray();
}

}  // namespace domain
