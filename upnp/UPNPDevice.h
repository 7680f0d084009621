// One device of a root device's description (the root device or one of its
// embedded devices): its twelve texts and its services, a ContentService for
// the ContentDirectory:1 entry and a plain UPNPService for every other one.
// Built before it is shared and never changed afterwards.
#pragma once

#include <list>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "DocumentWrapper.h"
#include "UPNPService.h"
#include "common/URL.h"

namespace tov_shared {

class UPNPDevice {
public:
    static const std::string CONTENT_DIRECTORY_TYPE;  // "urn:schemas-upnp-org:service:ContentDirectory:1"
    // Service entries read of one device; later ones are left out.
    static const std::size_t MAX_SERVICES = 32;

    // Reads the element, then its first MAX_SERVICES service entries (one
    // blocking request per service description, within budget when given).
    UPNPDevice(const URL& base, const DocumentWrapper::Tree& device, DescriptionBudget* budget = nullptr);
    virtual ~UPNPDevice() = default;
    UPNPDevice(const UPNPDevice&) = delete;
    UPNPDevice& operator=(const UPNPDevice&) = delete;

    std::string getDeviceType() const { return deviceType; }
    std::string getFriendlyName() const { return friendlyName; }
    std::string getManufacturer() const { return manufacturer; }
    std::string getManufacturerURL() const { return manufacturerURL; }
    std::string getModelDescription() const { return modelDescription; }
    std::string getModelName() const { return modelName; }
    std::string getModelNumber() const { return modelNumber; }
    std::string getModelURL() const { return modelURL; }
    std::string getSerialNumber() const { return serialNumber; }
    std::string getUDN() const { return udn; }
    std::string getUPC() const { return upc; }
    std::string getPresentationURL() const { return presentationURL; }

    // Owned by the device.
    std::list<UPNPService*> getServices() const;
    // Service type equal ignoring ASCII case, in list order.
    std::list<UPNPService*> getServicesByType(const std::string& type) const;
    bool isDeviceType(const std::string& type) const;

private:
    std::string friendlyName;
    std::string deviceType;
    std::string manufacturer;
    std::string manufacturerURL;
    std::string modelDescription;
    std::string modelName;
    std::string modelNumber;
    std::string modelURL;
    std::string serialNumber;
    std::string udn;
    std::string upc;
    std::string presentationURL;
    std::vector<std::unique_ptr<UPNPService>> services;
    URL base;
};

std::ostream& operator<<(std::ostream& os, const UPNPDevice& device);

}  // namespace tov_shared
