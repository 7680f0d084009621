// NOOP: keeps the session alive; replies OK with the request id.
#pragma once

#include "session/commands/CommandHandler.h"

namespace tov_shared {

class CmdNOOP : public CommandHandler {
public:
    using CommandHandler::CommandHandler;
    void execute() override;
};

}  // namespace tov_shared
