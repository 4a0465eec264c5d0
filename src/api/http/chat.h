#pragma once
// The support chat's HTTP side: the staff side's notice of a stored message and the history.
#include "web/http.h"

namespace http {

// "/notify_ts_chat" (no session): pushes a stored staff message to its addressees.
void NotifyChat(web::ResponseWriter& w, web::Request& r);
// "/chat_msgs": the customer's conversation and the announcements of the customer's groups.
void GetNewChatMsgs(web::ResponseWriter& w, web::Request& r);

}  // namespace http
