/*
 * Holds the single definition of each process-wide variable, so all files including the header
 * share one copy.
 */
#include "agent/ProcessState.h"

namespace tov_shared {

const std::string build = "$Rev: 74472 $";

std::string _version;
std::string _port;
std::string _sslport;

boost::asio::io_context main_service;

std::atomic<int32_t> mainthread{0};

std::atomic<bool> vzexited{false};
std::atomic<int32_t> vzexit_code{0};

}  // namespace tov_shared
