#pragma once
// How far a client has taken what was sent to it, for src/web only. Apart from the files that
// include Asio: the kernel's TCP header and the C library's cannot share a translation unit.
#include <cstdint>

namespace web::detail {

// The bytes of the connection `fd` that the peer's side has acknowledged so far (they only grow);
// 0 when the kernel cannot tell.
uint64_t BytesAcknowledged(int fd);

}  // namespace web::detail
