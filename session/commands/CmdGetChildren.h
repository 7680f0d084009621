// GET_CHILDREN: lists one page of a folder of the virtual tree.
#pragma once

#include "session/commands/CommandHandler.h"

namespace tov_shared {

class CmdGetChildren : public CommandHandler {
public:
    using CommandHandler::CommandHandler;
    Response iterateCallback() override;
    void execute() override;
};

}  // namespace tov_shared
