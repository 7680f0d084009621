// Accepted administrator credentials and failed attempts, shared by both
// listeners. Credentials are kept only as a salted SHA-256 digest and only
// for a few minutes. Failures count per peer and account name: a name that
// keeps failing from one peer is locked out from that peer for a window that
// doubles with each further failure, so the caller can refuse it at once
// instead of asking PAM. Every loopback address is one peer (a local user
// cannot dodge the count by changing address, nor lock out another name),
// and so are the IPv4 and IPv4-mapped forms of one address. A header that
// carries no name counts under the empty name, which locks out no account.
// The table is bounded, and no flood clears a lock-out or stops the count:
// a peer holds at most 64 records, its further names count together under
// one record of that peer, no record is evicted while it counts, and a peer
// that finds the table full counts under its address, its network or, past
// those bounds, one record shared by all such peers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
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

    // clock tells the time every window is measured on.
    explicit CredentialCache(const Limits& limits, std::function<Clock::time_point()> clock = Clock::now);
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
    enum class Kind { record, address, network, overflow };
    std::string digest(const std::string& credentials) const;
    void expire(Clock::time_point now);
    static std::string failureKey(const std::string& peer, const std::string& name);
    static std::string sharedKey(const std::string& peer);
    static std::string addressKey(const std::string& peerKey);
    static std::string networkKey(const std::string& peerKey);
    static Kind kindOf(const std::string& key);
    // The record the name's failures from the peer count under (see .cpp).
    std::string recordKey(const std::string& peer, const std::string& name) const;
    bool locked(const std::string& key, Clock::time_point now) const;
    // The count of records of the kind (none for the overflow record).
    size_t* counter(Kind kind);
    std::map<std::string, Failures>::iterator erase(std::map<std::string, Failures>::iterator it);

    const Limits limits;
    const std::function<Clock::time_point()> clock;
    std::string salt;
    std::mutex mtx;  // accepted, failures
    std::map<std::string, Clock::time_point> accepted;  // digest -> accepted at
    // peer key, NUL, name -> record; peer key, '\1' -> the peer's shared
    // record; '\2' -> the overflow record; '\3', peer key -> the address
    // record; '\4', network -> the network record.
    std::map<std::string, Failures> failures;
    size_t records = 0;    // own and shared records
    size_t addresses = 0;  // address records
    size_t networks = 0;   // network records
};

}  // namespace server
}  // namespace http
