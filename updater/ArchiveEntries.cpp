/*
 * Judges one archive entry at a time and derives the mode its file may get. The tests in judge run
 * in a fixed order: the version conflict, the form of the name, the stored type and then, for core
 * archives only, the place in the installation. The first test that fails settles the verdict.
 * Nothing is kept between calls, so a rule that spans several entries has to be kept by the
 * caller.
 */
#include "ArchiveEntries.h"

#include <sys/stat.h>

#include <boost/algorithm/string/predicate.hpp>

#include "common/Utilities.h"
#include "common/config_values.h"

namespace tov_shared {
namespace archive_entries {

namespace {

// Empty parts are kept: "a//b" gives "a", "" and "b", so that judge can refuse it. There is at
// least one part in the result, which parts.front() in judge needs.
std::vector<std::string> components(const std::string& name) {
    std::vector<std::string> parts;
    std::string part;
    for (char c : name) {
        if (c == '/') {
            parts.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    parts.push_back(part);
    return parts;
}

Judgement refused(const std::string& reason) { return {Verdict::Refused, Kind::File, reason}; }

// Top-level names of the installation an update never writes: the live agent,
// the running updater, the settings and the updater's own state files.
bool isReservedTopLevel(const std::string& name) {
    static const char* const reserved[] = {
        "vessolin.connector", "vessolin", ".vessolin-config", ".vessolin-config-debug",
        "vessolin.update.status", "vessolin.update.last", ".vessolin.lock",
        ".vessolin-local.txt", ".vessolin-local-debug.txt", "update.zip", "optional.zip",
    };
    for (const char* r : reserved)
        if (name == r) return true;
    return boost::algorithm::starts_with(name, config_values::ZAVIC_VERSION_PREFIX);
}

}  // namespace

// 0x81ED0000 gives 0x81ED, octal 0100755: a regular file of mode 0755.
uint32_t unixMode(uint32_t externalAttributes) { return externalAttributes >> 16; }

uint32_t fileMode(uint32_t externalAttributes) {
    // One execute bit of the three is enough: 0100744 gives 0755. The other stored bits, setuid
    // among them, are dropped.
    return (unixMode(externalAttributes) & 0111) ? 0755 : 0644;
}

bool isAgentExecutableName(const std::string& name) {
    return Utilities::isVersionFileName(config_values::ZAVIC_PREFIX + ".", name, false);
}

bool isOwnerOnlyName(const std::string& name) {
    if (boost::algorithm::iequals(name, config_values::UPDATER)) return true;
    for (const char* tool : {"arp-scan", "smbclient", "mount.cifs", "nmblookup"})
        if (boost::algorithm::ends_with(name, tool)) return true;
    return isAgentExecutableName(name);
}

Judgement judge(const Entry& entry, const Rules& rules) {
    const std::string& name = entry.name;
    // Before every other test of the entry.
    if (!rules.optional && name == config_values::ZAVIC_PREFIX + "." + rules.installedVersion)
        return {Verdict::VersionConflict, Kind::File, "version conflict"};
    if (name.empty() || name[0] == '/') return refused("absolute or empty name");
    if (name.find('\\') != std::string::npos || name.find('\0') != std::string::npos)
        return refused("backslash or NUL in name");
    const bool folder = name.back() == '/';
    // One trailing slash marks a folder and is cut before the split; "a//" still leaves an empty
    // part and is refused.
    const std::vector<std::string> parts = components(folder ? name.substr(0, name.size() - 1) : name);
    for (const std::string& part : parts) {
        if (part == "..") return refused("parent folder component");
        if (part.empty() || part == ".") return refused("empty component");
    }
    // Mode 0120777 carries the link type and is refused. With no stored type, the trailing slash
    // alone tells folder from file.
    const uint32_t type = unixMode(entry.externalAttributes) & S_IFMT;
    // A stored type, when there is one, must match the name's.
    if (type != 0 && type != static_cast<uint32_t>(folder ? S_IFDIR : S_IFREG))
        return refused("link or special file");
    const Kind kind = folder ? Kind::Folder : Kind::File;
    if (rules.optional) return {Verdict::Accepted, kind, ""};

    const std::string& top = parts.front();
    // Only the first component is compared, so a reserved name deeper inside the application
    // folder does not count.
    if (isReservedTopLevel(top)) return refused("names a file of the installation");
    if (!rules.logFolder.empty() && top == rules.logFolder) return refused("names the log folder");
    if (top == rules.appFolder) return {Verdict::Accepted, kind, ""};
    if (parts.size() > 1 || folder) return refused("folder outside the application folder");
    return {Verdict::Accepted, Kind::File, ""};
}

}  // namespace archive_entries
}  // namespace tov_shared
