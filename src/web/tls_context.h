#pragma once
// The TLS context behind web::TlsContext; for src/web only.
#include <boost/asio/ssl/context.hpp>

namespace web {

struct TlsContext {
  boost::asio::ssl::context ctx{boost::asio::ssl::context::tls_server};
};

}  // namespace web
