/*
 * Keeps the root devices found through SSDP and tells listeners when they come, change, expire or
 * leave. With discovery, an answer from an unknown device is queued and a reader thread fetches
 * its description; without it, the calling thread reads at once. Descriptions are fetched with the
 * lock released, then admitted under it. The recursive lock guards devices, listeners, queue and
 * the senders being read, and listeners are called while it is held. Expiry has no timer here: it
 * runs when announcements arrive and when expire is called.
 */
#include "UPNPLayer.h"

#include <algorithm>
#include <cctype>

#include "common/ZLog.h"

namespace tov_shared {

namespace {

std::string valueOf(const SSDPListener::Headers& headers, const char* name) {
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

// A device whose description carries no UDN is known by its location.
std::string keyOf(const RootDevice& device) {
    const std::string udn = device.getUDN();
    return udn.empty() ? "location:" + device.getLocation().getText() : udn;
}

}  // namespace

UPNPLayer::UPNPLayer() : UPNPLayer(SSDP::initialize()) {}

// Without discovery no readers are started, and rootDeviceFound does the reading on its caller's
// thread.
UPNPLayer::UPNPLayer(SSDP* discovery_) : discovery(discovery_) {
    if (!discovery) return;
    for (std::size_t i = 0; i < READERS; ++i) reader.start([this] { readerLoop(); });
    discovery->addListener(this);
}

UPNPLayer::~UPNPLayer() {
    // Discovery calls listeners under its lock: once out, it calls no more.
    if (discovery) discovery->removeListener(this);
    // The readers use this object's members, so they must be joined before those are destroyed.
    stopReading();
}

void UPNPLayer::stopReading() {
    {
        // Set under the lock so that a reader between testing the condition and going to sleep
        // cannot miss the wake-up. The lock is released before the join, because readers need it
        // to finish.
        std::lock_guard<std::recursive_mutex> guard(lock);
        stopping = true;
        waiting.clear();
    }
    wake.notify_all();
    reader.joinAll();
}

void UPNPLayer::readerLoop() {
    std::unique_lock<std::recursive_mutex> guard(lock);
    for (;;) {
        wake.wait(guard, [this] { return stopping.load() || !waiting.empty(); });
        if (stopping) return;
        // Copied, because the queue element is gone after the pop while the reading goes on
        // without the lock.
        const Answer next = waiting.front();
        waiting.pop_front();
        guard.unlock();
        // A listener's failure costs this answer only, not the reader.
        try {
            readDescription(next);
        } catch (const std::exception& e) {
            ZLOG_WARNING << "UPNPLayer: root device at " << next.location << " not added: " << e.what();
        } catch (...) {
            ZLOG_WARNING << "UPNPLayer: root device at " << next.location << " not added";
        }
        guard.lock();
        // Only now may this address be queued again, which limits each sender to one description
        // waiting or being read.
        reading.erase(next.sender.address().to_string());
    }
}

// "uuid:abc::upnp:rootdevice" gives "uuid:abc", with the prefix kept as in the device's UDN.
// Without "::" the whole text is taken; without the leading "uuid:" the result is empty.
std::string UPNPLayer::udnOfUSN(const std::string& usn) {
    if (usn.compare(0, 5, "uuid:") != 0) return std::string();
    return usn.substr(0, usn.find("::"));
}

// Gives the max-age in seconds, or -1 when there is none to read. Zero is a valid answer and
// differs from -1: it makes the entry due at once.
int64_t UPNPLayer::maxAgeOf(const Headers& headers) {
    std::string text = valueOf(headers, "CACHE-CONTROL");
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t at = text.find("max-age");
    if (at == std::string::npos) return -1;
    at += 7;
    while (at < text.size() && text[at] == ' ') ++at;
    if (at >= text.size() || text[at] != '=') return -1;
    ++at;
    while (at < text.size() && text[at] == ' ') ++at;
    // At most six digits are taken, so the sum cannot overflow. "max-age = 1800" gives 1800, and
    // "max-age=9999999" is read as 999999 and then cut to 86400.
    int64_t seconds = 0;
    std::size_t digits = 0;
    // A day is the longest life honoured; anything longer is a day.
    for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])) && digits < 6; ++at, ++digits)
        seconds = seconds * 10 + (text[at] - '0');
    if (digits == 0) return -1;
    return std::min<int64_t>(seconds, 86400);
}

void UPNPLayer::refresh(Entry& entry, const Headers& headers) {
    const int64_t seconds = maxAgeOf(headers);
    // Headers without a readable max-age leave the entry's deadline as it was.
    if (seconds < 0) return;
    entry.expires = true;
    entry.until = Clock::now() + std::chrono::seconds(seconds);
}

// A null sender matches any address; otherwise the address must agree as well as the location
// text. The caller must hold the lock for as long as it uses the iterator.
UPNPLayer::Map::iterator UPNPLayer::findByLocation(const std::string& location,
                                                   const boost::asio::ip::address* sender) {
    for (auto it = devices.begin(); it != devices.end(); ++it) {
        const auto& device = *it->second.device;
        if (device.getLocation().getText() != location) continue;
        if (sender && device.getEndpoint().address() != *sender) continue;
        return it;
    }
    return devices.end();
}

// A uuid in the USN decides alone: if no device has that key, the location is not tried. The
// location counts only when the headers really carried one.
UPNPLayer::Map::iterator UPNPLayer::findByHeaders(const URL& location, const Headers& headers) {
    const std::string udn = udnOfUSN(valueOf(headers, "USN"));
    if (!udn.empty()) return devices.find(udn);
    if (headers.count("LOCATION")) return findByLocation(location.getText(), nullptr);
    return devices.end();
}

void UPNPLayer::remove(Map::iterator it) {
    // This copy keeps the device alive for the listeners after the erase. Erasing first means that
    // a listener calling getRootDevices no longer sees it.
    const std::shared_ptr<RootDevice> device = it->second.device;
    devices.erase(it);
    for (std::size_t i = 0; i < listeners.size(); ++i) (*std::next(listeners.begin(), i))->rootDeviceLost(device);
}

void UPNPLayer::rootDeviceFound(URL location, boost::asio::ip::udp::endpoint sender, const Headers& headers) {
    std::unique_lock<std::recursive_mutex> guard(lock);
    // Runs before the lookup, so a device past its deadline is reported lost and then read again
    // as a new one, not quietly renewed.
    expireLocked();
    // The common case, every 40 seconds: an answer of a known device. The
    // sender's port is not compared: some servers answer from a new port
    // each time.
    const auto address = sender.address();
    const auto known = findByLocation(location.getText(), &address);
    if (known != devices.end()) {
        refresh(known->second, headers);
        return;
    }
    // Here the answer is only queued, so discovery's thread does not wait for a download. An
    // answer that is turned away is not kept; the device has to be announced again.
    if (discovery) {
        const std::string from = address.to_string();
        if (stopping) {
            ZLOG_DEBUG1 << "UPNPLayer: reading stopped, answer left: " << location;
        } else if (reading.count(from)) {
            ZLOG_DEBUG1 << "UPNPLayer: a description of " << from << " is being read, answer left: " << location;
        } else if (waiting.size() >= MAX_PENDING) {
            ZLOG_INFO << "UPNPLayer: " << MAX_PENDING << " descriptions wait already, answer left: " << location;
        } else {
            reading.insert(from);
            waiting.push_back(Answer{location, sender, headers});
            wake.notify_one();
        }
        return;
    }
    // Reading blocks on the network, so the lock is given up first.
    guard.unlock();
    readDescription(Answer{location, sender, headers});
}

// What the sender's other devices already hold is taken off its limit: two of 300 and 200 bytes
// leave the limit less 500. An entry for the location being read is not counted. The result can be
// zero or negative, which readDescription refuses.
int64_t UPNPLayer::allowanceLocked(const Answer& answer) const {
    int64_t held = 0;
    for (const auto& entry : devices) {
        const RootDevice& device = *entry.second.device;
        if (device.getEndpoint().address() == answer.sender.address() &&
            device.getLocation().getText() != answer.location.getText())
            held += device.getFetchedBytes();
    }
    return MAX_BYTES_PER_SENDER - held;
}

// Locks twice, for the allowance and for admission, with the fetch in between. The map may change
// meanwhile, so admitLocked looks the device up again.
void UPNPLayer::readDescription(const Answer& answer) {
    int64_t allowance = 0;
    {
        std::lock_guard<std::recursive_mutex> guard(lock);
        allowance = allowanceLocked(answer);
    }
    if (allowance <= 0) {
        ZLOG_WARNING << "UPNPLayer: the root devices of " << answer.sender.address().to_string() << " hold "
                     << MAX_BYTES_PER_SENDER << " bytes of descriptions already, not read: " << answer.location;
        return;
    }
    DescriptionBudget budget(allowance, &stopping);
    std::shared_ptr<RootDevice> device;
    try {
        device = std::make_shared<RootDevice>(answer.sender, answer.location, answer.headers, &budget);
    } catch (const std::exception& e) {
        ZLOG_WARNING << "UPNPLayer: root device at " << answer.location << " not read: " << e.what();
        return;
    }
    std::lock_guard<std::recursive_mutex> guard(lock);
    // Stopping may have begun during the fetch; the device is then dropped and listeners hear
    // nothing of it.
    if (stopping) return;
    admitLocked(device, answer);
}

void UPNPLayer::admitLocked(const std::shared_ptr<RootDevice>& device, const Answer& answer) {
    const URL& location = answer.location;
    const auto address = answer.sender.address();
    // Read twice at once by two callers: the first one stays.
    const auto known = findByLocation(location.getText(), &address);
    if (known != devices.end()) {
        refresh(known->second, answer.headers);
        return;
    }
    const Headers& headers = answer.headers;
    if (!device->isValid()) {
        ZLOG_INFO << "UPNPLayer: invalid root device, not adding to managed list, root " << *device;
        return;
    }
    const std::string key = keyOf(*device);
    const auto old = devices.find(key);
    // Same key but a different location or sender address, for instance a server restarted on
    // another port. Listeners hear that the old device is lost before they hear of the new one.
    if (old != devices.end()) {
        ZLOG_INFO << "UPNPLayer: root device changed: " << location;
        const std::shared_ptr<RootDevice> previous = old->second.device;
        remove(old);
        previous->notifyListeners(true);
    }
    ZLOG_INFO << "UPNPLayer: adding root " << *device;
    Entry& entry = devices[key];
    entry.device = device;
    // The deadline is set before listeners are told, and counts from admission rather than from
    // the answer's arrival.
    refresh(entry, headers);
    for (std::size_t i = 0; i < listeners.size(); ++i) (*std::next(listeners.begin(), i))->rootDeviceFound(device);
}

// Renews known devices only; an unknown one is not read here. Refreshing comes before expiry, so a
// device whose deadline has just passed is kept if this message carries a new max-age.
void UPNPLayer::rootDeviceAlive(URL location, const Headers& headers) {
    ZLOG_INFO << "UPNPLayer: root device alive: " << location;
    std::lock_guard<std::recursive_mutex> guard(lock);
    const auto it = findByHeaders(location, headers);
    if (it != devices.end()) refresh(it->second, headers);
    expireLocked();
}

void UPNPLayer::rootDeviceLost(URL location, const Headers& headers) {
    ZLOG_INFO << "UPNPLayer: root device lost: " << location;
    std::lock_guard<std::recursive_mutex> guard(lock);
    const auto it = findByHeaders(location, headers);
    if (it != devices.end()) {
        ZLOG_INFO << "UPNPLayer: removing root " << *it->second.device;
        remove(it);
    }
    expireLocked();
}

void UPNPLayer::expireLocked() {
    const auto now = Clock::now();
    for (auto it = devices.begin(); it != devices.end();) {
        if (it->second.expires && it->second.until <= now) {
            ZLOG_INFO << "UPNPLayer: root device expired, removing root " << *it->second.device;
            // Taken before remove, which erases the entry that the iterator points to.
            const auto next = std::next(it);
            remove(it);
            it = next;
        } else {
            ++it;
        }
    }
}

// With wait false the call gives up when another thread holds the lock, so it does not block
// behind a listener being called.
void UPNPLayer::expire(bool wait) {
    std::unique_lock<std::recursive_mutex> guard(lock, std::defer_lock);
    if (wait)
        guard.lock();
    else if (!guard.try_lock())
        return;
    expireLocked();
}

// The list shares ownership, so its devices stay usable even if they are removed from the map
// afterwards.
std::list<std::shared_ptr<RootDevice>> UPNPLayer::getRootDevices() {
    std::lock_guard<std::recursive_mutex> guard(lock);
    std::list<std::shared_ptr<RootDevice>> out;
    for (const auto& entry : devices) out.push_back(entry.second.device);
    return out;
}

// Adding a listener twice has no effect, not even a second replay. The lock is held through the
// replay, so no other thread can add or remove a device between registration and the last call.
void UPNPLayer::addListener(UPNPListener* listener) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    ZLOG_INFO << "UPNPLayer: adding listener: " << static_cast<const void*>(listener);
    if (std::find(listeners.begin(), listeners.end(), listener) != listeners.end()) return;
    listeners.push_back(listener);
    // A copy: the listener's calls may not change what is replayed.
    const auto known = getRootDevices();
    for (const auto& device : known) listener->rootDeviceFound(device);
}

// Since callbacks run under the lock, no other thread is still calling the listener once this
// returns.
void UPNPLayer::removeListener(UPNPListener* listener) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    ZLOG_INFO << "UPNPLayer: removing listener: " << static_cast<const void*>(listener);
    listeners.remove(listener);
}

}  // namespace tov_shared
