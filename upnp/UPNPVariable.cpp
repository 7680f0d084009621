/*
 * Reads one state variable's name, type and event flag from a parsed description, then gathers its
 * allowed values as heap objects that the destructor frees.
 */
#include "UPNPVariable.h"

#include <memory>

#include "XmlChildren.h"
#include "common/ZLog.h"

namespace tov_shared {

UPNPVariable::UPNPVariable(const DocumentWrapper::Tree& variable)
    : name(DocumentWrapper::getString(variable, "name")),
      dataType(DocumentWrapper::getString(variable, "dataType")),
      sendEvents(DocumentWrapper::getString(variable, "<xmlattr>.sendEvents")) {
    // The three strings printed here are already set by the initializer list; the allowed values
    // are not read yet.
    ZLOG_TRACE << "Processing " << *this;
    forEachChildNamed(variable, "allowedValueList", "allowedValue", [this](const DocumentWrapper::Tree& value) {
        auto made = std::make_unique<UPNPAllowedValue>(value.data());
        allowedValues.push_back(made.release());
    });
}

UPNPVariable::~UPNPVariable() {
    for (auto* value : allowedValues) delete value;
}

std::ostream& operator<<(std::ostream& os, const UPNPVariable& variable) {
    return os << "state variable: name=" << variable.getName() << ", type=" << variable.getDataType()
              << ", send events=" << variable.getSendEvents();
}

}  // namespace tov_shared
