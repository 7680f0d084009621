// MONITOR_UPDATE: the current progress record of one background request of
// this session, or the error type of a request that failed.
#pragma once

#include "session/commands/CommandHandler.h"

namespace tov_shared {

class CmdMonitorUpdate : public CommandHandler {
public:
    using CommandHandler::CommandHandler;
    void execute() override;
};

}  // namespace tov_shared
