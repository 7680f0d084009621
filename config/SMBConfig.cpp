/*
 * Turns a Samba configuration into a list of shares. load hands the first candidate that exists to
 * parse, which has preprocess flatten the includes into a private temporary file, reads that as an
 * INI tree and builds one share per section, with [global] supplying defaults. Sections that are
 * browseable, valid and have a path are appended to shares, the only state kept between calls, so
 * loading again into the same object needs clear first. querySambaConfigPath stands apart and asks
 * smbd which file it uses.
 */
#include "config/SMBConfig.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/algorithm/string/trim.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "common/Exceptions.h"
#include "common/File.h"
#include "common/FileTools.h"
#include "common/ReadIniDuplicate.h"
#include "common/StringTools.h"
#include "common/User.h"
#include "common/ZLog.h"
#include "common/AsciiCase.h"

namespace tov_shared {

namespace pt = boost::property_tree;

namespace {

// Run as a shell pipeline, this ends with grep's exit status, so output without a CONFIGFILE line
// already counts as a failed command in querySambaConfigPath.
const char* const SAMBA_QUERY = "smbd --build-options | grep CONFIGFILE";
const char* const SAMBA_CONFIG_PREFIX = "CONFIGFILE:";

// Include chains deeper than this are cut; Samba itself nests far less.
constexpr size_t kMaxIncludeDepth = 16;

// Samba compares parameter names ignoring case and white space
// ("Read Only", "readonly" and "read only" are one parameter).
std::string parameterKey(const std::string& name) {
    std::string key;
    for (char c : name) {
        if (c != ' ' && c != '\t') key += asciiLower(c);
    }
    return key;
}


// The parameters of one section, with the [global] section's values as
// defaults for the Samba parameters a share does not set itself.
class SectionParameters {
public:
    // Keeps references into the parsed tree, so the tree must outlive the object. A null global
    // turns the fallback off, which is how shareFrom makes its own-only lookups.
    SectionParameters(const pt::ptree& section, const pt::ptree* global)
        : section_(section), global_(global) {}

    // The share's own value, when the share has the parameter.
    std::optional<std::string> own(const char* name) const { return find(section_, name); }

    // The share's value, else the global one.
    std::optional<std::string> value(const char* name) const {
        // A parameter present with an empty value still counts as set: own returns an empty
        // string, not nullopt, so [global] is not consulted. flagFrom differs, since it skips
        // empty values.
        auto v = own(name);
        if (!v && global_) v = find(*global_, name);
        return v;
    }

    std::string text(const char* name, const std::string& absent = std::string()) const {
        auto v = value(name);
        return v ? *v : absent;
    }

    const pt::ptree* global() const { return global_; }
    const pt::ptree& section() const { return section_; }

    static std::optional<std::string> find(const pt::ptree& tree, const char* name) {
        const std::string wanted = parameterKey(name);
        for (const auto& child : tree) {
            if (parameterKey(child.first) == wanted) return child.second.data();
        }
        return std::nullopt;
    }

private:
    const pt::ptree& section_;
    const pt::ptree* global_;
};

struct FlagWord {
    const char* name;
    bool inverted;     // "writeable" means not "read only"
    bool wordDefault;  // what a value that is no boolean word reads as
};

// Applies each present, non-empty word of one flag in order; the last wins.
// Returns nothing when the tree sets none of them.
std::optional<bool> flagFrom(const pt::ptree& tree, const std::vector<FlagWord>& words) {
    // Stays empty until some word is set, so that flag can tell "not set here" from "set to no"
    // and ask [global] only in the first case.
    std::optional<bool> result;
    for (const auto& word : words) {
        auto v = SectionParameters::find(tree, word.name);
        if (!v || v->empty()) continue;
        bool parsed = SMBConfig::parseSambaBool(*v, word.wordDefault);
        result = word.inverted ? !parsed : parsed;
    }
    return result;
}

// The share's own words decide; only when it sets none do the global ones.
bool flag(const SectionParameters& params, const std::vector<FlagWord>& words, bool absent) {
    // The fallback covers the whole group of spellings: "writeable = yes" in a share keeps a
    // global "read only = yes" from being looked at, where a lookup word by word would mix the
    // two.
    auto v = flagFrom(params.section(), words);
    if (!v && params.global()) v = flagFrom(*params.global(), words);
    return v ? *v : absent;
}

SMBShare shareFrom(const std::string& name, const pt::ptree& section, const pt::ptree* global) {
    // The system's own keys ("valid", "skip smb perm") and the share's
    // identity ("path", "comment") are never taken from [global].
    SectionParameters params(section, global);
    SectionParameters ownOnly(section, nullptr);
    SMBShare share;
    share.setName(name);
    share.setComment(ownOnly.text("comment"));
    share.setPath(ownOnly.text("path"));
    share.setGuestAccount(params.text("guest account", "nobody"));
    share.setInheritPermissions(SMBConfig::parseSambaBool(params.text("inherit permissions"), false));
    // An absent "valid" reads as an empty text, which is no boolean word, so the default true
    // applies.
    share.setValid(SMBConfig::parseSambaBool(ownOnly.text("valid"), true));
    share.setGuestOk(flag(params, {{"guest ok", false, false}, {"public", false, false}}, false));
    share.setSkipSmbPerm(SMBConfig::parseSambaBool(ownOnly.text("skip smb perm"), false));
    // "writeable = no" parses to false and is then inverted, so it marks the share read only just
    // as "read only = yes" does.
    share.setReadOnly(flag(params,
                           {{"read only", false, false},
                            {"writeable", true, true},
                            {"writable", true, true},
                            {"write ok", true, true}},
                           false));
    share.setBrowseable(
        flag(params, {{"browseable", false, true}, {"browsable", false, true}}, true));
    share.setInvalidUsers(SMBConfig::parseUserList(params.text("invalid users")));
    share.setValidUsers(SMBConfig::parseUserList(params.text("valid users")));
    share.setWriteList(SMBConfig::parseUserList(params.text("write list")));
    share.setReadList(SMBConfig::parseUserList(params.text("read list")));
    return share;
}

void logShare(const SMBShare& share) {
    ZLOG_INFO << "name: " << share.getName();
    ZLOG_INFO << "comment: " << share.getComment();
    ZLOG_INFO << "path: " << share.getPath();
    ZLOG_INFO << "guest account: " << share.getGuestAccount();
    ZLOG_INFO << "inherit: " << share.isInheritPermissions();
    ZLOG_INFO << "read only: " << share.isReadOnly();
    ZLOG_INFO << "browsable: " << share.isBrowseable();
    ZLOG_INFO << "guest ok: " << share.isGuestOk();
    ZLOG_INFO << "use OS perms: " << share.isSkipSmbPerm();
    SMBConfig::logUserList("invalid users: ", share.getInvalidUsers());
    SMBConfig::logUserList("valid users: ", share.getValidUsers());
    SMBConfig::logUserList("write list: ", share.getWriteList());
    SMBConfig::logUserList("read list: ", share.getReadList());
}

// Creates path exclusively, readable by the process only, and writes the
// lines; false on any failure (an existing file included).
bool writePrivateLines(const std::string& path, const std::vector<std::string>& lines) {
    // O_EXCL makes a name that already exists a failure, a link included, so the text goes only
    // into a file this call created. Mode 0600 applies from its creation on.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::string text;
    for (const auto& line : lines) {
        text += line;
        text += '\n';
    }
    const char* p = text.data();
    size_t left = text.size();
    bool ok = true;
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    // close can report a write error that was delayed, so it counts too. A half-written file is
    // unlinked here because parse never learns its name when preprocess throws.
    if (::close(fd) != 0) ok = false;
    if (!ok) ::unlink(path.c_str());
    return ok;
}

// Resolves links, "." and ".." so that two spellings of one file compare equal in the include
// check. When realpath fails, for example on a file that does not exist, the path serves as given.
std::string identityOf(const std::string& path) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved)) return resolved;
    return path;
}

}  // namespace

// The value must match a whole word and is not trimmed. An empty text matches none and gives the
// default, which shareFrom relies on for absent parameters.
bool SMBConfig::parseSambaBool(const std::string& value, bool defaultValue) {
    static const char* const yes[] = {"yes", "true", "1", "on", "y"};
    static const char* const no[] = {"no", "false", "0", "off", "n"};
    for (const char* word : yes) {
        if (asciiEqualsIgnoreCase(value, word)) return true;
    }
    for (const char* word : no) {
        if (asciiEqualsIgnoreCase(value, word)) return false;
    }
    return defaultValue;
}

bool SMBConfig::load(const User& account, const std::vector<std::string>& candidates,
                     std::string* used) {
    // Existence alone ends the search: parse's result is not looked at, so a first file that fails
    // to parse still gives true and is named in used, and later candidates are not tried.
    for (const auto& candidate : candidates) {
        if (File(candidate).exists()) {
            parse(account, candidate);
            if (used) *used = candidate;
            return true;
        }
        ZLOG_INFO << "SMB configuration file not found: " << candidate;
    }
    return false;
}

bool SMBConfig::parse(const User& account, const std::string& path) {
    ZLOG_INFO << "Reading SMB Configuration: " << path;
    std::string current = path;
    std::string temporary;
    try {
        temporary = preprocess(account, path);
        current = temporary;
        ZLOG_INFO << "SMB Configuration preprocess results stored in: " << temporary;

        pt::ptree tree;
        pt::ini_parser::read_ini_dup(temporary, tree, std::locale());

        const pt::ptree* global = nullptr;
        for (const auto& entry : tree) {
            if (asciiEqualsIgnoreCase(entry.first, "global")) {
                global = &entry.second;
                break;
            }
        }
        for (const auto& entry : tree) {
            // Compared by address: the section that supplies the defaults is not given itself as
            // its own fallback.
            const pt::ptree* defaults = (&entry.second == global) ? nullptr : global;
            SMBShare share = shareFrom(entry.first, entry.second, defaults);
            if (share.isBrowseable() && !share.getPath().empty() && share.isValid()) {
                shares.push_back(share);
                logShare(share);
            }
        }
    } catch (const std::exception& e) {
        ZLOG_WARNING << "Error reading: " << e.what() << ", " << current;
        // temporary is still empty when preprocess threw, and then there is nothing to remove.
        // Shares appended before the failure stay in the list.
        if (!temporary.empty()) File(temporary).remove(false);
        return false;
    } catch (...) {
        ZLOG_WARNING << "Error reading: " << current;
        if (!temporary.empty()) File(temporary).remove(false);
        return false;
    }
    ZLOG_INFO << "Removing SMB Configuration preprocessor temp file: " << temporary;
    File(temporary).remove(true);
    return true;
}

// Replaces each include line in place by the included file's lines, recursively. Parameters of an
// included file that come before any section header therefore belong to the section the include
// line stands in. chain holds the files being expanded now, outermost first.
std::vector<std::string> SMBConfig::expandIncludes(const User& account, const std::string& path,
                                                   std::vector<std::string>& chain) const {
    std::vector<std::string> lines;
    std::vector<std::string> out;
    // readLines refuses what is not a bounded regular file (a FIFO would
    // block the parse, /dev/zero would grow without end).
    if (!FileTools::readLines(path, lines, true)) {
        if (!chain.empty()) ZLOG_WARNING << "SMB configuration include " << path << " unreadable, skipped";
        return out;
    }
    // Pushed only after a successful read and popped at the end, so chain has its old content
    // again when the call returns.
    chain.push_back(identityOf(path));
    for (const auto& line : lines) {
        std::string key, value;
        bool isInclude = FileTools::splitKeyValue(line, "=", "#", true, key, value) &&
                         !key.empty() && !value.empty() && parameterKey(key) == "include";
        if (!isInclude) {
            out.push_back(line);
            continue;
        }
        std::string included = substituteVariables(account, value);
        ZLOG_INFO << "Including inline SMB configuration file: " << included;
        std::string identity = identityOf(included);
        bool cycle = false;
        // Only files still being expanded count. If a includes b and b includes a, the second a is
        // cut, while a including b twice in a row expands b both times.
        for (const auto& open : chain) cycle = cycle || open == identity;
        if (cycle) {
            ZLOG_WARNING << "SMB configuration include loops back to " << included << ", skipped";
            continue;
        }
        // The top file counts as one, so with a limit of 16 it may have 15 levels of includes
        // below it; the sixteenth is skipped.
        if (chain.size() >= kMaxIncludeDepth) {
            ZLOG_WARNING << "SMB configuration includes nest too deep at " << included << ", skipped";
            continue;
        }
        auto nested = expandIncludes(account, included, chain);
        out.insert(out.end(), nested.begin(), nested.end());
    }
    chain.pop_back();
    return out;
}

std::string SMBConfig::preprocess(const User& account, const std::string& path) {
    std::string temporary = FileTools::getUniqueName();
    ZLOG_INFO << "Generating temporary file: " << temporary;
    std::vector<std::string> chain;
    std::vector<std::string> out = expandIncludes(account, path, chain);
    if (!writePrivateLines(temporary, out)) {
        throw general_file_exception("Unable to write " + temporary);
    }
    return temporary;
}

// Splits at commas and tabs, then finish cleans each piece and appends a user. "@staff, +wheel,
// bob" gives staff with both group marks, wheel as an OS group and bob with neither. A repeated
// name is kept twice.
std::vector<SMBUser> SMBConfig::parseUserList(const std::string& value) {
    std::vector<SMBUser> users;
    std::string piece;
    auto finish = [&users](std::string text) {
        std::string unquoted;
        for (char c : text) {
            if (c != '"') unquoted += c;
        }
        auto trim = [](std::string s) {
            size_t b = s.find_first_not_of(" \t\r\n\f\v");
            if (b == std::string::npos) return std::string();
            size_t e = s.find_last_not_of(" \t\r\n\f\v");
            return s.substr(b, e - b + 1);
        };
        std::string name = trim(unquoted);
        bool nis = false, os = false;
        // Markers may be combined and each adds its flag: "+&staff" sets both, as "@staff" does.
        // Quotes are gone by now, so a marker inside them counts as well.
        while (!name.empty() && (name[0] == '@' || name[0] == '+' || name[0] == '&')) {
            if (name[0] == '@') nis = os = true;
            if (name[0] == '+') os = true;
            if (name[0] == '&') nis = true;
            name.erase(0, 1);
        }
        // The second trim covers a blank after the marker, as in "@ staff". Empty pieces, from
        // ",," or an empty value, add no user.
        name = trim(name);
        if (name.empty()) return;
        SMBUser user(name);
        user.setNisGroup(nis);
        user.setOsGroup(os);
        users.push_back(user);
    };
    for (char c : value) {
        if (c == ',' || c == '\t') {
            finish(piece);
            piece.clear();
        } else {
            piece += c;
        }
    }
    finish(piece);
    return users;
}

std::string SMBConfig::substituteVariables(const User& account, const std::string& text) {
    // %H goes first, so a "%u" inside the home directory is replaced as well. For ann with home
    // /home/ann, "%H/%u" becomes "/home/ann/ann".
    std::string result = StringTools::replaceAll(text, "%H", account.getHomeDirectory());
    return StringTools::replaceAll(result, "%u", account.getName());
}

void SMBConfig::logUserList(const std::string& label, const std::vector<SMBUser>& users) {
    if (users.empty()) return;
    ZLOG_INFO << [&] {
        std::string line = label;
        for (size_t i = 0; i < users.size(); ++i) {
            if (i) line += ' ';
            line += "[user=" + users[i].getName() +
                    ", nis group=" + (users[i].isNisGroup() ? "1" : "0") +
                    ", os group=" + (users[i].isOsGroup() ? "1" : "0") + "]";
        }
        return line;
    }();
}

bool SMBConfig::querySambaConfigPath(std::string& path) {
    path.clear();
    ZLOG_INFO << "Querying the Samba Config file by smbd command: " << SAMBA_QUERY;
    std::vector<char> buffer(4096);
    std::vector<std::string> lines;
    const int status = FileTools::runCommand(SAMBA_QUERY, "r", buffer.data(),
                                             static_cast<int>(buffer.size()), &lines, "", true,
                                             nullptr, 3600000);
    if (status != 0) {
        std::string joined;
        for (const std::string& line : lines) joined += boost::algorithm::trim_copy(line);
        ZLOG_INFO << "smbd command failed, error message: " << joined;
        return false;
    }
    for (const std::string& raw : lines) {
        const std::string line = boost::algorithm::trim_copy(raw);
        // The trimmed line "CONFIGFILE: /etc/samba/smb.conf" gives the path after the prefix,
        // without its leading blank. A line shorter than the prefix just compares unequal.
        if (line.compare(0, std::strlen(SAMBA_CONFIG_PREFIX), SAMBA_CONFIG_PREFIX) == 0) {
            path = boost::algorithm::trim_copy(line.substr(std::strlen(SAMBA_CONFIG_PREFIX)));
            break;
        }
    }
    ZLOG_INFO << "smbd command returned samba config path: " << path;
    return !path.empty() && File(path).exists();
}

}  // namespace tov_shared
