// GET_SHARE_INFO: the machine's storage figures (the revision space's first) and the view-only identifier; a direct reply.
#pragma once

#include "session/commands/CommandHandler.h"

namespace tov_shared {

class CmdGetShareInfo : public CommandHandler {
public:
    using CommandHandler::CommandHandler;
    void execute() override;
};

}  // namespace tov_shared
