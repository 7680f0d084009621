// UPDATE_RESOURCE_META: a new name for a file or folder within its folder,
// its revision history carried along and the revision index written before
// the reply.
#pragma once

#include "session/commands/CommandHandler.h"

namespace tov_shared {

class CmdUpdateResource : public CommandHandler {
public:
    using CommandHandler::CommandHandler;
    Response iterateCallback() override;
    void execute() override;

protected:
    PathAccess pathAccess() const override { return PathAccess::Write; }
};

}  // namespace tov_shared
