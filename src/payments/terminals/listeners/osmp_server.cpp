#include "payments/terminals/listeners/osmp_server.h"

#include <thread>

namespace osmp_server {
namespace {

// The listeners themselves come later; until then a list is taken and nothing is applied, so
// that the reloader's hand-overs still complete one by one.
void applyLists(std::stop_token stop, std::shared_ptr<core::ListQueue> queue) {
  while (auto list = queue->Receive(stop)) {
  }
}

}  // namespace

std::shared_ptr<core::ListQueue> Init() {
  auto queue = std::make_shared<core::ListQueue>();
  // Destroyed at exit: the stop request wakes a waiting Receive.
  static std::jthread receiver;
  receiver = std::jthread(applyLists, queue);
  return queue;
}

}  // namespace osmp_server
