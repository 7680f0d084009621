// A tool run that a shutdown must not wait for: the command runs as
// FileTools::runCommand runs it, and once stop is set its whole process group
// is ended (checked at least every 100 ms).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "common/FileTools.h"

namespace tov_shared {

constexpr int kCommandStopped = -3;

// FileTools::runCommand's result, or kCommandStopped when stop
// ended the command or was set before it started.
int runStoppableCommand(const CommandLine& command, char* buffer, int bufferSize,
                        std::vector<std::string>* lines, const std::string& mask, int64_t timeoutMillis,
                        const std::atomic<bool>& stop);

}  // namespace tov_shared
