/*
 * Carries out one listing call and reads its reply in two stages: the action's reply yields named
 * values, and the "Result" value is itself an XML text that is parsed again into objects. A
 * missing action, an empty reply or an unreadable result gives an empty list and at most a log
 * line. The total is settled before the result is looked at, so it may be written even when the
 * list comes back empty.
 */
#include "DidlListing.h"

#include "DecimalText.h"
#include "UPNPActionInvocation.h"
#include "XmlChildren.h"
#include "common/ZLog.h"

namespace tov_shared {

std::list<UPNPFile> DidlListing::invoke(UPNPService* service, const DidlActionTexts& texts,
                                        const std::list<UPNPArgumentValue>& arguments,
                                        const std::string& invokeLine, const std::string& objectId,
                                        int64_t& total) {
    ZLOG_INFO << texts.searching;
    UPNPAction* action = service->getAction(texts.action);
    // The caller's total is untouched here, which paged() in the content service takes as no total
    // reported.
    if (!action) return {};
    ZLOG_INFO << texts.creating;
    std::list<UPNPArgumentValue> values;
    {
        // The block ends the invocation once its values are taken, before the result is parsed.
        UPNPActionInvocation invocation(service, action, texts.replyElement);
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
        // "12" sets the total to 12; "12x" is refused whole and leaves it alone.
        if (parseSignedDecimal(matches, number)) {
            total = number;
            ZLOG_INFO << texts.matches << objectId << ", matches available=" << number;
        } else {
            ZLOG_WARNING << texts.matches << objectId
                         << ", total matches not a number: " << DocumentWrapper::logText(matches);
        }
    }

    const std::string result = UPNPActionInvocation::findValue("Result", values).getValue();
    if (result.empty()) {
        ZLOG_WARNING << texts.noResult;
        return {};
    }
    DocumentWrapper document(result);
    if (!document.isValid()) {
        ZLOG_WARNING << texts.unparsable << DocumentWrapper::logText(result);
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
            // Other children, such as the "<xmlattr>" node in which the XML reader keeps the
            // attributes, match neither name and are passed over.
            if (container || asciiEqualsIgnoreCase(child.first, "item")) objects.emplace_back(child.second, container);
        }
    } catch (...) {
    }
    return objects;
}

}  // namespace tov_shared
