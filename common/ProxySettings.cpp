/*
 * Keeps one proxy record consistent between threads. Accessors lock the record for a single field,
 * while assignment moves the whole record through a snapshot; copy construction and printing build
 * on that assignment. The mutex is not recursive, so code that holds a record's guard must read
 * its fields directly and not through the accessors.
 */
#include "ProxySettings.h"

#include <boost/algorithm/string/predicate.hpp>

#include "URL.h"
#include "ZLog.h"

namespace tov_shared {

namespace {
using Guard = std::lock_guard<std::mutex>;
}

// The preset port does not enable a proxy: with no host and type NOTSET a fresh record means a
// direct connection.
ProxySettings::ProxySettings() : port(8080), type(NOTSET), local(false), detect(true) {}

// The mutex cannot be copied, so the new record first gets its own lock and defaults, then takes
// the other's fields by assignment.
ProxySettings::ProxySettings(const ProxySettings& other) : ProxySettings() { *this = other; }

ProxySettings& ProxySettings::operator=(const ProxySettings& other) {
    if (this == &other) return *this;
    // Snapshot under the source's lock, store under ours: never both at once,
    // so two records assigned to each other from two threads cannot deadlock.
    std::string h, u, pw;
    int32_t p, t;
    bool l, d;
    {
        Guard g(other.lock);
        h = other.host;
        p = other.port;
        t = other.type;
        u = other.user;
        pw = other.password;
        l = other.local;
        d = other.detect;
    }
    Guard g(lock);
    // Swapping avoids allocating under the lock. The old strings end up in the locals, which were
    // declared before the guard and so are freed after it unlocks.
    host.swap(h);
    port = p;
    type = t;
    user.swap(u);
    password.swap(pw);
    local = l;
    detect = d;
    return *this;
}

ProxySettings::~ProxySettings() = default;

std::string ProxySettings::typeToString(int32_t t) {
    switch (t) {
        case HTTP: return "HTTP";
        case SSL: return "SSL";
        case SOCKS4: return "SOCKS4";
        case SOCKS5: return "SOCKS5";
        default: return "NOTSET";
    }
}

int32_t ProxySettings::typeFromString(const std::string& text) {
    static const struct {
        const char* name;
        int32_t type;
    } names[] = {{"HTTP", HTTP}, {"SSL", SSL}, {"SOCKS4", SOCKS4}, {"SOCKS5", SOCKS5}};
    for (const auto& entry : names)
        if (boost::iequals(text, entry.name)) return entry.type;
    return NOTSET;
}

// The string getters return by value: the copy is made before the guard unlocks, so a later set
// cannot change what the caller holds.
std::string ProxySettings::getHost() const { Guard g(lock); return host; }
void ProxySettings::setHost(const std::string& value) { Guard g(lock); host = value; }
int32_t ProxySettings::getPort() const { Guard g(lock); return port; }
void ProxySettings::setPort(int32_t value) { Guard g(lock); port = value; }
int32_t ProxySettings::getType() const { Guard g(lock); return type; }
void ProxySettings::setType(int32_t value) { Guard g(lock); type = value; }
std::string ProxySettings::getUser() const { Guard g(lock); return user; }
void ProxySettings::setUser(const std::string& value) { Guard g(lock); user = value; }
std::string ProxySettings::getPassword() const { Guard g(lock); return password; }
void ProxySettings::setPassword(const std::string& value) { Guard g(lock); password = value; }
bool ProxySettings::isLocal() const { Guard g(lock); return local; }
void ProxySettings::setLocal(bool value) { Guard g(lock); local = value; }
bool ProxySettings::isDetect() const { Guard g(lock); return detect; }
void ProxySettings::setDetect(bool value) { Guard g(lock); detect = value; }

bool ProxySettings::isEnabled() const {
    Guard g(lock);
    // Both fields are read under one guard; separate getHost and getType calls could mix an old
    // host with a new type. The port is not checked.
    return !host.empty() && type != NOTSET;
}

void ProxySettings::autoDetect(const URL& target) const {
    Guard g(lock);
    if (!detect) return;
    std::string text = target.getProtocol() + "://" + target.getHost() + ":" +
                       std::to_string(target.getPort());
    ZLOG_TRACE << "Proxy configuration requested for " << text;
}

std::ostream& operator<<(std::ostream& os, const ProxySettings& settings) {
    // The private copy is one consistent state and lets the output run without holding the
    // source's lock. No other thread sees it, so its fields are read directly below.
    const ProxySettings copy(settings);
    if (!copy.isEnabled()) return os << "proxy: direct connect";
    return os << "proxy: type=" << ProxySettings::typeToString(copy.type) << ", host=" << copy.host
              << ", port=" << copy.port << ", user=" << copy.user << ", password=xxxxxx"
              << ", local=" << (copy.local ? "true" : "false")
              << ", detect=" << (copy.detect ? "true" : "false");
}

}  // namespace tov_shared
