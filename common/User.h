// A local account of the machine, checked once through PAM when it is built,
// and the per-thread file-system identity switch that lets the kernel decide
// what a remote user may touch.
//
// Identity is thread state: the file-system uid and gid (setfsuid/setfsgid)
// and the supplementary groups (the raw per-thread setgroups system call;
// glibc's setgroups would change every thread of the process). Impersonating
// gives the thread the account's uid, primary gid and its own supplementary
// groups; reverting gives back the process's effective ids and the
// supplementary groups the process had when it started.
//
// Building a User runs PAM under the process's own identity and leaves the
// calling thread with the identity it had before, whatever the way out.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct pam_message;
struct pam_response;

namespace tov_shared {

class HeldAccountGroups;

class User {
public:
    // Checks name and password through the PAM services in order; never
    // throws for a refusal or a missing account (see isAuthenticated). The
    // root account is refused unless allowRoot is set.
    User(const std::string& name, const std::string& password, const std::string& domain,
         bool allowRoot);
    User(const User&) = delete;
    User& operator=(const User&) = delete;

    // A copy of the checked account, without a new PAM check: for a thread
    // that may outlive the account's owner (a device being relaunched).
    std::shared_ptr<User> copy() const;

    bool isAuthenticated() const { return authenticated; }
    std::string getName() const { return name; }
    std::string getFullName() const { return fullName; }
    std::string getHomeDirectory() const { return homeDirectory; }
    std::string getDomain() const { return domain; }
    std::string getPassword() const { return password; }
    bool isReverted() const { return reverted.load(std::memory_order_relaxed); }
    uid_t getUid() const { return uid; }
    gid_t getGid() const { return gid; }

    // Listed by name in the group's member list; the primary group alone
    // does not count.
    bool isMemberOfGroup(const std::string& group) const;
    // uid 0, or a member of every administrator group.
    bool isAdmin() const;

    // Gives the calling thread the account's identity. Does nothing for an
    // account that failed its check: the thread keeps what it has.
    void impersonate();
    // As impersonate, for threads that must never go on with the process's
    // rights (remote file commands, data transfers): throws
    // file_access_exception when the account is not authenticated or the
    // kernel did not take the switch, and then leaves the thread as it was.
    void impersonateChecked();
    // Back to the process's identity (only for an authenticated account).
    void revertIdentity();
    // Back to the process's identity, unconditionally.
    static void revertThreadIdentity();

    // PAM conversation: answers the echo-off prompt with the password of the
    // transaction in progress. Public only because PAM calls it.
    static int pamConversation(int count, const struct pam_message** messages,
                               struct pam_response** responses, void* appData);

private:
    struct CopyTag {};
    User(const User& other, CopyTag);
    friend class HeldAccountGroups;

    // The supplementary groups a switch to this account gives the thread.
    std::vector<gid_t> groupsToTake() const;

    bool authenticated;
    std::string name;
    std::string fullName;
    std::string homeDirectory;
    std::string domain;
    std::string password;
    std::atomic<bool> reverted;  // informational, written by any thread
    uid_t uid;
    gid_t gid;

    static std::mutex mtx;  // one PAM transaction at a time, process-wide
    static const char* const services[];
    static const char* conversationPassword;  // guarded by mtx
};

// For one task on the calling thread, a data transfer: the account's
// supplementary groups are read once, when it is built, and while it lives
// every switch of this thread to that account (impersonate,
// impersonateChecked, any copy of the User) takes them instead of reading the
// group database again. Switches to other accounts, on other threads or
// after its end read their own. An account that failed its check holds
// nothing. Build and destroy it on the same thread; scopes nest.
class HeldAccountGroups {
public:
    explicit HeldAccountGroups(const User& account);
    // Holds from here on but reads the groups only at the first switch that
    // needs them or at read(), whichever comes first: a transfer reads them
    // while its connect waits for the peer.
    struct Deferred {};
    HeldAccountGroups(const User& account, Deferred);
    ~HeldAccountGroups();
    HeldAccountGroups(const HeldAccountGroups&) = delete;
    HeldAccountGroups& operator=(const HeldAccountGroups&) = delete;

    // Reads the groups now unless they were read. On the building thread.
    void read() const;

private:
    friend class User;
    // The groups held on the calling thread for the account, or null.
    static const std::vector<gid_t>* heldFor(const User& account);

    const bool holds;
    const std::string name;
    const uid_t uid;
    const gid_t gid;
    // Written once, by the building thread, the only one that reads them.
    mutable bool groupsRead;
    mutable std::vector<gid_t> groups;
    const HeldAccountGroups* const outer;
};

// A file-system identity as plain values: what a thread that works for an
// account hands to the child processes and files it makes for that account.
struct AccountIdentity {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;

    // The calling thread's file-system uid, gid and supplementary groups.
    static AccountIdentity ofCallingThread();
    // Gives the calling thread this identity; a ScopedIdentity built before
    // puts the previous one back.
    void applyToThread() const;
};

// Records the calling thread's file-system uid, gid and supplementary groups
// and puts them back when it goes out of scope, exceptions included. Build
// and destroy it on the same thread.
class ScopedIdentity {
public:
    ScopedIdentity();
    ~ScopedIdentity();
    ScopedIdentity(const ScopedIdentity&) = delete;
    ScopedIdentity& operator=(const ScopedIdentity&) = delete;

private:
    uid_t fsuid;
    gid_t fsgid;
    std::vector<gid_t> groups;
};

}  // namespace tov_shared
