// XML documents of the UPnP client: device descriptions, service
// descriptions (SCPD) and SOAP replies, parsed and read as the readers do.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/ZLog.h"
#include "upnp/DocumentWrapper.h"
#include "upnp/UPNPAction.h"
#include "upnp/UPNPActionInvocation.h"
#include "upnp/UPNPVariable.h"
#include "upnp/XmlChildren.h"

using tov_shared::DocumentWrapper;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // No logger runs here: lines would only pile up in its queue.
    static const bool quiet = (tov_shared::ZLog::setReportingLevel(tov_shared::LOG_FATAL + 1), true);
    (void)quiet;
    // The same input is read as each kind of document in turn: the device fields, then the service
    // description, then a SOAP reply. Input that does not parse ends here.
    DocumentWrapper document(std::string(reinterpret_cast<const char*>(data), size));
    if (!document.isValid()) return 0;
    // Sums the sizes of what the reads return, so that each result is used.
    std::size_t seen = document.getString("root.device.friendlyName").size();
    DocumentWrapper::Tree scpd;
    // The scpd tree is read only when getChild reports that it found the element.
    if (document.getChild("scpd", scpd)) {
        tov_shared::forEachChildNamed(scpd, "actionList", "action", [&](const DocumentWrapper::Tree& node) {
            tov_shared::UPNPAction action(node);
            seen += action.getArguments().size();
        });
        tov_shared::forEachChildNamed(scpd, "serviceStateTable", "stateVariable",
                                      [&](const DocumentWrapper::Tree& node) {
                                          tov_shared::UPNPVariable variable(node);
                                          seen += variable.getAllowedValues().size();
                                      });
    }
    tov_shared::forEachChildNamed(document.getDocument(), "root.device.serviceList", "service",
                                  [&](const DocumentWrapper::Tree& node) {
                                      seen += DocumentWrapper::getString(node, "SCPDURL").size();
                                  });
    // Runs for device and service descriptions too, so the lookup of Result also meets replies
    // that hold no such value.
    const auto values = tov_shared::UPNPActionInvocation::readValues(document, "u:BrowseResponse");
    seen += tov_shared::UPNPActionInvocation::findValue("Result", values).getValue().size();
    // The sizes add up to far less than the largest size_t, so this compares false and returns 0,
    // while the result still depends on the sum.
    return seen == static_cast<std::size_t>(-1);
}
