/*
 * Writes an argument's name and value to a stream as readable text.
 */
#include "UPNPArgumentValue.h"

namespace tov_shared {

std::ostream& operator<<(std::ostream& os, const UPNPArgumentValue& argument) {
    return os << "argument: name=" << argument.getName() << ", value=" << argument.getValue();
}

}  // namespace tov_shared
