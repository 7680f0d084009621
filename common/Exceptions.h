// The exception family of the system. Every failure kind is its own class
// carrying a message; boundaries (command handlers, configuration commands,
// thread entries) catch once and turn the exception into a reply or a log line.
#pragma once

#include <stdexcept>
#include <string>

namespace tov_shared {

#define VESSOLIN_EXCEPTION(name)                                         \
    class name : public std::logic_error {                               \
    public:                                                              \
        explicit name(const std::string& message) : std::logic_error(message) {} \
    }

VESSOLIN_EXCEPTION(io_exception);
VESSOLIN_EXCEPTION(general_file_exception);
VESSOLIN_EXCEPTION(file_access_exception);
VESSOLIN_EXCEPTION(traversable_exception);
VESSOLIN_EXCEPTION(file_not_found_exception);
VESSOLIN_EXCEPTION(file_already_exist_exception);
VESSOLIN_EXCEPTION(folder_already_exist_exception);
VESSOLIN_EXCEPTION(directory_not_empty_exception);
VESSOLIN_EXCEPTION(file_system_locked_by_process_exception);
VESSOLIN_EXCEPTION(revision_exception);
VESSOLIN_EXCEPTION(network_authentication_exception);
VESSOLIN_EXCEPTION(silent_network_authentication_exception);
VESSOLIN_EXCEPTION(thumbnail_exception);
VESSOLIN_EXCEPTION(monitor_exception);
VESSOLIN_EXCEPTION(view_only_exception);
VESSOLIN_EXCEPTION(view_only_conversion_exception);
VESSOLIN_EXCEPTION(invalid_argument_exception);
VESSOLIN_EXCEPTION(illegal_state_exception);
VESSOLIN_EXCEPTION(spool_exception);
VESSOLIN_EXCEPTION(compression_exception);
VESSOLIN_EXCEPTION(sgx_exception);
VESSOLIN_EXCEPTION(json_exception);
VESSOLIN_EXCEPTION(search_exception);
VESSOLIN_EXCEPTION(report_exception);
VESSOLIN_EXCEPTION(upnp_exception);
VESSOLIN_EXCEPTION(network_inaccessible);
VESSOLIN_EXCEPTION(network_not_mounted);
// The configuration file was not written; the message is the cause alone.
VESSOLIN_EXCEPTION(settings_write_exception);

#undef VESSOLIN_EXCEPTION

}  // namespace tov_shared
