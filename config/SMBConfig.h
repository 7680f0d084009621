// The machine's Samba configuration as the agent sees it: the share sections
// of the first existing candidate file, with include lines expanded, and the
// decision whether an account may read or write a path inside one of them.
// The decision never grants more than Samba itself would for that share.
//
// No lock of its own: the owner (the desktop's share list) loads a new one
// aside and publishes it whole once loaded; a loaded one is only read.
#pragma once

#include <string>
#include <vector>

#include "config/SMBShare.h"
#include "shared/lightAPI/ShareEntry.h"

namespace tov_shared {

class File;
class User;

class SMBConfig {
public:
    // Parses the first candidate that exists, naming it in used when given;
    // false when none does.
    bool load(const User& account, const std::vector<std::string>& candidates,
              std::string* used = nullptr);
    // Appends the shares of one file; false after a logged failure.
    bool parse(const User& account, const std::string& path);
    // Writes the configuration with its includes expanded into a new private
    // temporary file and returns its path; general_file_exception when that
    // file cannot be written.
    std::string preprocess(const User& account, const std::string& path);

    // Asks smbd for its configuration file; true when it names one that exists.
    static bool querySambaConfigPath(std::string& path);

    static std::vector<SMBUser> parseUserList(const std::string& value);
    static std::string substituteVariables(const User& account, const std::string& text);
    static void logUserList(const std::string& label, const std::vector<SMBUser>& users);

    const std::vector<SMBShare>& getShares() const { return shares; }
    void clear() { shares.clear(); }

    // Access to the local file behind the virtual path "/<share>/...";
    // readMode false asks for writing.
    bool checkAccess(const std::string& path, const File& file, const User& account,
                     bool readMode) const;
    // The share controlling path (no leading '/'): its first component names
    // the share, compared ignoring case, after the account's substitutions
    // when an account is given.
    bool findShare(const std::string& path, SMBShare& share, const User* account = nullptr) const;
    static bool isUserOnList(const User& account, const std::string& guest,
                             const std::vector<SMBUser>& users);
    static bool isGuestOnList(const std::string& guest, const std::vector<SMBUser>& users);
    std::vector<ShareEntry> getPreliminaryShares(const User& account) const;

    // Samba's boolean words: yes/no, true/false, 1/0, on/off, y/n, any case.
    // Anything else gives the default.
    static bool parseSambaBool(const std::string& value, bool defaultValue);

private:
    std::vector<std::string> expandIncludes(const User& account, const std::string& path,
                                            std::vector<std::string>& chain) const;

    std::vector<SMBShare> shares;
};

}  // namespace tov_shared
