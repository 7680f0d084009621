// One allowed value of a state variable.
#pragma once

#include <ostream>
#include <string>

namespace tov_shared {

class UPNPAllowedValue {
public:
    explicit UPNPAllowedValue(const std::string& value);
    std::string getValue() const { return value; }

private:
    std::string value;
};

std::ostream& operator<<(std::ostream& os, const UPNPAllowedValue& value);

}  // namespace tov_shared
