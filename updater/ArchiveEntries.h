// What an update archive may hold, decided from each entry's stored name and
// Unix mode alone, before anything of the archive is written. Pure: no file
// system access, so the whole entry list is judged first.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tov_shared {
namespace archive_entries {

enum class Kind { Folder, File };

enum class Verdict {
    Accepted,
    VersionConflict,  // the agent executable of the installed version
    Refused,          // a path, type or name an update may not write
};

struct Entry {
    std::string name;           // as stored, components separated by "/"
    uint32_t externalAttributes = 0;  // zip external attributes; Unix mode in the high 16 bits
};

// The layout rules of one archive kind.
struct Rules {
    bool optional = false;
    std::string installedVersion;  // core: "vessolin." + this is a version conflict
    std::string appFolder;         // core: the application folder's name ("vessolinapp")
    std::string logFolder;         // core: a top-level folder the log lives in, empty for none
};

struct Judgement {
    Verdict verdict = Verdict::Accepted;
    Kind kind = Kind::File;
    std::string reason;  // for a refusal
};

Judgement judge(const Entry& entry, const Rules& rules);

// The stored Unix mode when the archive was made on Unix, else 0.
uint32_t unixMode(uint32_t externalAttributes);
// 0755 or 0644 for a file, from its stored execute bits.
uint32_t fileMode(uint32_t externalAttributes);

// "vessolin." and three numeric parts.
bool isAgentExecutableName(const std::string& name);
// Core archives only: entries whose files must stay the owner's alone.
bool isOwnerOnlyName(const std::string& name);

}  // namespace archive_entries
}  // namespace tov_shared
