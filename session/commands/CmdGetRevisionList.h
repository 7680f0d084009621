// GET_REVISION_LIST: the kept revisions of one file, HEAD first.
#pragma once

#include "session/commands/CommandHandler.h"

namespace tov_shared {

class CmdGetRevisionList : public CommandHandler {
public:
    using CommandHandler::CommandHandler;
    Response iterateCallback() override;
    void execute() override;
};

}  // namespace tov_shared
