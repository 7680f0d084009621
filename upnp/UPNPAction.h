// One action of a service description: its name and its declared arguments
// (owned, in document order). Requests use only the name.
#pragma once

#include <list>
#include <memory>
#include <ostream>
#include <string>

#include "DocumentWrapper.h"
#include "UPNPActionArgument.h"

namespace tov_shared {

class UPNPAction {
public:
    explicit UPNPAction(const DocumentWrapper::Tree& action);
    ~UPNPAction();
    UPNPAction(const UPNPAction&) = delete;
    UPNPAction& operator=(const UPNPAction&) = delete;

    std::string getName() const { return name; }
    std::list<UPNPActionArgument*> getArguments() const { return arguments; }

private:
    std::string name;
    std::list<UPNPActionArgument*> arguments;
};

std::ostream& operator<<(std::ostream& os, const UPNPAction& action);

}  // namespace tov_shared
