// A root device that SSDP discovery reported: its description, fetched from
// the announced location when the object is made and kept, and the device
// records of the root and its embedded devices, depth first in document
// order. Complete when the constructor returns and never changed after, but
// for its listener list. Held by the layer and the manager through shared_ptr.
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "DescriptionBudget.h"
#include "DocumentWrapper.h"
#include "RootDeviceListener.h"
#include "UPNPDevice.h"
#include "common/URL.h"

namespace tov_shared {

class RootDevice {
public:
    using Headers = std::map<std::string, std::string>;

    // Device records kept of one root: the root's own and its embedded
    // devices, depth first; later ones are left out.
    static const std::size_t MAX_DEVICES = 16;

    // Fetches and reads the description and the service descriptions on the
    // calling thread (10 seconds at most per request), all within budget
    // when one is given.
    RootDevice(const boost::asio::ip::udp::endpoint& endpoint, const URL& location, const Headers& headers,
               DescriptionBudget* budget = nullptr);
    RootDevice(const RootDevice&) = delete;
    RootDevice& operator=(const RootDevice&) = delete;

    bool isValid() const { return document.isValid(); }
    // Owned by the root device.
    std::list<UPNPDevice*> getDevices() const;
    URL getLocation() const { return location; }
    boost::asio::ip::udp::endpoint getEndpoint() const { return endpoint; }
    const Headers& getHeaders() const { return headers; }
    // The UDN of the root device's own record; empty without one.
    std::string getUDN() const;
    // The bytes its descriptions brought in.
    int64_t getFetchedBytes() const { return fetchedBytes; }

    void addListener(RootDeviceListener* listener);
    void removeListener(RootDeviceListener* listener);
    void notifyListeners(bool changed);

private:
    void addDevice(const DocumentWrapper::Tree& element, DescriptionBudget* budget);

    boost::asio::ip::udp::endpoint endpoint;
    URL location;
    std::vector<std::unique_ptr<UPNPDevice>> devices;
    DocumentWrapper document;
    std::list<RootDeviceListener*> listeners;
    Headers headers;
    int64_t fetchedBytes = 0;
    // Guards listeners and is held while they are told of a change. Recursive:
    // a listener may add or remove listeners from its call.
    std::recursive_mutex lock;
};

std::ostream& operator<<(std::ostream& os, const RootDevice& device);

}  // namespace tov_shared
