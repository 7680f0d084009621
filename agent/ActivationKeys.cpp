/*
 * Loads a text file of key and value lines into a map, once, at construction, and hands out copies
 * of that map. The first line that is not blank decides how the rest are read: as a header it
 * switches on decoding for the lines after it, otherwise it is itself an entry.
 */
#include "ActivationKeys.h"

#include <boost/algorithm/string/trim.hpp>
#include <vector>

#include "common/File.h"
#include "common/FileTools.h"
#include "common/PasswordObfuscation.h"
#include "common/ZLog.h"

namespace tov_shared {

const std::string ActivationKeys::PREFIX = "Encode:";
const std::string ActivationKeys::VERSION = "1.0.0.24";

namespace {
const char* const kValueWithoutColon = "password";
}

ActivationKeys::ActivationKeys() { load(FileTools::getLocalSettingsFile()); }

ActivationKeys::ActivationKeys(const std::string& path) { load(path); }

// The key must hold no ':', since parseLine splits at the first one; the value may, so "a:b:c"
// reads back as "a" and "b:c".
std::string ActivationKeys::writeLine(const std::string& key, const std::string& value) {
    return PasswordObfuscation::obfuscate(key + ":" + value) + "\r\n";
}

std::pair<std::string, std::string> ActivationKeys::parseLine(const std::string& line,
                                                             const std::string& header) {
    const std::string text = header.empty() ? line : PasswordObfuscation::deobfuscate(line);
    const std::string::size_type colon = text.find(':');
    if (colon == std::string::npos) return {text, kValueWithoutColon};
    return {text.substr(0, colon), text.substr(colon + 1)};
}

std::map<std::string, std::string> ActivationKeys::getEntries() const {
    std::lock_guard<std::mutex> lock(mtx);
    return entries;
}

// A missing or empty file leaves the map empty, and a repeated key keeps its last value.
void ActivationKeys::load(const std::string& path) {
    std::lock_guard<std::mutex> lock(mtx);
    entries.clear();
    if (!File(path).exists()) return;
    ZLOG_INFO << "Device code storage path: " << path;
    std::vector<std::string> lines;
    FileTools::readLines(path, lines, false);
    if (lines.empty()) {
        ZLOG_INFO << "No device code found...waiting for code application";
        return;
    }
    std::string header;
    bool first = true;
    for (std::string line : lines) {
        boost::algorithm::trim(line);
        // Skipped before first is cleared, so blank lines may precede the header.
        if (line.empty()) continue;
        const bool isFirst = first;
        first = false;
        // A line shorter than the prefix simply compares unequal. A later "Encode:" line is an
        // ordinary entry.
        if (isFirst && line.compare(0, PREFIX.size(), PREFIX) == 0) {
            header = PasswordObfuscation::deobfuscate(line.substr(PREFIX.size()));
            continue;
        }
        auto entry = parseLine(line, header);
        entries[entry.first] = entry.second;
    }
}

}  // namespace tov_shared
