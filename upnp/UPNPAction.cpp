/*
 * Reads an action's name and builds one argument object for each argument element in its
 * argumentList.
 */
#include "UPNPAction.h"

#include "XmlChildren.h"
#include "common/ZLog.h"

namespace tov_shared {

UPNPAction::UPNPAction(const DocumentWrapper::Tree& action) : name(DocumentWrapper::getString(action, "name")) {
    ZLOG_TRACE << "Processing " << *this;
    forEachChildNamed(action, "argumentList", "argument", [this](const DocumentWrapper::Tree& argument) {
        auto made = std::make_unique<UPNPActionArgument>(argument);
        arguments.push_back(made.release());
    });
}

// Frees the arguments, so pointers obtained from getArguments must not be used after the action is
// gone.
UPNPAction::~UPNPAction() {
    for (auto* argument : arguments) delete argument;
}

std::ostream& operator<<(std::ostream& os, const UPNPAction& action) {
    return os << "action: name=" << action.getName();
}

}  // namespace tov_shared
