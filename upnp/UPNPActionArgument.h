// One argument of an action as its service description declares it.
#pragma once

#include <ostream>
#include <string>

#include "DocumentWrapper.h"

namespace tov_shared {

class UPNPActionArgument {
public:
    explicit UPNPActionArgument(const DocumentWrapper::Tree& argument);

    std::string getName() const { return name; }
    std::string getDirection() const { return direction; }
    std::string getRelatedStateVariable() const { return relatedStateVariable; }

private:
    std::string name;
    std::string direction;
    std::string relatedStateVariable;
};

std::ostream& operator<<(std::ostream& os, const UPNPActionArgument& argument);

}  // namespace tov_shared
