// Finding one log line by its level and its text, whatever the switchable
// parts between them (source location, thread id) hold.
#pragma once

#include <sstream>
#include <string>

namespace tov_shared {
namespace testing_support {

// Whether text holds a line written at level (its name, e.g. "INFO") whose
// message is exactly message.
inline bool loggedAt(const std::string& text, const std::string& level, const std::string& message) {
    const std::string levelTag = " [" + level + "] ";
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t at = line.find(levelTag);
        if (at == std::string::npos || line.size() < message.size()) continue;
        const std::size_t start = line.size() - message.size();
        if (start < at + levelTag.size() || line.compare(start, std::string::npos, message) != 0) continue;
        // The message follows the header's last blank.
        if (start == at + levelTag.size() || line[start - 1] == ' ') return true;
    }
    return false;
}

}  // namespace testing_support
}  // namespace tov_shared
