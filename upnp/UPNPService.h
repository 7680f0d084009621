// One service of a device: its entry of the device description, the actions
// and state variables of its service description (SCPD, fetched when the
// service is made) and the channel of its SOAP control requests.
#pragma once

#include <list>
#include <ostream>
#include <string>

#include "DescriptionBudget.h"
#include "DocumentWrapper.h"
#include "UPNPAction.h"
#include "UPNPVariable.h"
#include "common/URL.h"

namespace tov_shared {

class UPNPService {
public:
    // Reads the entry, then fetches and reads the service description (one
    // blocking request; none when its URL does not read or budget, when
    // given, has nothing left; the fetch is capped by what it has).
    UPNPService(const URL& base, const DocumentWrapper::Tree& service, DescriptionBudget* budget = nullptr);
    virtual ~UPNPService();
    UPNPService(const UPNPService&) = delete;
    UPNPService& operator=(const UPNPService&) = delete;

    virtual bool isContentService() const { return false; }

    std::string getServiceType() const { return serviceType; }
    std::string getServiceId() const { return serviceId; }
    std::string getSCPDURL() const { return scpdURL; }
    std::string getControlURL() const { return controlURL; }
    std::string getEventSubURL() const { return eventSubURL; }
    std::list<UPNPAction*> getActions() const { return actions; }
    std::list<UPNPVariable*> getStateVariables() const { return stateVariables; }
    // The device's location, which every URL of the service must stay on.
    URL getBase() const { return base; }

    // The first action whose name matches ignoring ASCII case, or null.
    UPNPAction* getAction(const std::string& name) const;

    // An absolute text ("http..." in any case) as it stands; any other text
    // from the root of the base's host and port (the base path is dropped).
    // An invalid URL (port 0) when the text's port does not read.
    URL makeURL(const std::string& text) const;

    // Posts the envelope to the control URL; the parsed reply, owned by the
    // caller, invalid on any failure and when the control URL leaves the
    // device's host.
    DocumentWrapper* invoke(const std::string& soapAction, const std::string& body) const;

private:
    std::string serviceType;
    std::string serviceId;
    std::string scpdURL;
    std::string controlURL;
    std::string eventSubURL;
    std::list<UPNPAction*> actions;
    std::list<UPNPVariable*> stateVariables;
    URL base;
};

std::ostream& operator<<(std::ostream& os, const UPNPService& service);

}  // namespace tov_shared
