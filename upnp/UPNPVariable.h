// One state variable of a service description with its allowed values
// (owned, in document order).
#pragma once

#include <list>
#include <ostream>
#include <string>

#include "DocumentWrapper.h"
#include "UPNPAllowedValue.h"

namespace tov_shared {

class UPNPVariable {
public:
    explicit UPNPVariable(const DocumentWrapper::Tree& variable);
    ~UPNPVariable();
    // Copying is barred because the list holds owning raw pointers: a copy's destructor would
    // delete the same values again.
    UPNPVariable(const UPNPVariable&) = delete;
    UPNPVariable& operator=(const UPNPVariable&) = delete;

    std::string getName() const { return name; }
    std::string getDataType() const { return dataType; }
    std::string getSendEvents() const { return sendEvents; }
    // Copies the list but not the values: the pointers still belong to this variable and dangle
    // once it is destroyed.
    std::list<UPNPAllowedValue*> getAllowedValues() const { return allowedValues; }

private:
    std::string name;
    std::string dataType;
    std::string sendEvents;
    std::list<UPNPAllowedValue*> allowedValues;
};

std::ostream& operator<<(std::ostream& os, const UPNPVariable& variable);

}  // namespace tov_shared
