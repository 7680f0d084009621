/*
 * Starts one multicast endpoint per valid adapter and turns the datagrams they receive into found,
 * alive and lost calls to the listeners. Endpoint threads enter through onMessage, which splits a
 * message into start line and headers, checks its location against the sender and passes what
 * remains to one of three notify methods. These share the listener list and its lock, so calls
 * from several endpoints come one after another.
 */
#include "SSDP.h"

#include <algorithm>
#include <boost/lexical_cast.hpp>
#include <vector>

#include "SSDPMulticast.h"
#include "UPNPTarget.h"
#include "common/Interface.h"
#include "common/ZLog.h"

namespace tov_shared {

namespace {

const int32_t kPort = 1900;
const int32_t kLocalPort = 30124;
const int32_t kDelaySeconds = 40;

std::string trimmed(const std::string& text) {
    const char* space = " \t\r\n\f\v";
    const std::size_t first = text.find_first_not_of(space);
    // Text of blanks only must end here: substr throws when its start is npos.
    if (first == std::string::npos) return std::string();
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// Only ASCII letters change, whatever the locale, so "Location" and "LOCATION" become the same map
// key.
std::string upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }
bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// A missing header and an empty one look the same here; where the difference matters, onMessage
// asks headers.count.
std::string valueOf(const SSDPListener::Headers& headers, const char* name) {
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

}  // namespace

const std::string SSDP::GROUP_ADDRESS = "239.255.255.250";
const std::string SSDP::HTTP_VERSION = "1.1";
// Uses the two strings above, which must stay defined before it: statics of one source file are
// initialised in order of definition.
const std::string SSDP::SEARCH_MESSAGE = "M-SEARCH * HTTP/" + HTTP_VERSION +
                                         "\r\n"
                                         "MX: 3\r\n"
                                         "ST: upnp:rootdevice\r\n"
                                         "MAN: \"ssdp:discover\"\r\n"
                                         "User-Agent: UPnP/1.0 DLNADOC/1.50 Vessolin_UPnP/1.0.0.0\r\n"
                                         "Host: " +
                                         GROUP_ADDRESS + ":" + std::to_string(kPort) + "\r\n\r\n";

SSDP* SSDP::initialize() {
    SSDP* ssdp = new SSDP();
    const auto adapters = Interface::getAdapters();
    ZLOG_INFO << "SSDP Initialize: " << static_cast<const void*>(ssdp);
    // An endpoint's thread already runs when own stores it, so a message may arrive before the
    // caller has added a listener; it then reaches no one.
    for (const auto& adapter : adapters)
        if (adapter.isValid())
            ssdp->own(SSDPMulticast::start(ssdp, adapter.getIP(), GROUP_ADDRESS, kPort, kLocalPort, kDelaySeconds));
    return ssdp;
}

SSDP::SSDP() = default;

SSDP::~SSDP() { stop(); }

void SSDP::own(std::unique_ptr<SSDPMulticast> endpoint) {
    std::lock_guard<std::mutex> guard(endpointMutex);
    endpoints.push_back(std::move(endpoint));
}

void SSDP::stop() {
    std::lock_guard<std::mutex> serial(stopMutex);
    std::vector<std::unique_ptr<SSDPMulticast>> stopping;
    {
        // The endpoints are moved out so that the joins below run without endpointMutex; a later
        // stop finds nothing left to do.
        std::lock_guard<std::mutex> guard(endpointMutex);
        stopping.swap(endpoints);
    }
    for (auto& endpoint : stopping) endpoint->stop();
}

void SSDP::addListener(SSDPListener* listener) {
    ZLOG_INFO << "SSDP: adding listener: " << static_cast<const void*>(listener);
    std::lock_guard<std::recursive_mutex> guard(lock);
    if (std::find(listeners.begin(), listeners.end(), listener) == listeners.end()) listeners.push_back(listener);
}

void SSDP::removeListener(SSDPListener* listener) {
    ZLOG_INFO << "SSDP: removing listener: " << static_cast<const void*>(listener);
    // Waits for a notification running on another thread, but not when called from a listener's
    // own call.
    std::lock_guard<std::recursive_mutex> guard(lock);
    listeners.remove(listener);
}

std::string SSDP::getSearchMessage(const std::string&) { return SEARCH_MESSAGE; }

void SSDP::onMessage(const std::string& message, const boost::asio::ip::udp::endpoint& sender) {
    if (startsWith(message, "M-SEARCH")) return;

    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start <= message.size()) {
        // Either character ends a line, so "\r\n" gives an extra empty piece, which is dropped.
        // After a break at the very end, start equals the size and the next substr is empty, not
        // out of range.
        const std::size_t end = message.find_first_of("\r\n", start);
        const std::string line = trimmed(message.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (!line.empty()) lines.push_back(line);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    if (lines.empty()) return;
    const std::string& startLine = lines.front();

    SSDPListener::Headers headers;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        // Only the first colon splits: "HOST: a:1900" gives HOST and "a:1900". Of a repeated
        // header the last value stays.
        const std::size_t colon = lines[i].find(':');
        if (colon == std::string::npos) continue;
        headers[upper(trimmed(lines[i].substr(0, colon)))] = trimmed(lines[i].substr(colon + 1));
    }

    const bool notify = startsWith(startLine, "NOTIFY");
    const bool answer = !notify && startsWith(startLine, "HTTP") && contains(startLine, "200");
    if (!notify && !answer) {
        ZLOG_WARNING << "SSDP - unknown header: " << startLine;
        return;
    }

    URL location;
    try {
        location = URL(valueOf(headers, "LOCATION"));
    } catch (const std::exception&) {
        ZLOG_DEBUG1 << "SSDP - bad LOCATION dropped: " << valueOf(headers, "LOCATION");
        return;
    }
    if (!location.isValid()) return;
    // A location given must name the host that answered, never this machine;
    // an answer is fetched from, so it must give one. A byebye carries none.
    if ((answer || headers.count("LOCATION")) &&
        !UPNPTarget::isOnSender(location, sender.address().to_string())) {
        ZLOG_DEBUG1 << "SSDP - LOCATION not on the sender " << sender.address().to_string()
                    << " dropped: " << location.getText();
        return;
    }

    if (notify) {
        const std::string nt = valueOf(headers, "NT");
        const std::string nts = valueOf(headers, "NTS");
        // A device also announces its UUID, its type and its services; taking just the
        // upnp:rootdevice one avoids telling listeners several times over.
        if (nt.empty() || nts.empty() || !contains(nt, "upnp:rootdevice")) return;
        if (contains(nts, "alive"))
            notifyAlive(location, headers);
        else if (contains(nts, "byebye"))
            notifyLost(location, headers);
        return;
    }
    notifyFound(location, sender, headers);
}

void SSDP::notifyFound(const URL& location, const boost::asio::ip::udp::endpoint& sender,
                       const SSDPListener::Headers& headers) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    // An index is used because an iterator would dangle if a listener removed itself during its
    // call. The size is read again each round, so a listener added meanwhile at the end is told
    // too.
    for (std::size_t i = 0; i < listeners.size(); ++i) (*std::next(listeners.begin(), i))->rootDeviceFound(location, sender, headers);
}

void SSDP::notifyAlive(const URL& location, const SSDPListener::Headers& headers) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    for (std::size_t i = 0; i < listeners.size(); ++i) (*std::next(listeners.begin(), i))->rootDeviceAlive(location, headers);
}

void SSDP::notifyLost(const URL& location, const SSDPListener::Headers& headers) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    for (std::size_t i = 0; i < listeners.size(); ++i) (*std::next(listeners.begin(), i))->rootDeviceLost(location, headers);
}

}  // namespace tov_shared
