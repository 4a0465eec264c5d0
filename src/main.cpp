#include <cstdio>
#include <cstdlib>

#include <malloc.h>

#include "app/customerportal/run.h"
#include "build_stamp.h"  // PORTAL_BUILD_HASH, PORTAL_BUILD_DATE
#include "common/log.h"

// Runs before every other constructor of the program and before main: a SIGHUP of log rotation
// or a stop signal that comes while the static set-up runs stays pending for the signal thread
// instead of ending the process by its default action. Only the loader's own work and the
// shared libraries' set-up come before it.
__attribute__((constructor(101))) static void BlockHandledSignalsFirst() { customerportal::BlockHandledSignals(); }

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
  std::_Exit(0);
}
