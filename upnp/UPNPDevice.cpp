/*
 * Reads a device element into texts and builds one service object for each entry of its
 * serviceList, up to the limit. The constructor does all the work: the texts come first, then the
 * services, in document order and sharing the given budget. The lookups afterwards only hand out
 * plain pointers into the list the device owns, so such a pointer must not be used after the
 * device is gone.
 */
#include "UPNPDevice.h"

#include "ContentService.h"
#include "XmlChildren.h"
#include "common/ZLog.h"

namespace tov_shared {

const std::string UPNPDevice::CONTENT_DIRECTORY_TYPE = "urn:schemas-upnp-org:service:ContentDirectory:1";

UPNPDevice::UPNPDevice(const URL& base_, const DocumentWrapper::Tree& device, DescriptionBudget* budget)
    : friendlyName(DocumentWrapper::getString(device, "friendlyName")),
      deviceType(DocumentWrapper::getString(device, "deviceType")),
      manufacturer(DocumentWrapper::getString(device, "manufacturer")),
      manufacturerURL(DocumentWrapper::getString(device, "manufacturerURL")),
      modelDescription(DocumentWrapper::getString(device, "modelDescription")),
      modelName(DocumentWrapper::getString(device, "modelName")),
      modelNumber(DocumentWrapper::getString(device, "modelNumber")),
      modelURL(DocumentWrapper::getString(device, "modelURL")),
      serialNumber(DocumentWrapper::getString(device, "serialNumber")),
      udn(DocumentWrapper::getString(device, "UDN")),
      upc(DocumentWrapper::getString(device, "UPC")),
      presentationURL(DocumentWrapper::getString(device, "presentationURL")),
      base(base_) {
    // The services are still empty here; the stream operator prints only texts, and those are
    // already set by the initialisers.
    ZLOG_INFO << "Processing " << *this;
    std::size_t leftOut = 0;
    // Returning from the lambda skips one entry and not the whole walk, so the surplus is counted
    // to the end and reported in one warning. With 35 entries, 32 are built and 3 are reported.
    forEachChildNamed(device, "serviceList", "service", [&](const DocumentWrapper::Tree& entry) {
        if (services.size() >= MAX_SERVICES) {
            ++leftOut;
            return;
        }
        // The type decides the class of the object, ignoring ASCII case; both kinds are kept
        // through the UPNPService base.
        if (asciiEqualsIgnoreCase(DocumentWrapper::getString(entry, "serviceType"), CONTENT_DIRECTORY_TYPE))
            services.push_back(std::make_unique<ContentService>(base, entry, budget));
        else
            services.push_back(std::make_unique<UPNPService>(base, entry, budget));
    });
    if (leftOut > 0)
        ZLOG_WARNING << "UPNPDevice: " << leftOut << " service(s) beyond the first " << MAX_SERVICES
                     << " left out of " << friendlyName << " at " << base;
}

std::list<UPNPService*> UPNPDevice::getServices() const {
    std::list<UPNPService*> out;
    for (const auto& service : services) out.push_back(service.get());
    return out;
}

// Uses the same comparison as the constructor, so asking for CONTENT_DIRECTORY_TYPE finds exactly
// the entries built as ContentService.
std::list<UPNPService*> UPNPDevice::getServicesByType(const std::string& type) const {
    std::list<UPNPService*> out;
    for (const auto& service : services)
        if (asciiEqualsIgnoreCase(service->getServiceType(), type)) out.push_back(service.get());
    return out;
}

bool UPNPDevice::isDeviceType(const std::string& type) const { return asciiEqualsIgnoreCase(deviceType, type); }

std::ostream& operator<<(std::ostream& os, const UPNPDevice& d) {
    return os << "device: name=" << d.getFriendlyName() << ", device type=" << d.getDeviceType()
              << ", manufacturer=" << d.getManufacturer() << ", manufacturer URL=" << d.getManufacturerURL()
              << ", model description=" << d.getModelDescription() << ", model name=" << d.getModelName()
              << ", model number=" << d.getModelNumber() << ", model URL=" << d.getModelURL()
              << ", serial number=" << d.getSerialNumber() << ", UDN=" << d.getUDN() << ", UPC=" << d.getUPC()
              << ", presentation URL=" << d.getPresentationURL();
}

}  // namespace tov_shared
