// Access decisions against the Samba share parameters, and the preliminary
// share list. Every denial is a false result with its log line.
#include <grp.h>
#include <unistd.h>

#include <vector>

#include "common/File.h"
#include "common/User.h"
#include "common/ZLog.h"
#include "common/AsciiCase.h"
#include "config/SMBConfig.h"

namespace tov_shared {

namespace {


// Samba counts the account's primary group as membership too.
bool isPrimaryGroup(const User& account, const std::string& group) {
    // getgrgid_r puts the text that gr_name points to into buf, so buf must live until the
    // comparison. An unknown group id returns 0 with found null; that and a failed lookup both
    // count as no match.
    std::vector<char> buf(16384);
    struct group entry;
    struct group* found = nullptr;
    if (getgrgid_r(account.getGid(), &entry, buf.data(), buf.size(), &found) != 0 || !found) {
        return false;
    }
    return group == found->gr_name;
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

}  // namespace

bool SMBConfig::findShare(const std::string& path, SMBShare& share, const User* account) const {
    // For "docs/a/b" this is "docs"; without a slash the whole path is the name. A share named
    // "%u" matches "ann/x" for account ann. The first match wins, and share is written only then,
    // with its text still unsubstituted.
    std::string first = path.substr(0, path.find('/'));
    for (const auto& candidate : shares) {
        std::string name = account ? substituteVariables(*account, candidate.getName())
                                   : candidate.getName();
        if (asciiEqualsIgnoreCase(name, first)) {
            share = candidate;
            return true;
        }
    }
    return false;
}

bool SMBConfig::isUserOnList(const User& account, const std::string& /*guest*/,
                             const std::vector<SMBUser>& users) {
    // The guest name is not a wildcard: an authenticated account is judged by
    // the entries that name it or its groups.
    for (const auto& user : users) {
        // An entry "%u" becomes the name of the account being asked about. Marked entries are
        // compared with groups only, unmarked ones with the account name exactly, case included.
        std::string name = substituteVariables(account, user.getName());
        if (name.empty()) continue;
        if (user.isNisGroup() || user.isOsGroup()) {
            if (account.isMemberOfGroup(name) || isPrimaryGroup(account, name)) return true;
        } else if (name == account.getName()) {
            return true;
        }
    }
    return false;
}

// An empty guest matches nothing, since empty names are skipped; checkAccess counts on that when
// guest access is off. Group entries are passed over.
bool SMBConfig::isGuestOnList(const std::string& guest, const std::vector<SMBUser>& users) {
    for (const auto& user : users) {
        if (user.isNisGroup() || user.isOsGroup()) continue;
        if (!user.getName().empty() && user.getName() == guest) return true;
    }
    return false;
}

// The tests run in a fixed order and the first that decides returns: OS-controlled shares, OS read
// permission, the read-only mark, invalid users, the read list for writes, valid users, and last
// the read and write lists. An account on the invalid list is therefore refused whatever other
// list it is on.
bool SMBConfig::checkAccess(const std::string& virtualPath, const File& file, const User& account,
                            bool readMode) const {
    std::string path = virtualPath;
    // Strips the leading slashes, so "//docs/a" becomes "docs/a"; a path of slashes alone becomes
    // empty.
    path.erase(0, path.find_first_not_of('/') == std::string::npos ? path.size()
                                                                    : path.find_first_not_of('/'));
    SMBShare share;
    if (!findShare(path, share, &account)) return readMode ? file.canRead() : true;

    const std::string local = file.getPath();
    const std::string name = account.getName();
    ZLOG_INFO << "Found " << quoted(path) << ", resource under SMB control";
    ZLOG_INFO << "Testing access to " << quoted(path) << " for share owner " << name;

    if (share.isSkipSmbPerm()) {
        ZLOG_INFO << "Access to " << quoted(path) << " is under OS control, checking...";
        if (!readMode) {
            ZLOG_INFO << "Access (precheck write) to " << local
                      << " granted. Final OS enforcement occurs during attempt";
            return true;
        }
        if (file.canRead()) {
            ZLOG_INFO << "Access to " << local << " granted by OS";
            return true;
        }
        ZLOG_INFO << "Access to " << local << " denied by OS";
        return false;
    }
    if (readMode && !file.canRead()) {
        ZLOG_INFO << "Access to " << local << " restricted by underlying OS";
        return false;
    }
    // Stands before the lists, so a write list entry does not open a read-only share.
    if (!readMode && share.isReadOnly()) {
        ZLOG_INFO << "Access to " << local << " denied. Share is marked as read only";
        return false;
    }

    std::string guest = share.isGuestOk() ? share.getGuestAccount() : std::string();
    if (!guest.empty()) {
        ZLOG_INFO << "Guest access enabled for share. Guest account set to " << quoted(guest);
    }
    if (isGuestOnList(guest, share.getInvalidUsers())) {
        ZLOG_INFO << "Guest account is on invalid users list, checking explicit accounts only";
        guest.clear();
    }
    if (isUserOnList(account, guest, share.getInvalidUsers())) {
        ZLOG_INFO << "Access to " << local << " denied. User " << name << " on invalid users list";
        return false;
    }

    // Looked up before the read list test, because an account on both lists may write; the value
    // is used again at the end.
    const bool onWriteList = isUserOnList(account, guest, share.getWriteList());
    // Samba gives read list members read-only access whatever else holds.
    if (!readMode && !onWriteList && isUserOnList(account, guest, share.getReadList())) {
        ZLOG_INFO << "Access to " << local << " denied. User " << name << " is not on write list";
        return false;
    }
    if (share.getValidUsers().empty()) {
        ZLOG_INFO << "Access to " << local << " granted. Empty valid users list";
        return true;
    }
    // Once this list is filled, being on it is not enough: the account must also be on the read
    // list for reading, or on the write list, which covers both. With valid users "ann, bob" and
    // read list "ann", ann may read and bob gets neither.
    if (!isUserOnList(account, guest, share.getValidUsers())) {
        ZLOG_INFO << "Access to " << local << " denied. User " << name
                  << " is not on valid users list";
        return false;
    }
    if (readMode && isUserOnList(account, guest, share.getReadList())) {
        ZLOG_INFO << "Access to " << local << " granted. User " << name << " is on read list";
        return true;
    }
    if (onWriteList) {
        ZLOG_INFO << "Access to " << local << " granted. User " << name << " is on read/write list";
        return true;
    }
    if (readMode) {
        ZLOG_INFO << "Access to " << local << " denied. User " << name
                  << " is not on read or write lists";
    } else {
        ZLOG_INFO << "Access to " << local << " denied. User " << name << " is not on write list";
    }
    return false;
}

// Builds entries without calling checkAccess, so being listed does not mean that the account may
// open the share. The name is substituted as in findShare, so that a path starting with it leads
// back to the share.
std::vector<ShareEntry> SMBConfig::getPreliminaryShares(const User& account) const {
    std::vector<ShareEntry> entries;
    for (const auto& share : shares) {
        if (!share.isBrowseable()) continue;
        ShareEntry entry;
        std::string name = substituteVariables(account, share.getName());
        entry.setName(name);
        entry.setAlt(name);
        entry.setIcon(0);
        entry.setHideEmpty(false);
        entry.setPath(substituteVariables(account, share.getPath()));
        ZLOG_INFO << "Adding share " << quoted(entry.getName()) << " preliminary SMB share list";
        entries.push_back(entry);
    }
    return entries;
}

}  // namespace tov_shared
