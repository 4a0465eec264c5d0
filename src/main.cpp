#include <cstdio>
#include <cstdlib>

#include "app/customerportal/run.h"
#include "build_stamp.h"  // PORTAL_BUILD_HASH, PORTAL_BUILD_DATE
#include "common/log.h"

int main(int argc, char** argv) {
  customerportal::Run(PORTAL_BUILD_VERSION, PORTAL_BUILD_HASH, PORTAL_BUILD_DATE, argc, argv);
  // Tasks that did not drain in time may still be running: end without static destructors so
  // they never touch torn-down globals.
  common::log::Flush();
  std::fflush(nullptr);
  std::_Exit(0);
}
