/*
 * Writes one chat message as a flat JSON object: the two flags as JSON booleans and last_update as
 * an integer.
 */
#include "domain/chat.h"

#include "common/json.h"

namespace domain {

void WriteJson(common::json::Writer& w, const ChatMessage& m) {
  w.BeginObject();
  w.Key("id").Int(m.ID);
  w.Key("message").String(m.Message);
  w.Key("last_update").Int(m.LastUpdate);
  w.Key("is_admin_origin").Bool(m.IsAdminOrigin);
  w.Key("is_system").Bool(m.IsSystem);
  w.EndObject();
}

}  // namespace domain
