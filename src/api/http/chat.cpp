#include "api/http/chat.h"

#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "api/http/http.h"
#include "api/websocket/chat.h"
#include "common/common.h"
#include "web/request_helpers.h"
#include "common/json.h"
#include "common/log.h"
#include "common/numbers.h"
#include "domain/chat.h"

namespace http {

namespace {

// Histories in the making per customer (BoundKey), and whether the refusal of its episode is logged.
struct Making {
  int running = 0;
  bool refused = false;
};
std::mutex makingMu;
std::unordered_map<std::string, Making> making;

// Takes a place for one more history of `key`'s; false when it has its bound already.
bool StartHistory(const std::string& key, int64_t id) {
  std::lock_guard lock(makingMu);
  Making& m = making[key];
  if (m.running < chatHistoriesPerCustomer) {
    ++m.running;
    return true;
  }
  if (!std::exchange(m.refused, true))
    common::log::Warning("Chat histories of one customer beyond ", chatHistoriesPerCustomer,
                         " at once are refused, user_id: ", id);
  return false;
}
void EndHistory(const std::string& key) {
  std::lock_guard lock(makingMu);
  if (auto it = making.find(key); it != making.end() && --it->second.running <= 0) making.erase(it);
}

}  // namespace

void NotifyChat(web::ResponseWriter& w, web::Request& r) {
  w.Header().Set("Content-Type", "application/json");
  for (const char* name : {"MessageID", "clientID"}) {
    if (!r.QueryHas(name)) {
      const std::string text = std::string("fail to get query parameter ") + name;
      w.WriteHeader(400);
      w.Write(text);
      common::log::Info(text);
      return;
    }
  }
  const std::string client = r.QueryValue("clientID");
  if (auto id = common::ParseInt64(client); !id) {
    common::log::Error("clientID param is not a number", common::GoSyntaxText("Atoi", client, id.error()));
    return;
  }
  const std::string messageID = r.QueryValue("MessageID");
  auto msg = services.db->GetNewMsgBySid(common::ParseInt64(messageID).value_or(0));
  if (!msg) {
    common::log::Error("Fail to get msg id ", messageID, "from DB");
    return;
  }
  // A private reply goes to the customer the stored row names; the notice's own clientID
  // could otherwise pull someone else's reply onto another customer's socket.
  if (msg->GroupID == -1)
    websocket::SendMessageToClients(msg->ClientID, msg->Message);
  else
    websocket::SendByGroup(msg->Message, msg->GroupID);
  w.WriteHeader(200);
  w.Write("message with msg id " + messageID + "is sended");
}

void GetNewChatMsgs(web::ResponseWriter& w, web::Request& r) {
  w.Header().Set("Content-Type", "application/json");
  auto user = SessionUser(r);
  const std::string key = BoundKey(*user);
  if (!StartHistory(key, user->ID)) {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(503);
    w.Write("Too many chat histories at once\n");
    return;
  }
  struct Done {
    const std::string& key;
    ~Done() { EndHistory(key); }
  } done{key};
  std::vector<int64_t> groups = user->Groups;
  groups.push_back(0);
  auto msgs = services.db->GetMsgsByUID(user->ID, groups, chatHistoryLimit);
  if (!msgs) {
    common::SendBadRequest(w, msgs.error().message);
    return;
  }
  // Newest first, each message written on its own, until the next would take the answer past
  // its bound; then the list oldest first.
  std::vector<std::string> kept;
  size_t size = 3;  // "[", "]" and the line end
  for (auto m = msgs->rbegin(); m != msgs->rend(); ++m) {
    common::json::Writer one;
    domain::WriteJson(one, *m);
    m->Message = std::string();  // read once, not needed again
    std::string text = one.Finish();
    text.pop_back();
    const size_t more = text.size() + (kept.empty() ? 0 : 1);
    if (size + more > chatHistoryBytes) break;
    size += more;
    kept.push_back(std::move(text));
  }
  msgs->clear();
  std::string answer;
  answer.reserve(size);
  answer += '[';
  for (auto m = kept.rbegin(); m != kept.rend(); ++m) {
    if (m != kept.rbegin()) answer += ',';
    answer += *m;
    m->clear();
    m->shrink_to_fit();
  }
  answer += "]\n";
  w.Write(answer);
}

}  // namespace http
