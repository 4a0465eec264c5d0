#pragma once
// The support chat's sockets: one hub of every open chat connection, each connection's reads,
// writes and pings on the server's I/O threads, and the pushes of staff messages.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/idb.h"
#include "web/http.h"
#include "web/router.h"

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
// Open sockets of one session: enough for a customer's tabs and devices. Opening one more
// closes that session's oldest.
inline constexpr size_t maxSocketsPerSession = 8;
// Open chat sockets of one customer (http::BoundKey: each hotspot login of a customer apart),
// over all of its sessions: logins are free, so without it one customer could take every
// socket of the process. A handshake beyond it is answered 503.
inline constexpr size_t maxSocketsPerCustomer = 16;
// Open chat sockets of the process. A handshake beyond it is answered 503.
inline constexpr size_t maxChatSockets = 2000;
// Workers that may store customers' messages at once; a database that hangs then holds these,
// not every handler worker. Every open socket has at most one such step waiting, so the queue
// never refuses one.
inline constexpr web::WorkerLimit chatWorkers{.running = 16, .queued = maxChatSockets};
// Messages one customer (http::BoundKey) may store, over all of its sockets and sessions: `messageBurst` at
// once, then `messagesPerSecond`. Nobody types faster; a message beyond it is neither stored
// nor told to the core, and its socket gets `tooManyMessages` as a system message instead of
// the echo.
inline constexpr double messagesPerSecond = 2;
inline constexpr double messageBurst = 20;
inline constexpr std::string_view tooManyMessages = "Too many messages: this one was not sent. Please wait a few seconds.";
// The notices to the core that a customer wrote go out after the echo, on workers of their own,
// so that a slow core delays only them. A customer has at most one notice waiting (a later
// message joins it), so the queue holds customers, not messages, and one customer's pace holds
// nobody else's notice back. Notices of more than `coreNoticeQueue` customers waiting are
// dropped (a variable so that tests can shorten it).
inline constexpr size_t coreNoticeWorkers = 4;
extern std::atomic<size_t> coreNoticeQueue;

// Keeps the view and makes a fresh, empty hub holding at most `maxSockets` open sockets.
// Called once at start-up, before the API serves.
void Init(std::shared_ptr<db::IDBChat> db, size_t maxSockets = maxChatSockets);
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

// Tests only: while set, a socket's start fails right after its registration, as a step that
// ran out of a resource would.
extern std::atomic<bool> failStartForTest;

}  // namespace websocket
