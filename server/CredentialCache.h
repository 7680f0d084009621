// Accepted administrator credentials and failed attempts, shared by both
// listeners. Credentials are kept only as a salted SHA-256 digest and only
// for a few minutes. Failures count per peer and account name: a name that
// keeps failing from one peer is locked out from that peer for a window that
// doubles with each further failure, so the caller can refuse it at once
// instead of asking PAM. Every loopback address is one peer (a local user
// cannot dodge the count by changing address, nor lock out another name),
// and so are the IPv4 and IPv4-mapped forms of one address. A header that
// carries no name counts under the empty name, which locks out no account.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace http {
namespace server {

class CredentialCache {
public:
    using Clock = std::chrono::steady_clock;

    struct Limits {
        std::chrono::seconds lifetime{300};      // an accepted pair stays accepted
        int failuresBeforeLockout = 5;
        std::chrono::seconds firstLockout{30};   // doubles with every failure after that
        std::chrono::seconds longestLockout{900};
    };

    explicit CredentialCache(const Limits& limits);
    CredentialCache() : CredentialCache(Limits()) {}
    CredentialCache(const CredentialCache&) = delete;
    CredentialCache& operator=(const CredentialCache&) = delete;

    // The cache of the two listeners the agent's services installed
    // (InstalledInstance), else the process's default one.
    static CredentialCache& instance();

    // Whether credentials were accepted less than the lifetime ago.
    bool isAccepted(const std::string& credentials);
    void accept(const std::string& credentials);

    // Whether the name is inside its lock-out window from the peer.
    bool isLockedOut(const std::string& peer, const std::string& name);
    void recordFailure(const std::string& peer, const std::string& name);
    void recordSuccess(const std::string& peer, const std::string& name);

    // The peer an address counts as: "loopback" for 127.0.0.0/8, ::1 and
    // ::ffff:127.x; the IPv4 form of an IPv4-mapped address; else the
    // address in its canonical text.
    static std::string peerKey(const std::string& address);

private:
    struct Failures {
        int count = 0;
        Clock::time_point lockedUntil;
        Clock::time_point last;
    };
    std::string digest(const std::string& credentials) const;
    void expire(Clock::time_point now);
    static std::string failureKey(const std::string& peer, const std::string& name);

    const Limits limits;
    std::string salt;
    std::mutex mtx;  // accepted, failures
    std::map<std::string, Clock::time_point> accepted;  // digest -> accepted at
    std::map<std::string, Failures> failures;           // peer key, NUL, name -> record
};

}  // namespace server
}  // namespace http
