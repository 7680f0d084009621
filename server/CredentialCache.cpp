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

// Bounds the memory a flood of distinct peers or credentials can take: of
// accepted pairs, and of each kind of failure record.
const size_t MAX_ENTRIES = 4096;
// Records of one peer, its shared record included.
const size_t MAX_PER_PEER = 64;
// Names after the peer's own ones ('\0') in the table's order; no name
// can follow '\1'.
const std::string OVERFLOW_KEY("\2", 1);
// The address and network records, apart from every peer key.
const char ADDRESS_MARK = '\3';
const char NETWORK_MARK = '\4';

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
        it = stale ? erase(it) : std::next(it);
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
// together under the peer's shared record. No record is evicted while it
// counts: once the table is full, a peer without a record of its own counts
// every name under one record of its address, then (when those are full
// too) under one of its network, then under the overflow record. A flood
// therefore locks out the flooding peers and their neighbours, never frees
// a guesser. Loopback always gets its address record.
std::string CredentialCache::recordKey(const std::string& peer, const std::string& name) const {
    const std::string own = peerKey(peer);
    std::string key = failureKey(peer, name);
    if (failures.count(key)) return key;
    const std::string prefix = own + '\0';
    size_t held = 0;
    for (auto it = failures.lower_bound(prefix);
         held < MAX_PER_PEER && it != failures.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it)
        ++held;
    if (held + 1 >= MAX_PER_PEER) key = sharedKey(peer);
    if (failures.count(key) || records < MAX_ENTRIES) return key;
    key = addressKey(own);
    if (failures.count(key) || addresses < MAX_ENTRIES || own == "loopback") return key;
    key = networkKey(own);
    if (failures.count(key) || networks < MAX_ENTRIES) return key;
    return OVERFLOW_KEY;
}

CredentialCache::Kind CredentialCache::kindOf(const std::string& key) {
    if (key.empty()) return Kind::record;
    if (key[0] == ADDRESS_MARK) return Kind::address;
    if (key[0] == NETWORK_MARK) return Kind::network;
    if (key == OVERFLOW_KEY) return Kind::overflow;
    return Kind::record;
}

size_t* CredentialCache::counter(Kind kind) {
    switch (kind) {
    case Kind::record: return &records;
    case Kind::address: return &addresses;
    case Kind::network: return &networks;
    case Kind::overflow: break;
    }
    return nullptr;
}

std::map<std::string, CredentialCache::Failures>::iterator CredentialCache::erase(
    std::map<std::string, Failures>::iterator it) {
    if (size_t* count = counter(kindOf(it->first))) --*count;
    return failures.erase(it);
}

std::string CredentialCache::addressKey(const std::string& peerKey) { return ADDRESS_MARK + peerKey; }

// The /24 of an IPv4 peer, the /64 of an IPv6 one; any other text is its
// own network.
std::string CredentialCache::networkKey(const std::string& peerKey) {
    boost::system::error_code error;
    const boost::asio::ip::address parsed = boost::asio::ip::make_address(peerKey, error);
    if (error) return NETWORK_MARK + peerKey;
    if (parsed.is_v4()) {
        auto bytes = parsed.to_v4().to_bytes();
        bytes[3] = 0;
        return NETWORK_MARK + boost::asio::ip::address_v4(bytes).to_string() + "/24";
    }
    auto bytes = parsed.to_v6().to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return NETWORK_MARK + boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

bool CredentialCache::locked(const std::string& key, Clock::time_point now) const {
    const auto it = failures.find(key);
    return it != failures.end() && now < it->second.lockedUntil;
}

bool CredentialCache::isLockedOut(const std::string& peer, const std::string& name) {
    std::lock_guard<std::mutex> lock(mtx);
    const auto now = clock();
    expire(now);
    const std::string key = recordKey(peer, name);
    if (locked(key, now)) return true;
    // Failures counted while the table was full still hold once it has
    // room again.
    const std::string own = peerKey(peer);
    if (locked(addressKey(own), now)) return true;
    return kindOf(key) == Kind::record && !failures.count(key) && !failures.count(addressKey(own)) &&
           locked(networkKey(own), now);
}

void CredentialCache::recordFailure(const std::string& peer, const std::string& name) {
    std::lock_guard<std::mutex> lock(mtx);
    const auto now = clock();
    expire(now);
    const std::string key = recordKey(peer, name);
    const auto found = failures.find(key);
    if (found == failures.end())
        if (size_t* count = counter(kindOf(key))) ++*count;
    Failures& f = found == failures.end() ? failures[key] : found->second;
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
    const auto it = failures.find(key);
    if (it != failures.end()) erase(it);
}

}  // namespace server
}  // namespace http
