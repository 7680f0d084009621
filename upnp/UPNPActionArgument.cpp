/*
 * Copies three child values of an argument element into strings, so the object does not depend on
 * the parsed document afterwards.
 */
#include "UPNPActionArgument.h"

#include "common/ZLog.h"

namespace tov_shared {

UPNPActionArgument::UPNPActionArgument(const DocumentWrapper::Tree& argument)
    : name(DocumentWrapper::getString(argument, "name")),
      direction(DocumentWrapper::getString(argument, "direction")),
      relatedStateVariable(DocumentWrapper::getString(argument, "relatedStateVariable")) {
    // Printing the object here works because the initialisers have already filled all three
    // fields.
    ZLOG_TRACE << "Processing " << *this;
}

std::ostream& operator<<(std::ostream& os, const UPNPActionArgument& argument) {
    return os << "argument: name=" << argument.getName() << ", direction=" << argument.getDirection()
              << ", state variable=" << argument.getRelatedStateVariable();
}

}  // namespace tov_shared
