/*
 * Looks an action up by name and runs it once without arguments. A null from the lookup gives an
 * empty list, just as a failed call does, and the invocation lives on the stack for that single
 * call.
 */
#include "UPNPActionQuery.h"

#include "UPNPActionInvocation.h"
#include "common/ZLog.h"

namespace tov_shared {

UPNPActionQuery::UPNPActionQuery(UPNPService* service_, const std::string& actionName_,
                                 const std::string& responseName_)
    : service(service_), actionName(actionName_), responseName(responseName_) {}

std::list<UPNPArgumentValue> UPNPActionQuery::invoke() const {
    ZLOG_INFO << "Searching for action '" << actionName << "'";
    UPNPAction* action = service->getAction(actionName);
    if (!action) return {};
    ZLOG_INFO << "Creating invocation for action '" << actionName << "'";
    UPNPActionInvocation invocation(service, action, responseName);
    ZLOG_INFO << "Invoking action '" << actionName << "'";
    return invocation.invoke();
}

}  // namespace tov_shared
