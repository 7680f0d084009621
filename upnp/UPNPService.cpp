/*
 * Builds a service from its entry in the device description, fetches its SCPD while being
 * constructed, and later posts SOAP requests to its control URL. Both URLs go through makeURL and
 * must then pass the host check against base before a request is made. When the SCPD is skipped or
 * fails, the actions and state variables stay empty, but invoke still works because it needs only
 * controlURL and base.
 */
#include "UPNPService.h"

#include <memory>

#include "UPNPTarget.h"
#include "XmlChildren.h"
#include "common/ZLog.h"

namespace tov_shared {

UPNPService::UPNPService(const URL& base_, const DocumentWrapper::Tree& service, DescriptionBudget* budget)
    : serviceType(DocumentWrapper::getString(service, "serviceType")),
      serviceId(DocumentWrapper::getString(service, "serviceId")),
      scpdURL(DocumentWrapper::getString(service, "SCPDURL")),
      controlURL(DocumentWrapper::getString(service, "controlURL")),
      eventSubURL(DocumentWrapper::getString(service, "eventSubURL")),
      base(base_) {
    ZLOG_INFO << "Processing " << *this;
    const URL description = makeURL(scpdURL);
    if (!description.isValid()) return;
    ZLOG_INFO << "Reading service description " << description;
    if (!UPNPTarget::isOnHost(description, base)) {
        ZLOG_WARNING << "UPNPService: service description not on the device's host, not read: " << description;
        return;
    }
    // Without a budget the full DESCRIPTION_LIMIT applies; with one, the cap also depends on what
    // earlier fetches have spent.
    const int64_t cap = budget ? budget->nextCap(DocumentWrapper::DESCRIPTION_LIMIT) : DocumentWrapper::DESCRIPTION_LIMIT;
    if (cap <= 0) {
        ZLOG_DEBUG1 << "UPNPService: the device's description allowance is spent, not read: " << description;
        return;
    }
    DocumentWrapper document(description, {}, std::string(), cap);
    // Charged before the validity test, so bytes of a reply that does not parse count against the
    // budget too.
    if (budget) budget->spend(document.getFetchedBytes());
    if (!document.isValid()) return;
    DocumentWrapper::Tree scpd;
    if (!document.getChild("scpd", scpd)) return;
    forEachChildNamed(scpd, "actionList", "action", [this](const DocumentWrapper::Tree& action) {
        auto made = std::make_unique<UPNPAction>(action);
        actions.push_back(made.release());
    });
    forEachChildNamed(scpd, "serviceStateTable", "stateVariable", [this](const DocumentWrapper::Tree& variable) {
        auto made = std::make_unique<UPNPVariable>(variable);
        stateVariables.push_back(made.release());
    });
}

// The service owns both lists' elements. Pointers handed out by getAction, getActions and
// getStateVariables are dead once it is destroyed.
UPNPService::~UPNPService() {
    for (auto* action : actions) delete action;
    for (auto* variable : stateVariables) delete variable;
}

UPNPAction* UPNPService::getAction(const std::string& name) const {
    for (auto* action : actions)
        if (asciiEqualsIgnoreCase(action->getName(), name)) return action;
    return nullptr;
}

URL UPNPService::makeURL(const std::string& text) const {
    std::string lower = text;
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    std::string joined;
    // The lower-cased copy serves only this test; the URL is built from text with its case kept.
    // With base port 8200, "scpd.xml" gets a prefix ending in ":8200/" and "/scpd.xml" one ending
    // in ":8200". Empty text yields the host's root.
    if (lower.compare(0, 4, "http") != 0) {
        joined = base.getProtocol() + "://" + base.getHost() + ":" + std::to_string(base.getPort());
        if (text.empty() || text[0] != '/') joined += "/";
    }
    URL url;
    if (!URL::read(joined + text, url)) ZLOG_WARNING << "UPNPService: URL does not read, not used: " << text;
    return url;
}

DocumentWrapper* UPNPService::invoke(const std::string& soapAction, const std::string& body) const {
    const URL control = makeURL(controlURL);
    if (!UPNPTarget::isOnHost(control, base)) {
        ZLOG_WARNING << "UPNPService: control URL not on the device's host, not invoked: " << control;
        // A refused request gives an invalid document rather than null, so callers test and delete
        // every result the same way.
        return new DocumentWrapper(DocumentWrapper::Invalid{});
    }
    SimpleHTTPReader::HeaderMap headers;
    headers["Content-Type"] = {"text/xml"};
    // The action is sent inside double quotes, which are part of the header's value; callers pass
    // it without them.
    headers["SOAPACTION"] = {"\"" + soapAction + "\""};
    headers["Content-Length"] = {std::to_string(body.size())};
    ZLOG_TRACE << "SOAP Request: " << DocumentWrapper::logText(body);
    return new DocumentWrapper(control, headers, body, DocumentWrapper::SOAP_REPLY_LIMIT);
}

// The constructor logs through this as its first step, so it may use only what the initializer
// list has set. URLs appear as the description gave them, not resolved.
std::ostream& operator<<(std::ostream& os, const UPNPService& service) {
    return os << "service: type=" << service.getServiceType() << ", id=" << service.getServiceId()
              << ", event url=" << service.getEventSubURL() << ", SCP url=" << service.getSCPDURL()
              << ", control url=" << service.getControlURL();
}

}  // namespace tov_shared
