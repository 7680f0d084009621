// Accepted administrator credentials and failed attempts, shared by both
// listeners. Credentials are kept only as a salted SHA-256 digest and only
// for a few minutes; a peer that keeps failing is locked out for a window
// that doubles with each further failure, so the caller can refuse it at
// once instead of asking PAM (and never sleeps on the listener's thread).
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

    // Whether the peer is inside its lock-out window.
    bool isLockedOut(const std::string& peer);
    void recordFailure(const std::string& peer);
    void recordSuccess(const std::string& peer);

private:
    struct Failures {
        int count = 0;
        Clock::time_point lockedUntil;
        Clock::time_point last;
    };
    std::string digest(const std::string& credentials) const;
    void expire(Clock::time_point now);

    const Limits limits;
    std::string salt;
    std::mutex mtx;  // accepted, failures
    std::map<std::string, Clock::time_point> accepted;  // digest -> accepted at
    std::map<std::string, Failures> failures;           // peer address -> record
};

}  // namespace server
}  // namespace http
