#include "server/CredentialCache.h"

#include <openssl/evp.h>

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <stdexcept>

#include "common/InstalledInstance.h"
#include "common/RandomStrings.h"

namespace http {
namespace server {

namespace {

// Bounds the memory a flood of distinct peers or credentials can take.
const size_t MAX_ENTRIES = 4096;
// Records of one peer, its shared record included.
const size_t MAX_PER_PEER = 64;
// Names after the peer's own ones ('\0') in the table's order; no name
// can follow '\1'.
const std::string OVERFLOW_KEY("\2", 1);

}  // namespace

CredentialCache::CredentialCache(const Limits& limits, std::function<Clock::time_point()> clock)
    : limits(limits), clock(std::move(clock)), salt(32, '\0') {
    if (tov_shared::randomBytes(reinterpret_cast<unsigned char*>(&salt[0]), salt.size()) != 1)
        throw std::runtime_error("No random salt for the credential cache");
}

CredentialCache& CredentialCache::instance() { return tov_shared::InstalledInstance<CredentialCache>::installedOrDefault(); }

std::string CredentialCache::digest(const std::string& credentials) const {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    const bool ok = context && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1 &&
                    EVP_DigestUpdate(context, salt.data(), salt.size()) == 1 &&
                    EVP_DigestUpdate(context, credentials.data(), credentials.size()) == 1 &&
                    EVP_DigestFinal_ex(context, out, &length) == 1;
    EVP_MD_CTX_free(context);
    if (!ok) throw std::runtime_error("Credential digest failed");
    return std::string(reinterpret_cast<const char*>(out), length);
}

void CredentialCache::expire(Clock::time_point now) {
    for (auto it = accepted.begin(); it != accepted.end();)
        it = now - it->second >= limits.lifetime ? accepted.erase(it) : std::next(it);
    for (auto it = failures.begin(); it != failures.end();) {
        const bool stale = now >= it->second.lockedUntil && now - it->second.last >= limits.longestLockout;
        it = stale ? failures.erase(it) : std::next(it);
    }
}

bool CredentialCache::isAccepted(const std::string& credentials) {
    const std::string key = digest(credentials);
    std::lock_guard<std::mutex> lock(mtx);
    const auto now = clock();
    expire(now);
    return accepted.count(key) != 0;
}

void CredentialCache::accept(const std::string& credentials) {
    const std::string key = digest(credentials);
    std::lock_guard<std::mutex> lock(mtx);
    const auto now = clock();
    expire(now);
    if (accepted.size() >= MAX_ENTRIES) accepted.erase(accepted.begin());
    accepted[key] = now;
}

std::string CredentialCache::peerKey(const std::string& address) {
    boost::system::error_code error;
    boost::asio::ip::address parsed = boost::asio::ip::make_address(address, error);
    if (error) return address;
    if (parsed.is_v6() && parsed.to_v6().is_v4_mapped())
        parsed = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, parsed.to_v6());
    if (parsed.is_loopback()) return "loopback";
    return parsed.to_string();
}

std::string CredentialCache::failureKey(const std::string& peer, const std::string& name) {
    return peerKey(peer) + '\0' + name;
}

std::string CredentialCache::sharedKey(const std::string& peer) { return peerKey(peer) + '\1'; }

// A name of a peer counts under its own record while it has one or the
// peer holds fewer than MAX_PER_PEER; past that the peer's new names count
// together under the peer's shared record. When the table is full and
// every record is locked, a new record takes none of their places: its
// failures count under the overflow record, which every peer without a
// record of its own then shares.
std::string CredentialCache::recordKey(const std::string& peer, const std::string& name,
                                       Clock::time_point now) const {
    std::string key = failureKey(peer, name);
    if (failures.count(key)) return key;
    const std::string prefix = peerKey(peer) + '\0';
    size_t own = 0;
    for (auto it = failures.lower_bound(prefix);
         own < MAX_PER_PEER && it != failures.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it)
        ++own;
    if (own + 1 >= MAX_PER_PEER) key = sharedKey(peer);
    if (failures.count(key) || failures.size() < MAX_ENTRIES || evictable(now) != failures.end()) return key;
    return OVERFLOW_KEY;
}

std::map<std::string, CredentialCache::Failures>::const_iterator CredentialCache::evictable(
    Clock::time_point now) const {
    auto oldest = failures.end();
    for (auto it = failures.begin(); it != failures.end(); ++it)
        if (now >= it->second.lockedUntil && (oldest == failures.end() || it->second.last < oldest->second.last))
            oldest = it;
    return oldest;
}

bool CredentialCache::isLockedOut(const std::string& peer, const std::string& name) {
    std::lock_guard<std::mutex> lock(mtx);
    const auto now = clock();
    const auto it = failures.find(recordKey(peer, name, now));
    return it != failures.end() && now < it->second.lockedUntil;
}

void CredentialCache::recordFailure(const std::string& peer, const std::string& name) {
    std::lock_guard<std::mutex> lock(mtx);
    const auto now = clock();
    expire(now);
    const std::string key = recordKey(peer, name, now);
    if (!failures.count(key) && failures.size() >= MAX_ENTRIES) {
        // Never a locked record: only one outside its window makes room.
        const auto oldest = evictable(now);
        if (oldest != failures.end()) failures.erase(oldest);
    }
    Failures& f = failures[key];
    ++f.count;
    f.last = now;
    const int over = f.count - limits.failuresBeforeLockout;
    if (over >= 0) {
        auto window = limits.firstLockout * (int64_t(1) << std::min(over, 20));
        if (window > limits.longestLockout) window = limits.longestLockout;
        f.lockedUntil = now + window;
    }
}

void CredentialCache::recordSuccess(const std::string& peer, const std::string& name) {
    const std::string key = failureKey(peer, name);
    std::lock_guard<std::mutex> lock(mtx);
    failures.erase(key);
}

}  // namespace server
}  // namespace http
