/*
 * Holds one text and traces it on construction, through the stream operator that reads it back
 * with getValue.
 */
#include "UPNPAllowedValue.h"

#include "common/ZLog.h"

namespace tov_shared {

UPNPAllowedValue::UPNPAllowedValue(const std::string& value_) : value(value_) {
    ZLOG_TRACE << "Processing " << *this;
}

std::ostream& operator<<(std::ostream& os, const UPNPAllowedValue& value) {
    return os << "allowed value: value=" << value.getValue();
}

}  // namespace tov_shared
