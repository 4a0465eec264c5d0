#pragma once
// The terminal tests read the binary's process log through these names.
#include "support/test_log.h"

namespace osmptest {
using testsupport::LogPath;
using testsupport::ReadLog;
}  // namespace osmptest
