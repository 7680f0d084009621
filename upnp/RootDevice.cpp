/*
 * Fetches a device description while the object is being constructed and turns the device tree in
 * it into a flat list of devices. Each fetch draws on one byte budget: the description is charged
 * first, and what remains is handed to the devices as they are built. Listeners are kept apart
 * from this under a recursive lock, which stays held while they are called.
 */
#include "RootDevice.h"

#include <algorithm>

#include "XmlChildren.h"
#include "common/ZLog.h"

namespace tov_shared {

namespace {

// Embedded devices nest no deeper than this; a description that does is cut.
const int kMaxDepth = 16;

// Passes its argument through so that the line is written from the initializer list, ahead of the
// fetch that the document's constructor makes.
const URL& logged(const URL& location) {
    ZLOG_INFO << "Processing root device found at " << location;
    return location;
}

// With 300000 bytes left in the budget the cap is 300000, not the full limit; it is 0 once the
// budget is used up or its stop flag is set.
int64_t descriptionCap(const DescriptionBudget* budget) {
    return budget ? budget->nextCap(DocumentWrapper::DESCRIPTION_LIMIT) : DocumentWrapper::DESCRIPTION_LIMIT;
}

}  // namespace

RootDevice::RootDevice(const boost::asio::ip::udp::endpoint& endpoint_, const URL& location_,
                       const Headers& headers_, DescriptionBudget* budget)
    : endpoint(endpoint_),
      location(location_),
      document(logged(location_), {}, std::string(), descriptionCap(budget)),
      headers(headers_) {
    // Stands in when no budget is given, so the code below needs no null checks. It ends with this
    // constructor, so the pointer passed to addDevice() must not be kept.
    DescriptionBudget unbounded(INT64_MAX);
    DescriptionBudget& spending = budget ? *budget : unbounded;
    // The budget may already carry earlier spending; the difference at the end is what this device
    // and its services took.
    const int64_t before = spending.spent();
    // Charged before the devices are built, so their own fetches see what is really left, and
    // charged for an invalid document too.
    spending.spend(document.getFetchedBytes());
    DocumentWrapper::Tree root;
    if (document.isValid() && document.getChild("root.device", root)) addDevice(root, &spending);
    fetchedBytes = spending.spent() - before;
}

void RootDevice::addDevice(const DocumentWrapper::Tree& element, DescriptionBudget* budget) {
    // Depth first: each device directly followed by its embedded devices.
    struct Walk {
        RootDevice* self;
        DescriptionBudget* budget;
        std::size_t* leftOut;
        void operator()(const DocumentWrapper::Tree& node, int depth) const {
            // A device over the limit is counted but not entered, so its embedded devices do not
            // show in the count.
            if (self->devices.size() >= MAX_DEVICES) {
                ++*leftOut;
                return;
            }
            // One device that cannot be read costs only itself, not the ones after it.
            try {
                self->devices.push_back(std::make_unique<UPNPDevice>(self->location, node, budget));
            } catch (const std::exception& e) {
                ZLOG_WARNING << "RootDevice: device at " << self->location << " not read: " << e.what();
            }
            // The outermost device has depth 0. One at depth 16 is still read, but its embedded
            // devices are not.
            if (depth >= kMaxDepth) return;
            forEachChildNamed(node, "deviceList", "device",
                              [&](const DocumentWrapper::Tree& child) { (*this)(child, depth + 1); });
        }
    };
    std::size_t leftOut = 0;
    try {
        // An exception the walk does not handle itself ends it here; the devices read so far stay.
        Walk{this, budget, &leftOut}(element, 0);
    } catch (...) {
    }
    if (leftOut > 0)
        ZLOG_WARNING << "RootDevice: " << leftOut << " device(s) beyond the first " << MAX_DEVICES
                     << " left out at " << location;
}

std::list<UPNPDevice*> RootDevice::getDevices() const {
    std::list<UPNPDevice*> out;
    // The pointers remain owned by this object and must not outlive it. The order is that of the
    // walk.
    for (const auto& device : devices) out.push_back(device.get());
    return out;
}

// The first device read stands for the whole; without any device the UDN is empty.
std::string RootDevice::getUDN() const { return devices.empty() ? std::string() : devices.front()->getUDN(); }

void RootDevice::addListener(RootDeviceListener* listener) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    // A listener added twice is kept once and so gets one call per change.
    if (std::find(listeners.begin(), listeners.end(), listener) == listeners.end()) listeners.push_back(listener);
}

void RootDevice::removeListener(RootDeviceListener* listener) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    listeners.remove(listener);
}

void RootDevice::notifyListeners(bool changed) {
    // The lock is held during the calls, so a removal from another thread waits until the round is
    // over. It is recursive so that a listener can add or remove from its own call.
    std::lock_guard<std::recursive_mutex> guard(lock);
    // By index: a listener may add or remove listeners from its call.
    for (std::size_t i = 0; i < listeners.size(); ++i) (*std::next(listeners.begin(), i))->rootDeviceChanged(this, changed);
}

std::ostream& operator<<(std::ostream& os, const RootDevice& device) {
    const auto endpoint = device.getEndpoint();
    // An IPv6 address is put in brackets to keep its colons apart from the port, as in [::1]:80.
    os << "device: location=" << device.getLocation() << ", local address=";
    if (endpoint.address().is_v6())
        os << "[" << endpoint.address().to_string() << "]";
    else
        os << endpoint.address().to_string();
    return os << ":" << endpoint.port() << ", header entries=" << device.getHeaders().size();
}

}  // namespace tov_shared
