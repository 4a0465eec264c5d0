#pragma once
// The terminal gateway's extra listeners, fed with every newly loaded payment-system list.
#include <memory>

#include "core/list_queue.h"

namespace osmp_server {

// Starts the task that takes one payment-system list at a time for the life of the process and
// returns the queue it takes them from (unbuffered: a hand-over completes when it is taken).
std::shared_ptr<core::ListQueue> Init();

}  // namespace osmp_server
