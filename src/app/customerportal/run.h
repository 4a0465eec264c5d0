#pragma once
#include <string>

namespace customerportal {

// The life of the process: command line, configuration, logging, start-up of every
// subsystem, then the wait for a stop signal and the drain. Returns after the drain.
void Run(const std::string& buildVersion, const std::string& buildHash, const std::string& buildDate,
         int argc, char** argv);

}  // namespace customerportal
