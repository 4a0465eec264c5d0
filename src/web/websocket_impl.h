#pragma once
// The server's side of a WebSocket take-over; only web/ includes it.
#include <boost/asio/ip/tcp.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "web/websocket.h"

namespace web::detail {

using WebSocketDone = std::function<void(std::expected<std::shared_ptr<WebSocket>, std::string>)>;
// Hands blocking work to the server's handler workers; false, `task` left as it was, when they
// take no more.
using BlockingTask = std::move_only_function<void()>;
using Offload = std::function<bool(BlockingTask& task)>;

// Runs on the socket's I/O thread: answers the handshake of `req` on `socket` and hands the
// open WebSocket (or the failure) to `done` on the same thread. `keep` holds whatever owns the
// socket's io_context; `offload` runs the socket's RunBlocking work (null: none runs). Returns
// the socket's state from the start of the handshake on, so that a server that stops can close
// it whether or not the handshake is over.
std::weak_ptr<WebSocket::Impl> AcceptWebSocket(boost::asio::ip::tcp::socket socket, std::shared_ptr<void> keep,
                                               std::string remote, const Request& req,
                                               const Headers& responseHeader, const WebSocketOptions& options,
                                               WebSocketDone done, Offload offload = nullptr);

// Closes the socket; on its own I/O thread only.
void Shut(WebSocket::Impl& ws);

// Closes the socket and returns once that is done (the I/O threads must be running).
void CloseAndWait(WebSocket::Impl& ws);

}  // namespace web::detail
