#pragma once
// A support-chat message as the customer sees it.
#include <cstdint>
#include <string>

namespace common::json {
class Writer;
}

namespace domain {

struct ChatMessage {
  int64_t ID = 0;
  std::string Message;
  int64_t LastUpdate = 0;  // Unix seconds
  bool IsAdminOrigin = false;
  bool IsSystem = false;  // a group or all-customer announcement, not the own conversation
};

void WriteJson(common::json::Writer& w, const ChatMessage& m);

}  // namespace domain
