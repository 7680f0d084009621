/*
 * Checks a login through PAM and lets single threads work on files under the account's identity.
 * The constructor tries the PAM services in turn and, once one accepts, fills the object from the
 * passwd entry; until then authenticated stays false and the switching methods do nothing or
 * throw. A switch sets the file system uid and gid and the supplementary groups of the calling
 * thread, leaving the effective ids alone so that the process's identity can be taken back.
 * ScopedIdentity saves and restores a thread's identity around such changes, and HeldAccountGroups
 * spares repeated group look-ups while it lives.
 */
#include "common/User.h"

#include <grp.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "common/Exceptions.h"
#include "common/StringTools.h"
#include "common/ZLog.h"

namespace tov_shared {

namespace {

// Every group list in /etc/group that names the account must pass.
const char* const kAdministratorGroups = "administrators";

const size_t kPasswdBufferSize = 16384;
// lookupEntry doubles its buffer from 16 KiB up to this 1 MiB, six doublings, and then gives up.
const size_t kLookupBufferLimit = 1 << 20;

// There is no call that only reads these ids. An id of -1 is invalid, so the kernel changes
// nothing and returns the one in force.
uid_t currentFsUid() { return static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))); }
gid_t currentFsGid() { return static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))); }

// The kernel keeps supplementary groups per thread; the raw calls read and
// change the calling thread only.
std::vector<gid_t> currentThreadGroups() {
    // The call with size 0 asks for the count only. If the list no longer fits when it is read,
    // the call fails and another round starts. A failed read ends in an empty list, the same
    // answer as for a thread without groups.
    for (int attempt = 0; attempt < 4; ++attempt) {
        long n = ::syscall(SYS_getgroups, 0, nullptr);
        if (n <= 0) return {};
        std::vector<gid_t> groups(static_cast<size_t>(n));
        long got = ::syscall(SYS_getgroups, n, groups.data());
        if (got >= 0) {
            groups.resize(static_cast<size_t>(got));
            return groups;
        }
    }
    return {};
}

// The C library's setgroups would change all threads of the process. An empty list drops every
// supplementary group; false means the kernel refused.
bool setThreadGroups(const std::vector<gid_t>& groups) {
    return ::syscall(SYS_setgroups, groups.size(), groups.empty() ? nullptr : groups.data()) == 0;
}

// The process's own supplementary groups, read before any thread changed its
// own: at static initialisation, or at the latest before the first switch.
const std::vector<gid_t>& processGroups() {
    // A function-local static, so a first use during another file's static initialisation also
    // finds it filled. It is read once and not refreshed.
    static const std::vector<gid_t> groups = currentThreadGroups();
    return groups;
}
const bool processGroupsRecorded = (processGroups(), true);

// Reports no failure: setfsuid and setfsgid return the previous id whether or not they worked. A
// caller that must be sure has to read the ids back, as impersonateChecked does.
void applyIdentity(uid_t fsuid, gid_t fsgid, const std::vector<gid_t>& groups) {
    ::setfsuid(fsuid);
    ::setfsgid(fsgid);
    setThreadGroups(groups);
}

// Goes to the process's effective ids, not to whatever the thread had before its last switch;
// ScopedIdentity is for that.
void applyProcessIdentity() { applyIdentity(::geteuid(), ::getegid(), processGroups()); }

// The account's own groups as initgroups would give them (primary included).
std::vector<gid_t> accountGroups(const std::string& account, gid_t primary) {
    int count = 64;
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::vector<gid_t> groups(static_cast<size_t>(count));
        int n = count;
        if (::getgrouplist(account.c_str(), primary, groups.data(), &n) >= 0) {
            groups.resize(static_cast<size_t>(n));
            return groups;
        }
        // A list that is too small makes getgrouplist store the needed size in n: an account in
        // 100 groups fails with 64 places and fits in the next round. Doubling covers a system
        // that does not raise n.
        count = n > count ? n : count * 2;
    }
    ZLOG_WARNING << "Unable to read the groups of " << account << "; using its primary group only";
    return {primary};
}

// Reentrant passwd/group lookups with a buffer that grows on ERANGE.
template <typename Entry, typename Key, typename Lookup>
bool lookupEntry(Lookup lookup, Key key, Entry& entry, std::vector<char>& buffer) {
    // The strings in entry point into buffer, so the caller must keep buffer unchanged for as long
    // as it uses entry.
    buffer.resize(kPasswdBufferSize);
    for (;;) {
        Entry* result = nullptr;
        int rc = lookup(key, &entry, buffer.data(), buffer.size(), &result);
        if (rc == ERANGE && buffer.size() < kLookupBufferLimit) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        // An rc of 0 with no result means there is no such entry; that and a real error both give
        // false.
        return rc == 0 && result != nullptr;
    }
}

std::string trim(const char* text) {
    if (!text) return std::string();
    std::string s(text);
    const char* blanks = " \t\r\n\f\v";
    size_t first = s.find_first_not_of(blanks);
    if (first == std::string::npos) return std::string();
    size_t last = s.find_last_not_of(blanks);
    return s.substr(first, last - first + 1);
}

// Frees the first count texts and then the array. Each text is overwritten before it is freed,
// because it may be a copy of the password. The conversation passes the index it stopped at, which
// is the number of slots filled so far.
void freeResponses(struct pam_response* responses, int count) {
    for (int i = 0; i < count; ++i) {
        if (responses[i].resp) {
            ::explicit_bzero(responses[i].resp, std::strlen(responses[i].resp));
            std::free(responses[i].resp);
        }
    }
    std::free(responses);
}

// Points the conversation at one password for the duration of a transaction.
class ConversationPassword {
public:
    // Keeps only the pointer, so the password string must outlive this object. The slot is shared
    // by the whole process; hold User::mtx while one of these exists.
    ConversationPassword(const char*& slot, const char* password) : slot_(slot) { slot_ = password; }
    ~ConversationPassword() { slot_ = nullptr; }

private:
    const char*& slot_;
};

// PAM's fail delay, asked for by modules such as pam_unix after a wrong
// password, is paid per service tried; the caller that owns the login pays
// one delay instead. Called by PAM at the end of each authentication.
void suppressFailDelay(int status, unsigned delay, void* /*appData*/) {
    if (status != PAM_SUCCESS && delay > 0) ZLOG_DEBUG1 << "PAM fail delay suppressed: " << delay << " us";
}

// Ends a started transaction with its last status, also on an exception.
class PamTransaction {
public:
    ~PamTransaction() {
        if (handle) ::pam_end(handle, status);
    }
    void end() {
        ::pam_end(handle, status);
        // Keeps the destructor from ending the same transaction twice.
        handle = nullptr;
    }
    pam_handle_t* handle = nullptr;
    int status = PAM_SUCCESS;
};

}  // namespace

// Held through one service's transaction: conversationPassword is a single slot, and two logins at
// once could answer with each other's password.
std::mutex User::mtx;
const char* const User::services[] = {"vessolin", "common-auth", "login", "sshd",
                                      "netatalk", "system-auth", ""};
const char* User::conversationPassword = nullptr;

User::User(const std::string& loginName, const std::string& givenPassword,
           const std::string& givenDomain, bool allowRoot)
    : authenticated(false), name(loginName), reverted(false), uid(static_cast<uid_t>(-1)),
      gid(static_cast<gid_t>(-1)) {
    // PAM and the passwd lookup need the process's rights; the caller gets
    // its own identity back on every way out.
    ScopedIdentity restoreCaller;
    revertThreadIdentity();

    int status = PAM_AUTH_ERR;
    bool success = false;
    // A service that cannot start or refuses the login leads to the next one; the first to accept
    // ends the loop. An exception ends it as a failure without trying the rest.
    for (const char* const* service = services; **service && !success; ++service) {
        try {
            // Locked anew for each service, so other logins may run in between. Declared first, it
            // is released last, after the transaction has ended and the password slot is cleared.
            std::lock_guard<std::mutex> lock(mtx);
            ZLOG_INFO << "AUTH START: user=" << loginName << ", service=" << *service;
            ConversationPassword conversation(conversationPassword, givenPassword.c_str());
            struct pam_conv conv = {&User::pamConversation, nullptr};
            PamTransaction transaction;
            int code = ::pam_start(*service, loginName.c_str(), &conv, &transaction.handle);
            ZLOG_INFO << "pam_start: status=" << code;
            if (code != PAM_SUCCESS) {
                transaction.handle = nullptr;  // a failed start leaves nothing to end
                status = code;
                continue;
            }
            // With this item set, PAM calls the function in place of its own sleep.
            code = ::pam_set_item(transaction.handle, PAM_FAIL_DELAY, reinterpret_cast<const void*>(&suppressFailDelay));
            if (code != PAM_SUCCESS) {
                // Without it every wrong password would cost PAM's delay here.
                ZLOG_WARNING << "PAM fail delay not suppressed: status=" << code;
            }
            code = ::pam_authenticate(transaction.handle, 0);
            transaction.status = code;
            ZLOG_INFO << "pam_authenticate: status=" << code;
            // A right password is not enough: account management can still refuse, for instance an
            // expired account, and that counts as a failure of this service.
            if (code == PAM_SUCCESS) {
                ZLOG_INFO << "AUTH ACCT MGMT";
                code = ::pam_acct_mgmt(transaction.handle, 0);
                transaction.status = code;
                ZLOG_INFO << "pam_acct_mgmt: status=" << code;
            }
            transaction.end();
            ZLOG_INFO << "AUTH END: user=" << loginName << ", status=" << code;
            if (code == PAM_SUCCESS) {
                success = true;
            } else {
                status = code;
            }
        } catch (const std::exception& e) {
            ZLOG_WARNING << "User validation error: " << e.what();
            break;
        } catch (...) {
            ZLOG_WARNING << "User validation error: Unknown error";
            break;
        }
    }

    // The constructor does not throw for a refused login. The object stays unauthenticated with
    // uid and gid at -1, and callers have to check that. The logged status is the last service's.
    if (!success) {
        ZLOG_WARNING << "Authentication FAIL for " << loginName << ", status=" << status;
        if (::geteuid() != 0) ZLOG_WARNING << "Process requires elevated permission to manage multiple users";
        return;
    }

    ZLOG_INFO << "Authentication OK for user " << loginName;
    struct passwd entry;
    std::vector<char> buffer(kPasswdBufferSize);
    struct passwd* found = nullptr;
    // For an unknown name the call may return 0 with no entry; errno is then used for the message
    // and must not hold an older error.
    errno = 0;
    int rc = ::getpwnam_r(loginName.c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (!found) {
        int error = rc != 0 ? rc : errno;
        ZLOG_WARNING << "Unable to access pwd user information for " << loginName
                     << ", errno=" << std::error_code(error, std::generic_category()).message();
        return;
    }
    // Refused although PAM accepted the login: authenticated is still false here.
    if (entry.pw_uid == 0 && !allowRoot) {
        ZLOG_WARNING << "Shares owned by root are not allowed.";
        return;
    }
    uid = entry.pw_uid;
    gid = entry.pw_gid;
    fullName = entry.pw_gecos ? entry.pw_gecos : "";
    // Replaces the name typed at login with the passwd entry's own; later group look-ups use it.
    name = entry.pw_name;
    homeDirectory = entry.pw_dir ? entry.pw_dir : "";
    domain = givenDomain;
    password = givenPassword;
    authenticated = true;
    if (fullName.empty()) fullName = loginName;
    // The passwd comment field separates its parts with commas, the full name first: "Guest
    // User,Room 4" becomes "Guest User".
    size_t comma = fullName.find(',');
    if (comma != std::string::npos) fullName.erase(comma);
}

int User::pamConversation(int count, const struct pam_message** messages,
                          struct pam_response** responses, void* /*appData*/) {
    ZLOG_INFO << "AUTH_CONV, count=" << count;
    if (count <= 0 || !messages || !responses) return PAM_CONV_ERR;
    // PAM takes over the array and its texts and releases them with free, hence calloc and strdup.
    // On an error everything is freed here and *responses is left alone.
    auto* answers =
        static_cast<struct pam_response*>(std::calloc(static_cast<size_t>(count), sizeof(struct pam_response)));
    if (!answers) return PAM_CONV_ERR;

    for (int i = 0; i < count; ++i) {
        const struct pam_message* message = messages[i];
        const char* text = "";
        switch (message->msg_style) {
            // Each hidden prompt gets the password, also when a module asks more than once.
            case PAM_PROMPT_ECHO_OFF:
                ZLOG_INFO << "PAM_PROMPT_ECHO_OFF";
                if (!conversationPassword) {
                    ZLOG_WARNING << "PAM password not set";
                    freeResponses(answers, i);
                    return PAM_CONV_ERR;
                }
                text = conversationPassword;
                break;
            // Visible prompts get an empty answer.
            case PAM_PROMPT_ECHO_ON:
                ZLOG_INFO << "PAM_PROMPT_ECHO_ON";
                break;
            case PAM_ERROR_MSG:
                ZLOG_INFO << "PAM_ERROR_MSG";
                ZLOG_WARNING << trim(message->msg);
                break;
            case PAM_TEXT_INFO:
                ZLOG_INFO << "PAM_TEXT_INFO";
                ZLOG_INFO << trim(message->msg);
                break;
            default:
                ZLOG_INFO << "UNKNOWN PAM_MESSAGE: " << message->msg_style;
                freeResponses(answers, i);
                return PAM_CONV_ERR;
        }
        // Plain messages get an empty text too, so every slot PAM receives is filled.
        answers[i].resp = ::strdup(text);
        answers[i].resp_retcode = 0;
        if (!answers[i].resp) {
            freeResponses(answers, i);
            return PAM_CONV_ERR;
        }
    }
    *responses = answers;
    return PAM_SUCCESS;
}

// Looks the account up anew by uid and searches the group's member list only. A group that is
// merely the account's primary group does not count unless it also lists the account.
bool User::isMemberOfGroup(const std::string& group) const {
    if (!authenticated) return false;
    struct passwd account;
    std::vector<char> accountBuffer;
    if (!lookupEntry(::getpwuid_r, uid, account, accountBuffer)) return false;
    struct group entry;
    // A second buffer, because account.pw_name still points into the first.
    std::vector<char> groupBuffer;
    if (!lookupEntry(::getgrnam_r, group.c_str(), entry, groupBuffer)) return false;
    for (char** member = entry.gr_mem; member && *member; ++member) {
        if (std::strcmp(*member, account.pw_name) == 0) return true;
    }
    return false;
}

bool User::isAdmin() const {
    if (!authenticated) return false;
    if (uid == 0) return true;
    // One missing membership is enough for false; uid 0 has passed above without any group.
    for (const std::string& group : StringTools::splitList(kAdministratorGroups)) {
        if (!isMemberOfGroup(group)) {
            ZLOG_TRACE << "Admin user not found in _ROOT_GROUP, group=" << group << ", user=" << name;
            return false;
        }
    }
    ZLOG_TRACE << "Admin user found in all _ROOT_GROUP, groups=" << kAdministratorGroups << ", user=" << name;
    return true;
}

// Written out because the atomic reverted cannot be copied. The copy takes over the login state
// and the password without another PAM round.
User::User(const User& other, CopyTag)
    : authenticated(other.authenticated),
      name(other.name),
      fullName(other.fullName),
      homeDirectory(other.homeDirectory),
      domain(other.domain),
      password(other.password),
      reverted(other.reverted.load(std::memory_order_relaxed)),
      uid(other.uid),
      gid(other.gid) {}

std::shared_ptr<User> User::copy() const { return std::shared_ptr<User>(new User(*this, CopyTag())); }

namespace {
// The innermost HeldAccountGroups of the calling thread.
thread_local const HeldAccountGroups* innermostHeld = nullptr;
}  // namespace

HeldAccountGroups::HeldAccountGroups(const User& account) : HeldAccountGroups(account, Deferred{}) { read(); }

// Puts the object on top of the thread's chain without reading groups; the first heldFor that
// matches reads them. An unauthenticated account counts as read, since there is nothing to look
// up.
HeldAccountGroups::HeldAccountGroups(const User& account, Deferred)
    : holds(account.authenticated),
      name(account.name),
      uid(account.uid),
      gid(account.gid),
      groupsRead(!holds),
      outer(innermostHeld) {
    innermostHeld = this;
}

// Correct only when these objects end in reverse order of creation, on the thread that made them,
// as local variables do.
HeldAccountGroups::~HeldAccountGroups() { innermostHeld = outer; }

// Reads once per object, so a change of the account's groups shows only after this object is gone.
void HeldAccountGroups::read() const {
    if (groupsRead) return;
    groups = accountGroups(name, gid);
    groupsRead = true;
}

// Searches from the innermost object outwards and needs uid, gid and name to match. The list
// returned belongs to that object and ends with it; groupsToTake therefore copies it.
const std::vector<gid_t>* HeldAccountGroups::heldFor(const User& account) {
    for (const HeldAccountGroups* held = innermostHeld; held; held = held->outer) {
        if (held->holds && held->uid == account.uid && held->gid == account.gid && held->name == account.name) {
            held->read();
            return &held->groups;
        }
    }
    return nullptr;
}

std::vector<gid_t> User::groupsToTake() const {
    const std::vector<gid_t>* held = HeldAccountGroups::heldFor(*this);
    return held ? *held : accountGroups(name, gid);
}

// Does nothing for an unauthenticated account, so the thread goes on with the identity it had. A
// refused switch is not reported either; use impersonateChecked where work must not run under
// another identity.
void User::impersonate() {
    if (!authenticated) return;
    (void)processGroups();
    // Looked up before the ids change, so the group database is read with the thread's present
    // rights.
    std::vector<gid_t> groups = groupsToTake();
    ::setfsuid(uid);
    ::setfsgid(gid);
    setThreadGroups(groups);
    reverted = false;
}

void User::impersonateChecked() {
    if (!authenticated) throw file_access_exception("Account " + name + " is not authenticated");
    (void)processGroups();
    std::vector<gid_t> groups = groupsToTake();
    // All three parts are saved first, so that a switch that worked only in part can be undone
    // completely.
    uid_t previousUid = currentFsUid();
    gid_t previousGid = currentFsGid();
    std::vector<gid_t> previousGroups = currentThreadGroups();
    ::setfsuid(uid);
    ::setfsgid(gid);
    bool groupsTaken = setThreadGroups(groups);
    // Only setgroups reports a failure; the two ids have to be read back and compared.
    if (!groupsTaken || currentFsUid() != uid || currentFsGid() != gid) {
        applyIdentity(previousUid, previousGid, previousGroups);
        ZLOG_WARNING << "Unable to switch the thread to the identity of " << name;
        throw file_access_exception("Unable to switch to the identity of " + name);
    }
    reverted = false;
}

// Takes the process's identity, not the one held before impersonate. The flag belongs to this
// object, although the switch concerns only the calling thread.
void User::revertIdentity() {
    if (!authenticated) return;
    applyProcessIdentity();
    reverted = true;
}

void User::revertThreadIdentity() { applyProcessIdentity(); }

// A snapshot that does not depend on the thread it came from, so another thread can take it on
// with applyToThread.
AccountIdentity AccountIdentity::ofCallingThread() {
    AccountIdentity identity;
    identity.uid = currentFsUid();
    identity.gid = currentFsGid();
    identity.groups = currentThreadGroups();
    return identity;
}

void AccountIdentity::applyToThread() const { applyIdentity(uid, gid, groups); }

// Saves what the thread has now, even if that is an account's identity, so nested scopes each give
// back what they found.
ScopedIdentity::ScopedIdentity()
    : fsuid(currentFsUid()), fsgid(currentFsGid()), groups(currentThreadGroups()) {
    (void)processGroupsRecorded;
}

// Must run on the thread that created the object, since the ids and groups are set for the calling
// thread.
ScopedIdentity::~ScopedIdentity() { applyIdentity(fsuid, fsgid, groups); }

}  // namespace tov_shared
