#pragma once
// One client connection of the server: reads requests, hands them to the router and the
// workers, writes the answers. For src/web only; server.cpp is the one file that includes it.
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <future>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "common/log.h"
#include "web/request_parser.h"
#include "web/router.h"
#include "web/server_impl.h"
#include "web/tcp_progress.h"
#include "web/unsent.h"
#include "web/websocket_impl.h"

namespace web::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

inline constexpr size_t kFirstRead = 8192;
// A head that does not fit its first read is read in pieces of this size.
inline constexpr size_t kHeadPiece = 8192;
// One read of a body. The read buffer never holds more than a head, or than what the parser
// waits to see whole (a chunk-size line, the trailer section), plus one read.
inline constexpr size_t kBodyRead = 64u << 10;
inline constexpr size_t kReadBufferLimit = kHeadLimit + kBodyRead;
static_assert(kChunkLineLimit <= kHeadLimit && kTrailerLimit <= kHeadLimit);
// After a refusal the rest of what the client sends is read and dropped, up to these bounds,
// before the close: closing on unread bytes resets the connection, and the reset can reach the
// client before it has read the answer.
inline constexpr size_t kLingerBytes = 1u << 20;
inline constexpr auto kLingerTime = std::chrono::seconds(2);
// Why a request that reached a handler is named as not answered ("Request not answered (why)").
inline constexpr std::string_view kClientLeft = "its client left before the answer";
inline constexpr std::string_view kConnectionEnded = "its connection ended before the answer went out";
inline constexpr std::string_view kLeftBeforeRun = "its client left before its handler ran";
// How long an answer in flight to a client that has sent its FIN is looked after: its kernel
// acknowledges it (a half-close: the client reads on) or, closed fully, resets it within one round
// trip, well under a millisecond on loopback; most round trips across continents and a delayed
// acknowledgement fit in this bound. Looked at again at doubling steps from the first.
inline constexpr auto kFateBound = std::chrono::milliseconds(250);
inline constexpr auto kFirstFateStep = std::chrono::milliseconds(1);

inline std::string FormatAddr(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  std::string host = a.to_string();
  return a.is_v6() ? "[" + host + "]:" + std::to_string(ep.port()) : host + ":" + std::to_string(ep.port());
}

// Formatted once a second per thread, not per response.
inline const std::string& HttpDate() {
  thread_local std::time_t last = -1;
  thread_local std::string text;
  std::time_t t = std::time(nullptr);
  if (t != last) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    text = buf;
    last = t;
  }
  return text;
}

// One client connection. `Stream` is the plain socket today; a TLS stream adds a handshake
// before the first read and nothing else changes.
template <class Stream>
class Connection : public ConnBase, public std::enable_shared_from_this<Connection<Stream>> {
 public:
  Connection(std::shared_ptr<Server::Impl> srv, Stream stream)
      : srv_(std::move(srv)), stream_(std::move(stream)) {
    beast::error_code ec;
    auto ep = beast::get_lowest_layer(stream_).remote_endpoint(ec);
    remote_ = ec ? std::string() : FormatAddr(ep);
    if (!ec) source = SourceOf(ep);
  }
  // Only reached without a close when a step on the I/O thread failed by an exception: the
  // registry and the state hook still learn of the end.
  ~Connection() override {
    if (closed_.exchange(true)) return;
    SetState(ConnState::Closed);
    srv_->Unregister(this);
  }

  // Called on the acceptor's thread, before the connection's own context touches it.
  void Run() {
    // Registered before it is listed idle: a close chosen for it must find it registered.
    srv_->Register(this->shared_from_this());
    SetState(ConnState::New);
    asio::post(Executor(), [self = this->shared_from_this()] { self->Start(); });
  }

  void CloseIfIdle() override {
    std::lock_guard lock(hold_mu_);  // a worker sets Idle on a plain connection
    if (state_ == ConnState::New || state_ == ConnState::Idle) return CloseLocked();
    // Chosen while idle, busy again by now: it stays.
    if (shed.exchange(false)) --g_shedding;
  }
  void CloseUnlessAnswering() override {
    std::lock_guard lock(hold_mu_);
    if (answering_.empty() && !on_worker_ && !serializer_) CloseLocked();
  }
  void CloseNow() override {
    std::lock_guard lock(hold_mu_);
    CloseLocked("still running when its listener closed");
  }
  void CloseIfLate(Clock::time_point now) override {
    const auto t = now.time_since_epoch().count();
    if (write_deadline_ != 0 && ClientTookBytes()) MoveWriteDeadline();
    const auto read = read_deadline_.load(), write = write_deadline_.load();
    // A request whose handler runs keeps its connection until it has answered; the deadline of
    // the answers before it then closes it.
    if ((read != 0 && t > read) || (write != 0 && t > write && !handling_)) Close();
  }

  void Post(std::function<void()> f) override { asio::post(Executor(), std::move(f)); }
  void NoteAnswering(std::string about) override {
    std::lock_guard lock(hold_mu_);
    if (!answering_.empty()) answering_about_ = AboutWith(std::move(answering_about_), about);
  }
  auto Executor() { return beast::get_lowest_layer(stream_).get_executor(); }

 private:
  void SetState(ConnState s) {
    state_ = s;
    const bool idle = s == ConnState::New || s == ConnState::Idle;
    idle_since = idle ? Clock::now().time_since_epoch().count() : 0;
    if (idle) {
      Idle().Add(this);
    } else {
      Idle().Remove(this);
    }
    srv_->Report(remote_, s);
  }

  // From now until the first request begins: a connection that sends nothing is not kept.
  void AwaitFirstRequest() {
    read_deadline_ = (Clock::now() + srv_->opts.first_request_timeout).time_since_epoch().count();
  }

  // A TLS connection shakes hands first, within the header time-out.
  void Start() {
    beast::error_code ignore;
    beast::get_lowest_layer(stream_).set_option(asio::socket_base::send_buffer_size(kSendBuffer), ignore);
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      beast::error_code ec;
      stream_.non_blocking(true, ec);  // a worker's write must never wait for a slow reader
      if (ec) return Close();
      AwaitFirstRequest();
      WaitForRequest();
    } else {
      read_deadline_ = (Clock::now() + srv_->opts.header_timeout).time_since_epoch().count();
      stream_.async_handshake(asio::ssl::stream_base::server, [self = this->shared_from_this()](beast::error_code ec) {
        self->read_deadline_ = 0;
        if (ec || self->closed_) {
          if (!ec) return;
          common::log::Debug("TLS handshake failed, ip: ", self->remote_, ": ", ec.message());
          return self->Close();
        }
        self->AwaitFirstRequest();
        self->WaitForRequest();
      });
    }
  }

  // Waits for the first bytes of the next request, without a deadline once the connection has
  // sent a request: an idle keep-alive connection may stay as long as the client likes (and is
  // among the first closed when the process needs room). A plain connection waits for readability
  // with no buffer, so an idle one holds no read buffer or parsed request (thousands of idle
  // keep-alive connections cost little); a TLS stream may hold decrypted bytes already and
  // reads at once.
  void WaitForRequest() {
    if (closed_) return;
    if (buffer_.size() > 0 && SkipEmptyLines()) return ReadHeader();
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      buffer_.shrink_to_fit();
      stream_.async_wait(tcp::socket::wait_read, [self = this->shared_from_this()](beast::error_code ec) {
        if (ec || self->closed_) return self->Close();
        self->ReadFirstBytes();
      });
      return;
    }
    ReadFirstBytes();
  }

  void ReadFirstBytes() {
    stream_.async_read_some(
        buffer_.prepare(kFirstRead), [self = this->shared_from_this()](beast::error_code ec, size_t n) {
          // Nothing to read: the peer closed without sending a request.
          if (ec || n == 0 || self->closed_) return self->Close();
          self->buffer_.commit(n);
          self->WaitForRequest();
        });
  }

  // Drops the empty lines a client may send before a request line (some send one after a
  // body), at most kEmptyLinesBeforeRequest of them per request; one more reaches the parser,
  // which refuses it. False while nothing else has come, so the connection waits on as idle.
  bool SkipEmptyLines() {
    std::string_view s(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    size_t n = 0;
    while (empty_lines_ < kEmptyLinesBeforeRequest && s.substr(n).starts_with("\r\n")) {
      n += 2;
      ++empty_lines_;
    }
    buffer_.consume(n);
    s.remove_prefix(n);
    return !(s.empty() || (s == "\r" && empty_lines_ < kEmptyLinesBeforeRequest));
  }

  void ReadHeader() {
    empty_lines_ = 0;
    SetState(ConnState::Active);
    parser_.emplace(srv_->opts.body_limit);
    read_deadline_ = (Clock::now() + srv_->opts.header_timeout).time_since_epoch().count();
    ReadHeadOn();
  }

  // Parses what the buffer holds and reads on until the head is whole. What does not fit the
  // first read's buffer is kept in pieces of kHeadPiece until the head's end has come (or its
  // bound), then put together once: pieces of one size are reused whole by the allocator, where
  // a buffer grown a step at a time leaves a trail of outgrown ones behind, so that a head that
  // never ends holds little more than its bytes until its deadline.
  void ReadHeadOn() {
    beast::error_code ec;
    if (pieces_.empty() && buffer_.size() > 0) {
      buffer_.consume(parser_->put(buffer_.data(), ec));
      if (ec == bhttp::error::need_more) ec = {};
      if (ec || parser_->is_header_done()) {
        read_deadline_ = 0;
        return OnHeader(ec);
      }
    }
    asio::mutable_buffer into;
    if (pieces_.empty() && (buffer_.capacity() - buffer_.size() >= kHeadPiece / 4 || buffer_.size() >= kHeadLimit)) {
      // Room left in the buffer; past the head's bound the parser refuses it within a read.
      into = buffer_.prepare(std::max(buffer_.capacity() - buffer_.size(), kHeadPiece / 4));
    } else {
      if (pieces_.empty()) {
        const auto held = buffer_.data();
        head_end_ = HeadEndMatched(0, std::string_view(static_cast<const char*>(held.data()), held.size()));
      }
      if (pieces_.empty() || last_piece_ == kHeadPiece) {
        pieces_.push_back(std::make_unique_for_overwrite<char[]>(kHeadPiece));
        last_piece_ = 0;
      }
      into = asio::buffer(pieces_.back().get() + last_piece_, kHeadPiece - last_piece_);
    }
    stream_.async_read_some(into, [self = this->shared_from_this()](beast::error_code ec, size_t n) {
      if (self->closed_) return;
      if (self->pieces_.empty()) {
        self->buffer_.commit(n);
      } else {
        const char* p = self->pieces_.back().get() + self->last_piece_;
        self->head_end_ = HeadEndMatched(self->head_end_, std::string_view(p, n));
        self->last_piece_ += n;
        self->pieces_bytes_ += n;
        if (self->head_end_ == 4 || self->buffer_.size() + self->pieces_bytes_ >= kHeadLimit || ec)
          self->GatherHead();
      }
      if (ec) {
        self->read_deadline_ = 0;
        // The client ended its side within the head.
        if (ec == asio::error::eof) ec = bhttp::error::partial_message;
        return self->OnHeader(ec);
      }
      self->ReadHeadOn();
    });
  }

  // How much of the end of a head ("\r\n\r\n") the bytes so far end with, given that they ended
  // with `matched` of it before `more` came.
  static size_t HeadEndMatched(size_t matched, std::string_view more) {
    static constexpr std::string_view kEnd = "\r\n\r\n";
    for (char c : more) {
      if (matched == kEnd.size()) break;
      matched = c == kEnd[matched] ? matched + 1 : c == '\r' ? 1 : 0;
    }
    return matched;
  }

  // The pieces of a head, after what the buffer holds, in one allocation of their size.
  void GatherHead() {
    buffer_.max_size(buffer_.size() + pieces_bytes_);
    auto into = static_cast<char*>(buffer_.prepare(pieces_bytes_).data());
    buffer_.max_size(kReadBufferLimit);
    for (size_t i = 0; i < pieces_.size(); ++i) {
      const size_t n = i + 1 < pieces_.size() ? kHeadPiece : last_piece_;
      std::memcpy(into, pieces_[i].get(), n);
      into += n;
    }
    buffer_.commit(pieces_bytes_);
    pieces_.clear();
    pieces_.shrink_to_fit();
    pieces_bytes_ = last_piece_ = head_end_ = 0;
  }

  // The answer to a head over its bounds: a request line that alone passes them is a target too
  // long, anything else fields too large.
  void RefuseHead() {
    unsigned status = parser_->refusal;
    if (status == 0) status = parser_->method.empty() ? 414 : 431;
    if (status == 414) return Refuse(414, "414 URI Too Long");
    Refuse(431, "431 Request Header Fields Too Large");
  }

  void OnHeader(beast::error_code ec) {
    if (closed_) return;
    if (ec) {
      if (ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
          ec == asio::error::operation_aborted || ec == asio::error::connection_reset)
        return Close();
      if (ec == bhttp::error::body_limit) return Refuse(413, "413 Request Entity Too Large");
      if (ec == bhttp::error::header_limit) return RefuseHead();
      if (parser_->refusal == 501) return Refuse(501, "501 Not Implemented");
      return Refuse(400, "400 Bad Request");
    }
    if (auto len = parser_->content_length(); len && *len > srv_->opts.body_limit)
      return Refuse(413, "413 Request Entity Too Large");
    // A body has its own deadline, as a head has: one that never ends is dropped with all it
    // has made the server hold.
    read_deadline_ = (Clock::now() + srv_->opts.body_timeout).time_since_epoch().count();
    if (EqualsIgnoreCase(parser_->headers.Get("Expect"), "100-continue")) {
      auto cont = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_, parser_->version);
      const bool held = write_deadline_ != 0;  // answers before it not taken yet
      ArmWriteDeadline();
      return bhttp::async_write(stream_, *cont, [self = this->shared_from_this(), cont, held](beast::error_code ec, size_t) {
        if (!held) self->write_deadline_ = 0;
        if (ec) return self->Close();
        self->ReadBody();
      });
    }
    ReadBody();
  }

  // Parses what the buffer holds and reads on until the body is whole. What the parser leaves
  // in the buffer is what it must see whole before going on (a chunk-size line, the last
  // chunk's line with the trailers); that is held to its bound, so a line that never ends costs
  // no more than the bound.
  void ReadBody() {
    beast::error_code ec;
    parser_->eager(true);
    while (!parser_->is_done() && buffer_.size() > 0) {
      buffer_.consume(parser_->put(buffer_.data(), ec));
      if (ec) break;
    }
    if (parser_->is_done()) return Dispatch();
    if (ec == bhttp::error::body_limit) return Refuse(413, "413 Request Entity Too Large");
    if (ec && ec != bhttp::error::need_more) return Refuse(400, "400 Bad Request");
    if (Pending().size() > PendingLimit()) return Refuse(400, "400 Bad Request");
    const size_t room = buffer_.max_size() - buffer_.size();
    if (room == 0) return Refuse(400, "400 Bad Request");
    stream_.async_read_some(buffer_.prepare(std::min(room, kBodyRead)),
                            [self = this->shared_from_this()](beast::error_code ec, size_t n) {
                              if (self->closed_) return self->parser_.reset();
                              self->buffer_.commit(n);
                              // The client ended its side with the body unfinished.
                              if (ec == asio::error::eof) return self->Refuse(400, "400 Bad Request");
                              if (ec == asio::error::operation_aborted || ec == asio::error::connection_reset)
                                return self->Close();
                              if (ec) return self->Refuse(400, "400 Bad Request");
                              self->ReadBody();
                            });
  }

  // What the parser waits to see whole, without the end of the chunk before it and the
  // first half of the line end after it.
  std::string_view Pending() const {
    std::string_view s(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    if (s.starts_with("\r\n")) s.remove_prefix(2);
    if (s.ends_with('\r')) s.remove_suffix(1);
    return s;
  }
  // The last chunk (a size of zeros, ended) is followed by the trailer section.
  size_t PendingLimit() const {
    std::string_view s = Pending();
    const size_t zeros = s.find_first_not_of('0');
    const bool last = zeros != 0 && zeros != std::string_view::npos && !std::isxdigit(static_cast<unsigned char>(s[zeros]));
    return last ? kTrailerLimit : kChunkLineLimit;
  }

  struct Call;

  // A WebSocket upgrade takes over here: a handler that hijacks gets the stream (and what is
  // left in `buffer_`), the connection reports ConnState::Hijacked and leaves the registry.
  void Dispatch() {
    read_deadline_ = 0;
    RequestParser& p = *parser_;
    auto call = std::make_unique<Call>(
        Request(std::move(p.method), std::move(p.target), std::move(p.headers), std::move(p.body), remote_));
    call->head = p.head_method;
    call->keep = p.keep_alive();
    call->version = p.version;
    call->w.SetOwnerCheck([bound = srv_->opts.unsent_per_owner](const std::string& owner) {
      return Unsent().MayAnswer(owner, bound);
    });
    parser_.reset();
    // Counted, not parsed: a request with more pairs than any route reads is refused before a
    // handler could build them.
    if (call->req.TooManyParams()) {
      common::log::Debug("Too many parameters, request refused: ", common::log::Quoted(call->req.Path()));
      return Refuse(400, "400 Bad Request", call->head);
    }
    {
      std::lock_guard lock(hold_mu_);
      answering_method_ = call->req.Method();
      answering_ = srv_->opts.logged_uri ? call->req.RequestURI() : call->req.Path();
      answering_about_.clear();
    }

    // Requests that reach no route are answered here; everything else may block and goes to
    // the workers.
    const Handler* handler = &srv_->opts.handler;
    const WorkerLimit* limit = nullptr;
    if (srv_->router) {
      bool may_block = true;
      try {
        handler = srv_->router->Resolve(call->w, call->req, may_block, &limit);
      } catch (const std::exception& e) {
        Fail(*call, e.what());
        return WriteResponse(std::move(call->res), call->keep, call->w.Owner());
      }
      if (!may_block) {
        Answer(handler, *call, srv_->stopping);
        return WriteResponse(std::move(call->res), call->keep, call->w.Owner());
      }
    }
    // Whose the request is (its customer, its protocol), taken before it holds a place; one the
    // lane will not take (a session nobody has) is answered here and holds none.
    std::optional<LaneKey> key;
    if (limit && limit->key) {
      key = limit->key(call->req);
      if (!key && limit->refuse) {
        const Handler refuse = limit->refuse;
        Answer(&refuse, *call, srv_->stopping);
        return WriteResponse(std::move(call->res), call->keep, call->w.Owner());
      }
    }
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      call->w.SetHijacker(Hijacker());
      std::lock_guard lock(hold_mu_);
      on_worker_ = true;
    }
    const Call* waiting = call.get();
    handling_ = true;
    WorkerPool::Task task = [self = this->shared_from_this(), call = std::move(call), handler]() mutable {
      if (self->ClientGone()) {
        self->handling_ = false;
        return self->DropGone();
      }
      {
        AnsweringScope noting(self.get());
        Answer(handler, *call, self->srv_->stopping);
      }
      self->handling_ = false;
      if constexpr (std::is_same_v<Stream, tcp::socket>) {
        self->FinishOnWorker(*call);
      } else {
        asio::post(self->Executor(), [self, call = std::move(call)]() mutable {
          self->WriteResponse(std::move(call->res), call->keep, call->w.Owner(), true);
        });
      }
    };
    // The pool logs a refusal once per episode.
    const auto posted =
        srv_->workers.Post(limit, std::move(task), key ? std::move(*key) : LaneKey{}, waiting->req.Path());
    if (posted != WorkerPool::Posted::Queued) {
      handling_ = false;
      if constexpr (std::is_same_v<Stream, tcp::socket>) {
        std::lock_guard lock(hold_mu_);
        on_worker_ = false;
      }
      Refuse(503, "503 Service Unavailable", waiting->head);
    }
  }

  // Whether the client has ended the connection while its request waited for a worker: it reset
  // it, or the connection failed or was closed here. The request is then dropped before its
  // handler runs, so a queue of abandoned requests calls nothing. A FIN is not that: it says no
  // more requests come, and a client that ends its sending side after its request (HTTP/1.0-style
  // clients, socket relays) reads the answer; one that closed fully cannot be told from it before
  // an answer goes out, so its request runs and is named when its kernel refuses the answer.
  bool ClientGone() {
    std::lock_guard lock(hold_mu_);  // the descriptor stays open while it is held
    return closed_ || PeerReset();
  }

  // With `hold_mu_` held (or on the I/O thread): whether the client reset the connection (or it
  // failed). A reset shows even behind unread bytes.
  bool PeerReset() {
    pollfd p{beast::get_lowest_layer(stream_).native_handle(), 0, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
  }

  // What became of an answer that went whole into the kernel. The client's kernel acknowledges
  // what it takes, after a half-close too, and answers bytes that come after a full close with a
  // reset. So all of it acknowledged, it is the client's whatever the client does next; a reset
  // with some of it unacknowledged refused it; bytes in flight to a client that has sent its FIN
  // are not settled yet (a half-close or a close, its next segment tells). Without a FIN or a
  // reset nothing says the client left.
  enum class Fate { Taken, Refused, Unsettled };
  Fate AnswerFate() {
    const int fd = beast::get_lowest_layer(stream_).native_handle();
    int unacknowledged = 0;
    if (::ioctl(fd, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0) return Fate::Taken;
    pollfd p{fd, POLLRDHUP, 0};
    if (::poll(&p, 1, 0) != 1) return Fate::Taken;
    if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return Fate::Refused;
    return p.revents & POLLRDHUP ? Fate::Unsettled : Fate::Taken;
  }

  // On the I/O thread: looks again at an unsettled answer until it is taken or refused, within
  // kFateBound; past it no refusal was seen and the connection goes on (to its close, since the
  // client sends nothing more), its write deadline still running until the client takes the
  // answer: a client that never reads is held no longer than that deadline, however many
  // answers it had asked for. The connection is held meanwhile, counted as answering.
  void AwaitFate(bool keep, Clock::time_point until, Clock::duration step) {
    if (closed_) return;
    if (!fate_timer_) fate_timer_.emplace(Executor());
    fate_timer_->expires_after(step);
    fate_timer_->async_wait([self = this->shared_from_this(), keep, until, step](beast::error_code) {
      if (self->closed_) return;
      const Fate fate = self->AnswerFate();
      if (fate == Fate::Refused) return self->Close(kClientLeft);
      const auto next = std::min<Clock::duration>(step * 2, until - Clock::now());
      if (fate == Fate::Unsettled && next > Clock::duration::zero()) return self->AwaitFate(keep, until, next);
      if (fate == Fate::Taken) self->write_deadline_ = 0;
      self->Answered({}, keep);
    });
  }

  // Ends the connection of a dropped request; no answer is written.
  void DropGone() {
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      std::lock_guard lock(hold_mu_);
      on_worker_ = false;
      if (closed_) {
        beast::error_code ignore;
        beast::get_lowest_layer(stream_).close(ignore);  // only shut down while the worker held it
        return;
      }
      CloseLocked(kLeftBeforeRun);
    } else {
      asio::post(Executor(), [self = this->shared_from_this()] { self->Close(kLeftBeforeRun); });
    }
  }

  // Runs on the worker that answered a plain connection: writes the answer as far as the
  // socket takes it without waiting and, when all of it went, waits for the next request from
  // here, so a matched request costs the I/O thread no second wake-up. The rest of an answer
  // the socket does not take at once goes back to the I/O thread, since a slow reader must not
  // hold a worker. A close that came while the handler ran only shut the socket down (the
  // worker held it); the descriptor is closed here.
  void FinishOnWorker(Call& call) {
    std::lock_guard lock(hold_mu_);
    on_worker_ = false;
    auto& sock = beast::get_lowest_layer(stream_);
    if (closed_) {
      beast::error_code ignore;
      sock.close(ignore);  // a no-op when the stream went to a WebSocket
      return;
    }
    // Reset: nobody takes it.
    if (PeerReset()) return CloseLocked(kClientLeft);
    res_ = std::move(call.res);
    HoldAnswer(call.w.Owner());
    serializer_.emplace(res_);
    beast::error_code ec;
    while (!ec && !serializer_->is_done()) bhttp::write_some(stream_, *serializer_, ec);
    if (ec == asio::error::would_block) {
      handled_answer_ = true;
      asio::post(Executor(), [self = this->shared_from_this(), keep = call.keep] { self->WriteRest(keep); });
      return;
    }
    serializer_.reset();
    res_ = {};
    claim_ = {};
    if (!ec) {
      const Fate fate = AnswerFate();
      if (fate == Fate::Refused) return CloseLocked(kClientLeft);
      if (fate == Fate::Unsettled) {
        handled_answer_ = true;  // looked after on the I/O thread
        asio::post(Executor(), [self = this->shared_from_this(), keep = call.keep] { self->Written({}, keep); });
        return;
      }
      ForgetAnswering();
      write_deadline_ = 0;  // all of it taken, the answers before it too
    }
    if (ec || !call.keep || srv_->stopping) return CloseLocked();
    SetState(ConnState::Idle);
    // Bytes of a next request read with this one are parsed on the I/O thread.
    if (buffer_.size() > 0) {
      asio::post(Executor(), [self = this->shared_from_this()] { self->WaitForRequest(); });
    } else {
      WaitForRequest();
    }
  }

  // The rest of an answer (all of it, or what a worker's write left), on the I/O thread, a
  // piece at a time, under the write deadline: an answer that is read, however slowly, goes on
  // (the sweep moves the deadline as the client takes bytes), and one that is not read loses its
  // connection. The socket taking a piece is no sign of that: its buffer takes answers that
  // nobody reads.
  void WriteRest(bool keep) {
    if (closed_) return;
    ArmWriteDeadline();
    bhttp::async_write_some(stream_, *serializer_, [self = this->shared_from_this(), keep](beast::error_code ec, size_t) {
      if (!ec && !self->serializer_->is_done()) return self->WriteRest(keep);
      self->serializer_.reset();
      self->Written(ec, keep);
    });
  }

  void MoveWriteDeadline() {
    write_deadline_ = (Clock::now() + srv_->opts.write_timeout).time_since_epoch().count();
  }

  // On the I/O thread: the write deadline starts, unless it runs already for answers before this
  // one that the client has not taken yet; those and this one have the time that is left.
  void ArmWriteDeadline() {
    if (write_deadline_ != 0) return;
    ClientTookBytes();  // from here on
    MoveWriteDeadline();
  }

  // On the I/O thread: whether the client's side acknowledged bytes since the last look. The
  // kernel wakes a writer only once much of its send buffer is free, which a slow reader of a
  // large answer may take minutes to free: completed writes alone would not show its progress,
  // and the bytes the kernel holds to send grow with every answer it takes, read or not.
  bool ClientTookBytes() {
    const uint64_t acknowledged = BytesAcknowledged(beast::get_lowest_layer(stream_).native_handle());
    return std::exchange(acknowledged_, acknowledged) != acknowledged;
  }

  // Counts the answer now in `res_` as held until it is written, on behalf of `owner`; beyond the
  // process's bound the ledger closes the connections of the owner holding the most.
  void HoldAnswer(const std::string& owner) {
    claim_ = Unsent().Hold(
        owner, res_.body().size(), srv_->opts.unsent_total,
        [weak = this->weak_from_this()] {
          if (auto self = weak.lock()) self->Post([self] { self->Close(); });
        },
        remote_);
  }

  // Runs on a worker: hands the connection to a WebSocket on its I/O thread and waits for the
  // handshake answer. The response the worker then hands back finds the connection closed.
  ResponseWriter::Hijacker Hijacker() {
    return [weak = this->weak_from_this()](const Request& req, const Headers& responseHeader,
                                           const WebSocketOptions& options)
               -> std::expected<std::shared_ptr<WebSocket>, std::string> {
      auto self = weak.lock();
      if (!self) return std::unexpected("connection closed");
      using R = std::expected<std::shared_ptr<WebSocket>, std::string>;
      auto p = std::make_shared<std::promise<R>>();
      auto f = p->get_future();
      asio::post(self->Executor(), [self, p, &req, &responseHeader, &options] {
        if (self->closed_) return p->set_value(std::unexpected("connection closed"));
        self->closed_ = true;
        self->read_deadline_ = 0;
        {
          std::lock_guard lock(self->hold_mu_);
          self->ForgetAnswering();  // the WebSocket answers it
        }
        beast::error_code ignore;
        beast::get_lowest_layer(self->stream_).non_blocking(false, ignore);
        self->SetState(ConnState::Hijacked);
        self->srv_->Unregister(self.get());
        auto srv = self->srv_;
        // The socket's blocking work goes to the workers, and no longer once the server stops.
        detail::Offload offload = [weak = std::weak_ptr(srv), lane = options.blocking_workers](auto& task) {
          auto s = weak.lock();
          return s && !s->stopping && s->workers.Post(lane, std::move(task)) == WorkerPool::Posted::Queued;
        };
        try {
          srv->AddWebSocket(detail::AcceptWebSocket(std::move(self->stream_), srv, self->remote_, req,
                                                    responseHeader, options,
                                                    [p](R result) { p->set_value(std::move(result)); },
                                                    std::move(offload)));
        } catch (const std::exception& e) {
          // The stream went with the failed take-over and is closed; the worker hears of it.
          try {
            p->set_value(std::unexpected(std::string("websocket: ") + e.what()));
          } catch (const std::future_error&) {
          }
        }
      });
      try {
        return f.get();
      } catch (const std::future_error&) {
        return std::unexpected("connection closed");
      }
    };
  }

  // One request on its way through a handler.
  struct Call {
    explicit Call(Request r) : req(std::move(r)) {}
    ~Call() { NoteFreedBody(req.Body().capacity()); }
    Request req;
    ResponseWriter w;
    bhttp::response<bhttp::string_body> res;
    bool head = false;
    bool keep = true;
    unsigned version = 11;
  };

  // Runs `handler` (null: the answer is already in the writer) and builds the response.
  static void Answer(const Handler* handler, Call& c, const std::atomic<bool>& stopping) {
    c.res.version(c.version);
    try {
      if (handler) (*handler)(c.w, c.req);
      Build(c.res, c.w, c.head);
      if (EqualsIgnoreCase(std::string_view(c.res[bhttp::field::connection]), "close")) c.keep = false;
    } catch (const std::exception& e) {
      Fail(c, e.what());
    } catch (...) {
      Fail(c, "unknown exception");
    }
    if (stopping) c.keep = false;  // read after the handler: a stop may come while it runs
    c.res.keep_alive(c.keep);
  }

  static void Fail(Call& c, std::string_view what) {
    common::log::Error("handler failed: ", what, ", url: ", common::log::Quoted(c.req.Path()));
    c.res = {};
    c.res.version(c.version);
    c.res.result(500);
    c.res.set(bhttp::field::date, HttpDate());
    c.res.content_length(0);
    c.keep = false;
    c.res.keep_alive(false);
  }

  static void Build(bhttp::response<bhttp::string_body>& res, ResponseWriter& w, bool head) {
    int status = w.Status();
    res.result(status >= 100 && status <= 999 ? static_cast<unsigned>(status) : 500u);
    Headers final_headers = w.FinalHeaders();
    for (const auto& [name, value] : final_headers.All()) {
      if (EqualsIgnoreCase(name, "Content-Length") || EqualsIgnoreCase(name, "Transfer-Encoding")) continue;
      res.insert(name, value);
    }
    if (res.find(bhttp::field::date) == res.end()) res.set(bhttp::field::date, HttpDate());
    res.content_length(w.Body().size());
    if (!head) res.body() = w.TakeBody();
  }

  // `handled`: the answer of a handler that ran on a worker, whose client is looked for right
  // before and right after it is written.
  void WriteResponse(bhttp::response<bhttp::string_body>&& res, bool keep, const std::string& owner = {},
                     bool handled = false) {
    if (closed_) return;
    handled_answer_ = handled;
    if (handled && PeerReset()) return Close(kClientLeft);
    res_ = std::move(res);
    HoldAnswer(owner);
    serializer_.emplace(res_);
    WriteRest(keep);
  }

  // After an answer went out on the I/O thread: the next request, or the close.
  void Written(beast::error_code ec, bool keep) {
    res_ = {};  // an idle connection keeps no answer
    claim_ = {};
    const bool handled = std::exchange(handled_answer_, false);
    if (!ec) {
      const Fate fate = AnswerFate();
      // Until the client has taken it, the answer is still being written.
      if (fate == Fate::Unsettled) {
        ArmWriteDeadline();
      } else {
        write_deadline_ = 0;
      }
      if (handled && fate == Fate::Refused) return Close(kClientLeft);
      if (handled && fate == Fate::Unsettled) return AwaitFate(keep, Clock::now() + kFateBound, kFirstFateStep);
    }
    Answered(ec, keep);
  }

  // The answer is settled (or its write failed): the next request, or the close.
  void Answered(beast::error_code ec, bool keep) {
    if (!ec) {
      std::lock_guard lock(hold_mu_);
      ForgetAnswering();
    }
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      if (!ec && refused_) return Linger();
    }
    if (ec || !keep || srv_->stopping) return Close();
    SetState(ConnState::Idle);
    WaitForRequest();
  }

  void Linger() {
    beast::error_code ignore;
    stream_.shutdown(tcp::socket::shutdown_send, ignore);
    read_deadline_ = (Clock::now() + kLingerTime).time_since_epoch().count();
    buffer_.clear();
    Drain(0);
  }
  void Drain(size_t dropped) {
    if (closed_) return;
    stream_.async_read_some(buffer_.prepare(16384), [self = this->shared_from_this(), dropped](beast::error_code ec, size_t n) {
      if (ec || self->closed_ || dropped + n > kLingerBytes) return self->Close();
      self->Drain(dropped + n);
    });
  }

  // Answers a request that never reaches a handler, then closes. The answer to HEAD has the
  // length of its text but not the text.
  void Refuse(unsigned status, std::string body) { Refuse(status, std::move(body), parser_ && parser_->head_method); }
  void Refuse(unsigned status, std::string body, bool head) {
    refused_ = true;
    {
      std::lock_guard lock(hold_mu_);
      ForgetAnswering();  // refused before a handler: nothing of it ran
    }
    bhttp::response<bhttp::string_body> res(static_cast<bhttp::status>(status), 11);
    res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res.set(bhttp::field::date, HttpDate());
    res.content_length(body.size());
    if (!head) res.body() = std::move(body);
    res.keep_alive(false);
    WriteResponse(std::move(res), false);
  }

  // The single exit of every connection.
  void Close(std::string_view why = kConnectionEnded) {
    std::lock_guard lock(hold_mu_);
    CloseLocked(why);
  }

  // With `hold_mu_` held: the request in hand is answered (or needs no line).
  void ForgetAnswering() {
    answering_.clear();
    answering_about_.clear();
  }

  // With `hold_mu_` held. While a worker holds the socket it is only shut
  // down: the peer sees the close at once, and the worker closes the descriptor when its handler
  // returns, so the descriptor is never closed under its write. A request that reached a handler
  // and whose answer did not go out whole is named: whatever it did (a booking, say), its client
  // was not told.
  void CloseLocked(std::string_view why = kConnectionEnded) {
    if (closed_) return;
    closed_ = true;
    if (!answering_.empty()) {
      const std::string url = srv_->opts.logged_uri ? srv_->opts.logged_uri(answering_) : answering_;
      common::log::Warning("Request not answered (", why, "), method: ", answering_method_,
                           ", url: ", common::log::Quoted(url), ", ip: ", remote_,
                           answering_about_.empty() ? "" : ", ", answering_about_);
      ForgetAnswering();
    }
    read_deadline_ = 0;
    write_deadline_ = 0;
    auto& sock = beast::get_lowest_layer(stream_);
    beast::error_code ec;
    sock.shutdown(tcp::socket::shutdown_both, ec);
    if (!on_worker_) sock.close(ec);
    SetState(ConnState::Closed);
    srv_->Unregister(this);
    // A fate look still waiting holds this connection, and through it the server: end it now
    // rather than at its expiry, which a server ended meanwhile never runs. On the connection's
    // own thread, as the look itself runs there.
    asio::post(Executor(), [self = this->shared_from_this()] {
      if (self->fate_timer_) self->fate_timer_->cancel();
    });
  }

  std::shared_ptr<Server::Impl> srv_;
  Stream stream_;
  std::string remote_;
  beast::flat_buffer buffer_{kReadBufferLimit};
  std::optional<RequestParser> parser_;
  bhttp::response<bhttp::string_body> res_;  // the one being written
  // A worker's answer in writing: the I/O thread goes on with what the socket did not take.
  std::optional<bhttp::response_serializer<bhttp::string_body>> serializer_;
  ConnState state_ = ConnState::New;
  bool refused_ = false;  // the answer being written is a refusal
  size_t empty_lines_ = 0;  // skipped before the coming request
  std::atomic<bool> closed_{false};
  // A plain connection's socket belongs to the worker from dispatch until its answer is written
  // or handed back; `hold_mu_` orders that hand-over with a close from the I/O thread.
  std::mutex hold_mu_;
  bool on_worker_ = false;
  // Under `hold_mu_`: the request that reached a handler and is not yet answered whole (its
  // URI, or its path, and method, for the line of a lost answer); empty otherwise.
  std::string answering_;
  std::string answering_method_;
  // Under `hold_mu_`: what that request is about, as its handler and the money calls it made
  // named it (NoteRequestPayment, NoteRequestCall).
  std::string answering_about_;
  // The answer being written is a handler's (see WriteResponse).
  bool handled_answer_ = false;
  // Read by the sweep; 0: not reading a head or a body.
  std::atomic<Clock::rep> read_deadline_{0};
  // Read by the sweep; 0: no answer waits to be taken. Set when an answer starts to go out, moved
  // on by the sweep while the client takes bytes, ended once the answer is the client's (after a
  // half-close: once it has taken all of it).
  std::atomic<Clock::rep> write_deadline_{0};
  uint64_t acknowledged_ = 0;  // bytes the client's side acknowledged, at the last look
  // A handler runs for the connection's request.
  std::atomic<bool> handling_{false};
  // A head that did not fit its first read, after what `buffer_` holds; see ReadHeadOn.
  std::vector<std::unique_ptr<char[]>> pieces_;
  size_t last_piece_ = 0;   // bytes in the last piece
  size_t pieces_bytes_ = 0;
  size_t head_end_ = 0;     // how much of the head's end the bytes so far end with
  // The answer in `res_` counted as held; ends with it.
  UnsentAnswers::Claim claim_;
  // Made for the first answer that needs a second look (see AwaitFate).
  std::optional<asio::steady_timer> fate_timer_;
};

}  // namespace web::detail
