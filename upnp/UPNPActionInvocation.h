// One SOAP 1.1 call of one action of one service: builds the envelope from
// the input arguments, posts it through the service and reads the reply
// element's children back as name/value pairs. Neither the action nor the
// service is owned; both outlive the invocation.
#pragma once

#include <list>
#include <mutex>
#include <string>

#include "UPNPAction.h"
#include "UPNPArgumentValue.h"
#include "UPNPService.h"

namespace tov_shared {

class UPNPActionInvocation {
public:
    // responseName: the reply element inside the SOAP body, prefix included
    // ("u:BrowseResponse").
    UPNPActionInvocation(UPNPService* service, UPNPAction* action, const std::string& responseName);
    UPNPActionInvocation(const UPNPActionInvocation&) = delete;
    UPNPActionInvocation& operator=(const UPNPActionInvocation&) = delete;

    void addArgument(const UPNPArgumentValue& argument);
    // The returned values in document order; empty when the call failed. A
    // reply element with attributes yields a first pair named "<xmlattr>".
    std::list<UPNPArgumentValue> invoke();

    // The request body for the current arguments.
    std::string envelope();

    // The children of the reply element at "s:Envelope.s:Body" of a reply.
    static std::list<UPNPArgumentValue> readValues(const DocumentWrapper& reply, const std::string& responseName);

    // The first pair whose name matches ignoring ASCII case; a pair of empty
    // texts when none does.
    static UPNPArgumentValue findValue(const std::string& name, const std::list<UPNPArgumentValue>& values);

private:
    UPNPAction* action;
    UPNPService* service;
    std::string responseName;
    std::list<UPNPArgumentValue> arguments;
    std::mutex mutex;  // guards arguments; never held while the service is asked
};

}  // namespace tov_shared
