#include "DidlListing.h"

#include "DecimalText.h"
#include "UPNPActionInvocation.h"
#include "XmlChildren.h"
#include "common/ZLog.h"

namespace tov_shared {

std::list<UPNPFile> DidlListing::invoke(UPNPService* service, const std::string& actionName,
                                        const std::list<UPNPArgumentValue>& arguments,
                                        const std::string& invokeLine, const std::string& objectId,
                                        int64_t& total) {
    ZLOG_INFO << "Searching for action '" << actionName << "'";
    UPNPAction* action = service->getAction(actionName);
    if (!action) return {};
    ZLOG_INFO << "Creating invocation for action '" << actionName << "'";
    std::list<UPNPArgumentValue> values;
    {
        UPNPActionInvocation invocation(service, action, "u:" + actionName + "Response");
        for (const auto& argument : arguments) invocation.addArgument(argument);
        ZLOG_INFO << invokeLine;
        values = invocation.invoke();
    }
    if (values.empty()) return {};

    const std::string matches = UPNPActionInvocation::findValue("TotalMatches", values).getValue();
    if (!matches.empty()) {
        // A count that is no number is no count: the total stays, the objects
        // are still read.
        int64_t number = 0;
        if (parseSignedDecimal(matches, number)) {
            total = number;
            ZLOG_INFO << "Action '" << actionName << "', parent node=" << objectId << ", matches available=" << number;
        } else {
            ZLOG_WARNING << "Action '" << actionName << "', parent node=" << objectId
                         << ", total matches not a number: " << DocumentWrapper::logText(matches);
        }
    }

    const std::string result = UPNPActionInvocation::findValue("Result", values).getValue();
    if (result.empty()) {
        ZLOG_WARNING << "No result found for '" << actionName << "' action invocation";
        return {};
    }
    DocumentWrapper document(result);
    if (!document.isValid()) {
        ZLOG_WARNING << "Unable to parse '" << actionName << "' action xml results: " << DocumentWrapper::logText(result);
        return {};
    }
    return readObjects(document);
}

std::list<UPNPFile> DidlListing::readObjects(const DocumentWrapper& result) {
    std::list<UPNPFile> objects;
    const DocumentWrapper::Tree& root = result.getDocument();
    const auto didl = root.find("DIDL-Lite");
    if (didl == root.not_found()) return objects;
    try {
        for (const auto& child : didl->second) {
            const bool container = asciiEqualsIgnoreCase(child.first, "container");
            if (container || asciiEqualsIgnoreCase(child.first, "item")) objects.emplace_back(child.second, container);
        }
    } catch (...) {
    }
    return objects;
}

}  // namespace tov_shared
