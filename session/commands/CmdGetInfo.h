// GET_INFO: describes the first path of the request's list; an empty list is an error reply.
#pragma once

#include "session/commands/CommandHandler.h"

namespace tov_shared {

class CmdGetInfo : public CommandHandler {
public:
    using CommandHandler::CommandHandler;
    Response iterateCallback() override;
    void execute() override;
};

}  // namespace tov_shared
