// Base of the local administration server's configuration commands. The
// command contract (execute) comes with the administration server; the
// status values that lower layers set live in its subclass StatusCodeCmd.
#pragma once

namespace tov_shared {

class IConfigCommand {
public:
    virtual ~IConfigCommand() = default;
};

}  // namespace tov_shared
