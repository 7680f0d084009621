// One argument of a SOAP call, sent or returned: element name and value.
#pragma once

#include <ostream>
#include <string>

namespace tov_shared {

class UPNPArgumentValue {
public:
    UPNPArgumentValue(const std::string& name_, const std::string& value_) : name(name_), value(value_) {}
    std::string getName() const { return name; }
    std::string getValue() const { return value; }

private:
    std::string name;
    std::string value;
};

std::ostream& operator<<(std::ostream& os, const UPNPArgumentValue& argument);

}  // namespace tov_shared
