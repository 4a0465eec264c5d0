#pragma once
// The support chat's HTTP side: the staff side's notice of a stored message and the history.
#include <cstddef>

#include "web/http.h"

namespace http {

// Messages the history answers at most: the most recent ones. A customer's own are at most 4096
// bytes each, so the answer stays within tens of MB however long the conversation has grown.
inline constexpr size_t chatHistoryLimit = 1000;
// Bytes of the history answer at most: the most recent messages whose written form fits, so that
// a thousand long messages of bytes the answer escapes (a `<` is written as six) make no answer
// of tens of MB that a slow reader could keep the server holding.
inline constexpr size_t chatHistoryBytes = 2u << 20;
// Histories of one customer in the making at once (all sessions together): each costs several
// times its bound while it is made (the rows read, the answer written), so that many requests of
// one customer must not multiply it by the gated workers. Beyond it: 503 at once.
inline constexpr int chatHistoriesPerCustomer = 2;

// "/notify_ts_chat" (no session): pushes a stored staff message to its addressees.
void NotifyChat(web::ResponseWriter& w, web::Request& r);
// "/chat_msgs": the customer's conversation and the announcements of the customer's groups.
void GetNewChatMsgs(web::ResponseWriter& w, web::Request& r);

}  // namespace http
