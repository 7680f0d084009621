#include "config/StatusCodeCmd.h"

namespace tov_shared {

std::atomic<bool> StatusCodeCmd::connected{false};

}  // namespace tov_shared
