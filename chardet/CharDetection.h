// Names the character set of a text with libchardet, for the description of
// plain-text files. Any failure or a guess below 0.2 confidence gives "UTF-8".
// Stateless: any thread may call it.
#pragma once

#include <cstdint>
#include <string>

namespace tov_shared {

class CharDetection {
public:
    CharDetection() = delete;

    // Character-set name as libchardet spells it ("UTF-8", "ISO-8859-2", ...).
    static std::string detect(const char* data, uint64_t length);

    // The set of the file's first kMaxFileBytes bytes: a large file's head
    // names its encoding as well as the whole file and memory stays bounded.
    static std::string detectFile(const std::string& path);

    static constexpr uint64_t kMaxFileBytes = 1024 * 1024;
};

}  // namespace tov_shared
