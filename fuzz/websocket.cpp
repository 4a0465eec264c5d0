// WebSocket frame handling of the server's side: the fuzzed bytes arrive as the client's frames
// on a real loopback connection after a handshake, and the portal's WebSocket reads messages
// until the stream ends. Any bytes end in a read error, never a fault or a hang; no message is
// longer than the read limit; a close frame is reported with
// its code (1005 when it has none) and a "websocket: close <code>" text.
#include <boost/asio.hpp>

#include <future>
#include <thread>

#include "check.h"
#include "loopback.h"
#include "web/websocket.h"
#include "web/websocket_impl.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr size_t kReadLimit = 512;

struct Loop {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::thread thread{[this] { io.run(); }};
};

Loop& TheLoop() {
  static Loop* loop = new Loop;  // lives as long as the process: the I/O thread never stops
  return *loop;
}

web::Request Handshake() {
  web::Headers h;
  h.Add("Host", "127.0.0.1");
  h.Add("Connection", "Upgrade");
  h.Add("Upgrade", "websocket");
  h.Add("Sec-WebSocket-Version", "13");
  h.Add("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
  return web::Request("GET", "/customer_api/chat", std::move(h), "", "127.0.0.1:1");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Loop& loop = TheLoop();
  tcp::socket client = fuzz::Connect(loop.io, loop.acceptor.local_endpoint());
  tcp::socket server(loop.io);
  fuzz::Accept(loop.acceptor, server);

  const web::Request req = Handshake();
  web::WebSocketOptions opts;
  opts.read_limit = kReadLimit;
  std::promise<std::expected<std::shared_ptr<web::WebSocket>, std::string>> accepted;
  asio::post(loop.io, [&] {
    web::detail::AcceptWebSocket(std::move(server), nullptr, "127.0.0.1:1", req, {}, opts,
                                 [&](auto result) { accepted.set_value(std::move(result)); });
  });

  // The handshake answer, then the fuzzed frames and the end of the client's stream.
  asio::streambuf answer;
  FUZZ_CHECK(fuzz::ReadUntil(client, answer, "\r\n\r\n"));
  auto ws = accepted.get_future().get();
  FUZZ_CHECK(ws.has_value());
  (void)fuzz::WriteAll(client, fuzz::Bytes(data, size));
  boost::system::error_code ec;
  client.shutdown(tcp::socket::shutdown_send, ec);

  for (;;) {
    auto msg = (*ws)->Read();
    if (msg) {
      FUZZ_CHECK(msg->size() <= kReadLimit);
      continue;
    }
    const web::WsReadError& e = msg.error();
    FUZZ_CHECK(!e.text.empty());
    if (e.close_frame) {
      // Beast 1.81 lets codes of 5000 and above through as they are; below 1000 it refuses.
      FUZZ_CHECK(e.code >= 1000 && e.code <= 65535);
      FUZZ_CHECK(e.text.starts_with("websocket: close " + std::to_string(e.code)));
    }
    break;
  }
  // The connection is closed once the read ended; reading again fails at once.
  web::detail::CloseAndWait((*ws)->impl());
  FUZZ_CHECK(!(*ws)->Read().has_value());
  return 0;
}
