#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <malloc.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "app/customerportal/run.h"
#include "build_stamp.h"  // PORTAL_BUILD_HASH, PORTAL_BUILD_DATE
#include "common/leak_check.h"
#include "common/log.h"

namespace {

// The dynamic loader runs the executable's pre-initialisers right after it has loaded and
// relocated everything, before any shared library's initialiser, the static set-up and main.
// Blocking the handled signals here leaves a SIGHUP of log rotation or a stop signal that comes
// while the process starts pending for the signal thread, instead of ending the process by its
// default action. A raw system call: libc itself is not initialised yet.
void BlockHandledSignalsAtLoad(int, char**, char**) {
  uint64_t set = 0;  // the kernel's signal set: bit N-1 for signal N
  for (int sig : customerportal::kHandledSignals) set |= uint64_t{1} << (sig - 1);
  ::syscall(SYS_rt_sigprocmask, SIG_BLOCK, &set, nullptr, sizeof set);
}

}  // namespace

__attribute__((section(".preinit_array"), used)) static void (*blockHandledSignalsAtLoad)(int, char**, char**) =
    BlockHandledSignalsAtLoad;

int main(int argc, char** argv) {
  // A fixed threshold: glibc would otherwise raise it after the first large free, and the large
  // buffers of later big requests (bodies, their JSON trees) would stay in the worker threads'
  // arenas for good instead of going back to the system when freed.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  customerportal::Run(PORTAL_BUILD_VERSION, PORTAL_BUILD_HASH, PORTAL_BUILD_DATE, argc, argv);
  // Tasks that did not drain in time may still be running: end without static destructors so
  // they never touch torn-down globals.
  common::log::Flush();
  std::fflush(nullptr);
  common::CheckLeaksBeforeExit();
  std::_Exit(0);
}
