/*
 * Builds the SOAP request for one action, sends it through the service and turns the reply
 * element's children into name and value pairs. Arguments are added first; invoke then takes the
 * body from envelope and passes a valid reply to readValues. The argument list is shared state, so
 * addArgument and envelope each take the mutex for themselves. An invalid reply, a missing body
 * and a missing reply element all end in an empty list.
 */
#include "UPNPActionInvocation.h"

#include <memory>

#include "XmlChildren.h"
#include "common/ZLog.h"

namespace tov_shared {

namespace {

const char* const kEnvelopeStart =
    "<?xml version=\"1.0\"?>"
    "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\""
    " s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">"
    "<s:Body>";
const char* const kEnvelopeEnd = "</s:Body></s:Envelope>";

// Serves element text only, where XML lets quotes stand unescaped, so it must not be used for
// attribute values. For example "a<b & c" becomes "a&lt;b &amp; c".
std::string escaped(const std::string& value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace

UPNPActionInvocation::UPNPActionInvocation(UPNPService* service_, UPNPAction* action_,
                                           const std::string& responseName_)
    : action(action_), service(service_), responseName(responseName_) {}

void UPNPActionInvocation::addArgument(const UPNPArgumentValue& argument) {
    std::lock_guard<std::mutex> lock(mutex);
    arguments.push_back(argument);
}

std::string UPNPActionInvocation::envelope() {
    std::lock_guard<std::mutex> lock(mutex);
    const std::string name = action->getName();
    std::string body = kEnvelopeStart;
    body += "<u:" + name + " xmlns:u=\"" + service->getServiceType() + "\">";
    for (const auto& argument : arguments)
        body += "<" + argument.getName() + ">" + escaped(argument.getValue()) + "</" + argument.getName() + ">";
    body += "</u:" + name + ">";
    body += kEnvelopeEnd;
    return body;
}

std::list<UPNPArgumentValue> UPNPActionInvocation::invoke() {
    // The request is sent without the lock: only the arguments need it.
    const std::string soapAction = service->getServiceType() + "#" + action->getName();
    // envelope() locks the non-recursive mutex itself, so calling it with the mutex held would
    // deadlock.
    std::unique_ptr<DocumentWrapper> reply(service->invoke(soapAction, envelope()));
    if (!reply->isValid()) return {};
    return readValues(*reply, responseName);
}

std::list<UPNPArgumentValue> UPNPActionInvocation::readValues(const DocumentWrapper& reply,
                                                              const std::string& responseName) {
    std::list<UPNPArgumentValue> values;
    DocumentWrapper::Tree body;
    if (!reply.getChild("s:Envelope.s:Body", body)) return values;
    const DocumentWrapper::Tree* element = nullptr;
    for (const auto& child : body) {
        if (child.first == responseName) {
            element = &child.second;
            break;
        }
    }
    if (!element) return values;
    // An exception partway ends the reading but keeps the pairs gathered so far.
    try {
        for (const auto& child : *element) {
            // data() is the child's own text; elements nested deeper are not descended into.
            ZLOG_TRACE << "Soap return parameter: " << child.first << "=" << child.second.data();
            values.emplace_back(child.first, child.second.data());
        }
    } catch (...) {
    }
    return values;
}

UPNPArgumentValue UPNPActionInvocation::findValue(const std::string& name,
                                                  const std::list<UPNPArgumentValue>& values) {
    for (const auto& value : values)
        if (asciiEqualsIgnoreCase(value.getName(), name)) return value;
    // The empty name marks the miss: an argument returned without text still has its name.
    return UPNPArgumentValue(std::string(), std::string());
}

}  // namespace tov_shared
