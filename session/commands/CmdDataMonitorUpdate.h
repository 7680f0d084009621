// DATA_MONITOR_UPDATE: the stored errors and the current stage of one data
// transfer of this device, as the data channel recorded them.
#pragma once

#include "session/commands/CommandHandler.h"

namespace tov_shared {

class CmdDataMonitorUpdate : public CommandHandler {
public:
    using CommandHandler::CommandHandler;
    void execute() override;
};

}  // namespace tov_shared
