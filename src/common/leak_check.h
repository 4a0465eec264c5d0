#pragma once
// The process ends by _Exit (tasks that did not drain may still run), which skips the leak
// check a checked build makes at exit: it is made here instead, so those ends still catch a leak.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define PORTAL_LEAK_CHECK 1
#endif
#endif
#if !defined(PORTAL_LEAK_CHECK) && defined(__SANITIZE_ADDRESS__)
#define PORTAL_LEAK_CHECK 1
#endif
#ifdef PORTAL_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace common {

// A leak found ends the process with the sanitizer's status and report.
inline void CheckLeaksBeforeExit() {
#ifdef PORTAL_LEAK_CHECK
  __lsan_do_leak_check();
#endif
}

}  // namespace common
