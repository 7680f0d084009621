// The local device-code file: pairing codes and related values as key and
// value lines, each line obfuscated when the file's "Encode:" header says so.
// Registered accounts live in the configuration file; the agent keeps this
// store for its file format only and never loads or writes it at run time.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace tov_shared {

class ActivationKeys {
public:
    static const std::string PREFIX;   // "Encode:"
    static const std::string VERSION;  // "1.0.0.24"

    // Loads the device-code file (FileTools::getLocalSettingsFile).
    ActivationKeys();
    // Loads the given file instead.
    explicit ActivationKeys(const std::string& path);

    // One line of the file: the obfuscated "key:value" and "\r\n".
    static std::string writeLine(const std::string& key, const std::string& value);
    // Key and value of one trimmed line, decoded first when header is not
    // empty. The first ':' separates them; a line without one is a key whose
    // value is "password".
    static std::pair<std::string, std::string> parseLine(const std::string& line,
                                                         const std::string& header);

    std::map<std::string, std::string> getEntries() const;

private:
    void load(const std::string& path);

    std::map<std::string, std::string> entries;
    mutable std::mutex mtx;  // guards entries; a leaf, never held across a call out
};

}  // namespace tov_shared
