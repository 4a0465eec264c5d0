#pragma once
// The support chat's sockets: one hub of every open chat connection, a reader and a writer
// thread per connection, and the pushes of staff messages.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "db/idb.h"
#include "web/http.h"

namespace websocket {

struct Services {
  std::shared_ptr<db::IDBChat> db;
};
extern Services services;

// Deadline of every write, read deadline renewed by each pong, and the ping interval. Kept as
// variables so that tests can shorten them before a socket opens.
extern std::atomic<std::chrono::milliseconds> writeWait;
extern std::atomic<std::chrono::milliseconds> pongWait;
extern std::atomic<std::chrono::milliseconds> pingPeriod;
inline constexpr size_t maxMessageSize = 4096;
// Objects a connection may have waiting; one more closes that connection.
inline constexpr size_t sendQueueSize = 256;
// Open sockets of one session: enough for a customer's tabs and devices, while every socket
// costs two threads. Opening one more closes that session's oldest.
inline constexpr size_t maxSocketsPerSession = 8;

// Keeps the view and makes a fresh, empty hub. Called once at start-up, before the API serves.
void Init(std::shared_ptr<db::IDBChat> db);
bool IsReady();

// "/chat": the customer's socket, behind the session gate.
void OpenChatWebSocket(web::ResponseWriter& w, web::Request& r);

// A staff reply to every open connection of one customer.
void SendMessageToClients(int64_t clientID, const std::string& text);
// An announcement to every open connection (group 0) or to the connections of one group.
void SendByGroup(const std::string& text, int64_t groupID);

// Open connections in the hub.
size_t ConnectionCount();

// Closes the sockets opened with any of these session ids (sessions that have ended).
void CloseSessionSockets(const std::vector<std::string>& sids);

}  // namespace websocket
