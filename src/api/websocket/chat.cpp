#include "api/websocket/chat.h"

#include <algorithm>
#include <condition_variable>
#include <expected>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "api/http/http.h"
#include "common/common.h"
#include "web/request_helpers.h"
#include "common/handles.h"
#include "common/json.h"
#include "common/log.h"
#include "core/reads.h"
#include "web/websocket.h"

namespace websocket {

Services services;
std::atomic<bool> failStartForTest{false};
std::atomic<std::chrono::milliseconds> writeWait{std::chrono::seconds(10)};
std::atomic<std::chrono::milliseconds> pongWait{std::chrono::seconds(60)};
std::atomic<std::chrono::milliseconds> pingPeriod{std::chrono::seconds(54)};
std::atomic<size_t> coreNoticeQueue{1000};

namespace {

using Clock = std::chrono::steady_clock;
using Message = std::shared_ptr<const std::string>;

struct hubStruct;

// One open chat connection. Its reader and writer are chains of callbacks on the connection's
// I/O thread; only the send queue is shared with other threads.
struct clientWS : std::enable_shared_from_this<clientWS> {
  std::string sid;  // the session the gate accepted for the opening request
  int64_t clientID = 0;
  std::string boundKey;  // http::BoundKey of the session: whose socket and message bounds
  std::vector<int64_t> groups;  // the customer's groups, then 0
  std::shared_ptr<web::WebSocket> conn;
  std::shared_ptr<hubStruct> hub;
  std::shared_ptr<void> slot;  // the socket's place under the bounds, freed with it
  uint64_t badFrames = 0;      // frames that were not a message; only the first is logged

  // The send queue: written by the reader (echoes) and by pushes, read by the writer.
  std::mutex mu;
  std::deque<Message> send;
  bool closed = false;
  bool woken = false;  // a wake-up of the writer is on its way

  // The writer's state, on the I/O thread only.
  bool writing = false;
  bool pingDue = false;
  bool writerDone = false;

  // Queues without waiting. A full queue means a reader that cannot keep up: rather than hold
  // up the pusher (and the hub with it), the connection is closed.
  void Queue(const Message& m) {
    {
      std::lock_guard lock(mu);
      if (closed) return;
      if (send.size() < sendQueueSize) {
        send.push_back(m);
        if (!std::exchange(woken, true)) Wake();  // a post; safe under the lock
        return;
      }
      closed = true;
    }
    common::log::Error("Chat send queue is full, connection closed, client id: ", clientID);
    conn->Close();
  }

  void CloseQueue() {
    bool wake = false;
    {
      std::lock_guard lock(mu);
      closed = true;
      wake = !std::exchange(woken, true);
    }
    if (wake) Wake();
  }

  void start();
  void read();
  void onRead(web::WebSocket::ReadResult data);
  void endReader();
  void armPing();
  void pumpWrite();
  void endWriter();
  void Wake();
};

struct hubStruct : std::enable_shared_from_this<hubStruct> {
  explicit hubStruct(size_t bound) : maxSockets(bound) {}

  // Sockets counted against the bounds of the process and of each customer: from before the
  // handshake until the socket is gone, so that a burst of handshakes cannot pass them together.
  const size_t maxSockets;
  std::mutex slotsMu;
  size_t open = 0;
  std::unordered_map<std::string, size_t> openByCustomer;  // bound keys with a socket only

  // A place under both bounds, given back when the returned holder goes; null when none is
  // left, `customerFull` telling which bound refused it.
  std::shared_ptr<void> Reserve(const std::string& key, bool& customerFull) {
    std::lock_guard lock(slotsMu);
    if (open >= maxSockets) return nullptr;
    auto& mine = openByCustomer[key];
    if ((customerFull = mine >= maxSocketsPerCustomer)) return nullptr;
    ++open;
    ++mine;
    return std::shared_ptr<void>(static_cast<void*>(this), [self = shared_from_this(), key](void*) {
      std::lock_guard lock(self->slotsMu);
      --self->open;
      if (auto it = self->openByCustomer.find(key); it != self->openByCustomer.end() && --it->second == 0)
        self->openByCustomer.erase(it);
    });
  }

  // Each customer's message budget, a bucket of `messageBurst` refilled at `messagesPerSecond`.
  // It outlives the customer's sockets, so reconnecting refills nothing; an entry goes once its
  // bucket is full again.
  struct Budget {
    double tokens = messageBurst;
    Clock::time_point at;
    bool refusing = false;  // an episode of refusals has been logged and not yet ended
    void Refill(Clock::time_point now) {
      tokens = std::min(messageBurst, tokens + std::chrono::duration<double>(now - at).count() * messagesPerSecond);
      at = now;
    }
  };
  std::mutex budgetMu;
  std::unordered_map<std::string, Budget> budgets;  // by bound key
  Clock::time_point lastSweep = Clock::now();

  // True when the customer may store one more message now. `episodeStarts` is set by the first
  // refusal since the customer's bucket was last full: the one to log.
  bool TakeMessage(const std::string& key, bool& episodeStarts) {
    const auto now = Clock::now();
    std::lock_guard lock(budgetMu);
    if (now - lastSweep > std::chrono::minutes(1)) {
      lastSweep = now;
      for (auto it = budgets.begin(); it != budgets.end();) {
        it->second.Refill(now);
        it = it->second.tokens >= messageBurst ? budgets.erase(it) : std::next(it);
      }
    }
    Budget& b = budgets.try_emplace(key, Budget{.at = now}).first->second;
    b.Refill(now);
    if (b.tokens >= messageBurst) b.refusing = false;
    if (b.tokens >= 1) {
      b.tokens -= 1;
      return true;
    }
    episodeStarts = !std::exchange(b.refusing, true);
    return false;
  }

  std::mutex mu;
  // Customer id -> that customer's connections. Keyed by connection, not by session id, so
  // two sockets of one session both get pushes and closing one leaves the other.
  std::map<int64_t, std::unordered_map<const clientWS*, std::shared_ptr<clientWS>>> clientsByID;
  std::unordered_map<const clientWS*, std::shared_ptr<clientWS>> clients;
  // Session id -> its connections, oldest first.
  std::unordered_map<std::string, std::deque<const clientWS*>> bySession;

  // A session over the bound loses its oldest sockets: each one's writer sends the close frame
  // and ends, which ends its reader.
  void registerClient(const std::shared_ptr<clientWS>& c) {
    size_t evicted = 0;
    {
      std::lock_guard lock(mu);
      clients.emplace(c.get(), c);
      clientsByID[c->clientID].emplace(c.get(), c);
      auto& mine = bySession[c->sid];
      mine.push_back(c.get());
      while (mine.size() > maxSocketsPerSession) {
        removeLocked(mine.front());
        ++evicted;
      }
    }
    if (evicted > 0)
      common::log::Info("Chat sockets closed, more than ", maxSocketsPerSession,
                        " open in one session: ", evicted, ", client id: ", c->clientID);
  }

  void unregisterClient(const clientWS* c) {
    std::lock_guard lock(mu);
    removeLocked(c);
  }

  void closeSessions(const std::vector<std::string>& sids) {
    std::lock_guard lock(mu);
    for (const auto& sid : sids) {
      auto it = bySession.find(sid);
      while (it != bySession.end()) {
        removeLocked(it->second.front());  // erases the session's entry with its last socket
        it = bySession.find(sid);
      }
    }
  }

 private:
  // Under `mu`. The connection leaves every map before its queue closes, so no push meets it.
  void removeLocked(const clientWS* c) {
    auto it = clients.find(c);
    if (it == clients.end()) return;
    auto keep = it->second;  // the last owner may be this entry
    clients.erase(it);
    if (auto byID = clientsByID.find(c->clientID); byID != clientsByID.end()) byID->second.erase(c);
    if (auto own = bySession.find(c->sid); own != bySession.end()) {
      std::erase(own->second, c);
      if (own->second.empty()) bySession.erase(own);
    }
    keep->CloseQueue();
  }
};

std::mutex hubMu;
std::shared_ptr<hubStruct> hub;

std::shared_ptr<hubStruct> currentHub() {
  std::lock_guard lock(hubMu);
  return hub;
}

// One object of texts, without the writer's trailing newline: items are joined by "\n".
Message Item(std::initializer_list<std::pair<const char*, std::string_view>> members) {
  common::json::Writer j;
  j.BeginObject();
  for (const auto& [name, value] : members) j.Key(name).String(value);
  j.EndObject();
  return std::make_shared<const std::string>(j.Text());
}

// Notices to the core that a customer wrote, sent by workers of their own after the echo. Never
// destroyed: the process ends with _Exit, and a worker still waiting on the core then must not
// meet a torn-down queue.
struct CoreNotices {
  std::mutex mu;
  std::condition_variable_any wake;
  std::deque<int64_t> waiting;
  std::unordered_set<int64_t> queued;  // the customers in `waiting`
  uint64_t dropped = 0;
  Clock::time_point lastDropLine;
  std::vector<std::jthread> workers;

  // A customer's notice that waits already stands for this one too: it goes out after both
  // messages were stored. A full queue drops the notice, with at most one line in 10 s counting
  // the drops.
  void Push(int64_t clientID) {
    uint64_t total = 0;
    const size_t bound = coreNoticeQueue.load();
    {
      std::lock_guard lock(mu);
      if (queued.contains(clientID)) return;
      if (waiting.size() < bound) {
        waiting.push_back(clientID);
        queued.insert(clientID);
        wake.notify_one();
        return;
      }
      ++dropped;
      const auto now = Clock::now();
      if (lastDropLine != Clock::time_point() && now - lastDropLine < std::chrono::seconds(10)) return;
      lastDropLine = now;
      total = dropped;
    }
    common::log::Error("Chat notice to the core dropped, ", bound, " waiting already; ", total,
                       " dropped so far, client id: ", clientID);
  }

  void Work(std::stop_token stop) {
    for (;;) {
      int64_t clientID = 0;
      {
        std::unique_lock lock(mu);
        if (!wake.wait(lock, stop, [&] { return !waiting.empty(); })) return;
        clientID = waiting.front();
        waiting.pop_front();
        queued.erase(clientID);
      }
      // The outcome is not consulted: the customer has had the echo.
      core::NotifyCoreTechSupportChat(clientID);
    }
  }
};

CoreNotices& coreNotices() {
  static CoreNotices* notices = [] {
    auto* n = new CoreNotices;
    for (size_t i = 0; i < coreNoticeWorkers; ++i) n->workers.emplace_back([n](std::stop_token stop) { n->Work(stop); });
    return n;
  }();
  return *notices;
}

// The "message" of a customer's frame: an object (or null) whose "message", when present, is
// a text (or null).
std::expected<std::string, std::string> ParseIncoming(std::string_view data) {
  auto v = common::json::Parse(data);
  if (!v) return std::unexpected(v.error());
  if (v->is_null()) return std::string();
  if (!v->is_object()) return std::unexpected("json: cannot unmarshal " + std::string(to_string(v->kind())) +
                                              " into Go value of type websocket.message");
  std::string text;
  common::json::ObjectReader reader(v->get_object());
  reader.Field("message", text);
  if (!reader.ok()) return std::unexpected(reader.error());
  return text;
}

// On the handler's thread, after the registration. Everything from here on runs on the
// connection's I/O thread.
void clientWS::start() {
  if (failStartForTest) throw std::runtime_error("socket start failed");
  std::weak_ptr<web::WebSocket> weak = conn;
  conn->SetPongHandler([weak] {
    if (auto c = weak.lock()) c->SetReadDeadline(Clock::now() + pongWait.load());
  });
  conn->SetReadDeadline(Clock::now() + pongWait.load());
  armPing();
  read();
}

void clientWS::read() {
  conn->AsyncRead([self = shared_from_this()](web::WebSocket::ReadResult data) { self->onRead(std::move(data)); });
}

void clientWS::onRead(web::WebSocket::ReadResult data) {
  if (!data) {
    const auto& e = data.error();
    if (e.close_frame && e.code != 1001 && e.code != 1006) common::log::Error("error: ", common::log::Quoted(e.text));
    return endReader();
  }
  auto text = ParseIncoming(*data);
  if (!text) {
    // The socket reads on; a client that sends nothing else must not fill the log.
    if (++badFrames == 1) common::log::Error(text.error());
    return read();
  }
  bool episodeStarts = false;
  if (!hub->TakeMessage(boundKey, episodeStarts)) {
    if (episodeStarts)
      common::log::Warning("Chat messages of one customer beyond ", messageBurst, " at once and ", messagesPerSecond,
                           " a second: not stored until the pace drops, client id: ", clientID);
    Queue(Item({{"is_admin_origin", "true"}, {"is_system", "true"}, {"message", tooManyMessages}}));
    return read();
  }
  // The next message is read once this one is stored and echoed, which keeps the order.
  auto message = std::make_shared<const std::string>(std::move(*text));
  conn->RunBlocking(
      [message, clientID = clientID] {
        // The outcome is not consulted: the customer sees the echo either way.
        if (services.db) services.db->SetNewMsg(*message, clientID);
      },
      [self = shared_from_this(), message](bool ran) {
        if (!ran) {
          common::log::Error("Chat message not stored, the server takes no more work, client id: ", self->clientID);
          return self->endReader();
        }
        self->Queue(Item({{"is_admin_origin", "false"}, {"message", *message}}));
        coreNotices().Push(self->clientID);
        self->read();
      });
}

void clientWS::endReader() {
  if (badFrames > 1)
    common::log::Error("Chat socket closed after ", badFrames, " frames that were not a message, only the first logged, client id: ",
                       clientID);
  hub->unregisterClient(this);
  conn->Close();
}

void clientWS::Wake() {
  conn->Post([self = shared_from_this()] { self->pumpWrite(); });
}

void clientWS::armPing() {
  conn->SetTimer(Clock::now() + pingPeriod.load(), [self = shared_from_this()] {
    self->pingDue = true;
    self->pumpWrite();
  });
}

// One write at a time: whatever is queued goes out in one frame, one object per line; a ping
// that is due goes first, so that a busy queue cannot hold the pings back.
void clientWS::pumpWrite() {
  if (writing || writerDone) return;
  const auto deadline = Clock::now() + writeWait.load();
  if (pingDue) {
    pingDue = false;
    writing = true;
    conn->AsyncWritePing(deadline, [self = shared_from_this()](web::WebSocket::WriteResult r) {
      self->writing = false;
      if (!r) return self->endWriter();
      self->armPing();
      self->pumpWrite();
    });
    return;
  }
  std::deque<Message> batch;
  bool queueClosed = false;
  {
    std::lock_guard lock(mu);
    woken = false;
    batch.swap(send);
    queueClosed = closed;
  }
  if (!batch.empty()) {
    std::string frame = *batch.front();
    for (size_t i = 1; i < batch.size(); ++i) frame.append("\n").append(*batch[i]);
    writing = true;
    conn->AsyncWriteText(std::move(frame), deadline, [self = shared_from_this()](web::WebSocket::WriteResult r) {
      self->writing = false;
      if (!r) return self->endWriter();
      self->pumpWrite();
    });
    return;
  }
  if (queueClosed) {
    writerDone = true;
    conn->AsyncWriteClose(deadline, [self = shared_from_this()](web::WebSocket::WriteResult) { self->conn->Close(); });
  }
}

// Closing the connection also ends the reader's wait, and with it the registration.
void clientWS::endWriter() {
  writerDone = true;
  conn->Close();
}

}  // namespace

void Init(std::shared_ptr<db::IDBChat> db, size_t maxSockets) {
  common::RequireHandle(db, "websocket", "database");
  services.db = std::move(db);
  std::lock_guard lock(hubMu);
  hub = std::make_shared<hubStruct>(maxSockets);
}

bool IsReady() { return currentHub() != nullptr; }

size_t ConnectionCount() {
  auto h = currentHub();
  if (!h) return 0;
  std::lock_guard lock(h->mu);
  return h->clients.size();
}

void OpenChatWebSocket(web::ResponseWriter& w, web::Request& r) {
  auto h = currentHub();
  if (!h) {
    common::SendBadRequest(w, "chat Hub not inited");
    return;
  }
  web::Headers answer;
  std::string sid;
  if (r.Header().Has("Sec-Websocket-Protocol")) {
    sid = r.Header().Get("Sec-Websocket-Protocol");
    for (auto& v : r.Header().Values("Sec-Websocket-Protocol")) answer.Add("Sec-Websocket-Protocol", v);
  } else {
    common::log::Error("No Header Sec-WebSocket-Protocol with sid in websocket req");
  }
  if (r.Header().Has("Sec-Websocket-Key")) {
    for (auto& v : r.Header().Values("Sec-Websocket-Key")) answer.Add("Sec-Websocket-Key", v);
  } else {
    common::log::Error("No Header Sec-WebSocket-Key in websocket req");
  }
  auto user = http::SessionUser(r);
  const int64_t clientID = user ? user->ID : 0;
  const std::string boundKey = user ? http::BoundKey(*user) : std::string("0");
  bool customerFull = false;
  auto slot = h->Reserve(boundKey, customerFull);
  if (!slot) {
    if (customerFull)
      common::log::Warning("Chat sockets of one customer at the bound of ", maxSocketsPerCustomer,
                           ", handshake refused, client id: ", clientID);
    else
      common::log::Warning("Chat sockets at the bound of ", h->maxSockets, ", handshake refused");
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(503);
    w.Write("Service Unavailable\n");
    return;
  }
  web::WebSocketOptions options;
  options.read_limit = maxMessageSize;
  options.handshake_wait = writeWait.load();
  options.blocking_workers = &chatWorkers;
  auto conn = web::Upgrade(w, r, answer, options);
  if (!conn) {
    common::log::Error(conn.error());
    return;
  }
  auto c = std::make_shared<clientWS>();
  // The gate's id, cookie or header: sockets of one session are counted together however they
  // presented it.
  c->sid = http::SessionID(r);
  if (c->sid.empty()) c->sid = std::move(sid);
  c->conn = std::move(*conn);
  c->hub = h;
  c->slot = std::move(slot);
  c->clientID = clientID;
  c->boundKey = boundKey;
  if (user) c->groups = user->Groups;
  c->groups.push_back(0);
  // A socket that fails to start must neither stay registered nor keep its descriptor.
  try {
    h->registerClient(c);
    c->start();
  } catch (const std::exception& e) {
    common::log::Error("Chat socket failed to start: ", e.what(), ", client id: ", c->clientID);
    h->unregisterClient(c.get());
    c->conn->Close();
  }
}

void CloseSessionSockets(const std::vector<std::string>& sids) {
  if (sids.empty()) return;
  if (auto h = currentHub()) h->closeSessions(sids);
}

void SendMessageToClients(int64_t clientID, const std::string& text) {
  auto h = currentHub();
  if (!h) return;
  auto m = Item({{"is_admin_origin", "true"}, {"is_system", "false"}, {"message", text}});
  std::lock_guard lock(h->mu);
  auto it = h->clientsByID.find(clientID);
  if (it == h->clientsByID.end()) {
    common::log::Error("There is no client with id:", clientID);
    return;
  }
  for (auto& [key, c] : it->second) c->Queue(m);
}

void SendByGroup(const std::string& text, int64_t groupID) {
  auto h = currentHub();
  if (!h) return;
  auto m = Item({{"is_admin_origin", "true"}, {"is_system", "true"}, {"message", text}});
  std::lock_guard lock(h->mu);
  for (auto& [key, c] : h->clients) {
    if (groupID == 0 || std::find(c->groups.begin(), c->groups.end(), groupID) != c->groups.end()) c->Queue(m);
  }
}

}  // namespace websocket
