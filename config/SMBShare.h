// One share section of the Samba configuration, and one entry of its user
// lists. Plain values: lookups hand out copies.
#pragma once

#include <string>
#include <vector>

namespace tov_shared {

// One entry of a Samba user list. The name is kept without its "@", "+" or "&" marker, and the two
// flags record which it had. With either flag set, isUserOnList takes the name as a group and not
// as an account.
class SMBUser {
public:
    explicit SMBUser(const std::string& userName) : name(userName) {}
    std::string getName() const { return name; }
    bool isNisGroup() const { return nisGroup; }
    void setNisGroup(bool value) { nisGroup = value; }
    bool isOsGroup() const { return osGroup; }
    void setOsGroup(bool value) { osGroup = value; }

private:
    std::string name;
    bool nisGroup = false;
    bool osGroup = false;
};

// Filled by shareFrom through the setters, then stored by value in SMBConfig. Name, path and list
// entries may still hold "%H" or "%u": these are substituted at lookup, so the stored text is not
// yet tied to an account.
class SMBShare {
public:
    SMBShare() = default;

    std::string getName() const { return name; }
    void setName(const std::string& value) { name = value; }
    std::string getPath() const { return path; }
    void setPath(const std::string& value) { path = value; }
    std::string getComment() const { return comment; }
    void setComment(const std::string& value) { comment = value; }
    std::string getGuestAccount() const { return guestAccount; }
    void setGuestAccount(const std::string& value) { guestAccount = value; }

    bool isInheritPermissions() const { return inheritPermissions; }
    void setInheritPermissions(bool value) { inheritPermissions = value; }
    bool isValid() const { return valid; }
    void setValid(bool value) { valid = value; }
    bool isReadOnly() const { return readOnly; }
    void setReadOnly(bool value) { readOnly = value; }
    bool isBrowseable() const { return browseable; }
    void setBrowseable(bool value) { browseable = value; }
    bool isGuestOk() const { return guestOk; }
    void setGuestOk(bool value) { guestOk = value; }
    bool isSkipSmbPerm() const { return skipSmbPerm; }
    void setSkipSmbPerm(bool value) { skipSmbPerm = value; }

    // The lists are returned by reference, so the result must not outlive the share or be kept
    // across a set call.
    const std::vector<SMBUser>& getInvalidUsers() const { return invalidUsers; }
    void setInvalidUsers(const std::vector<SMBUser>& value) { invalidUsers = value; }
    const std::vector<SMBUser>& getValidUsers() const { return validUsers; }
    void setValidUsers(const std::vector<SMBUser>& value) { validUsers = value; }
    const std::vector<SMBUser>& getWriteList() const { return writeList; }
    void setWriteList(const std::vector<SMBUser>& value) { writeList = value; }
    const std::vector<SMBUser>& getReadList() const { return readList; }
    void setReadList(const std::vector<SMBUser>& value) { readList = value; }

private:
    std::string name;
    std::string path;
    std::string comment;
    // The same fallback as in shareFrom; checkAccess uses it only when guestOk is set.
    std::string guestAccount = "nobody";
    bool inheritPermissions = false;
    // False here, while shareFrom turns an absent "valid" into true, so a share that was only
    // default-constructed does not pass as valid.
    bool valid = false;
    bool readOnly = false;
    bool browseable = true;
    bool guestOk = false;
    bool skipSmbPerm = false;
    std::vector<SMBUser> invalidUsers;
    std::vector<SMBUser> validUsers;
    std::vector<SMBUser> writeList;
    std::vector<SMBUser> readList;
};

}  // namespace tov_shared
