#include "config/StatusCodeCmd.h"

namespace tov_shared {

std::atomic<bool> StatusCodeCmd::connected{false};
std::atomic<bool> StatusCodeCmd::network{false};

}  // namespace tov_shared
