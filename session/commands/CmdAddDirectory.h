// ADD_DIRECTORY: one new folder in the folder the params name.
#pragma once

#include "session/commands/CommandHandler.h"

namespace tov_shared {

class CmdAddDirectory : public CommandHandler {
public:
    using CommandHandler::CommandHandler;
    Response iterateCallback() override;
    void execute() override;

protected:
    PathAccess pathAccess() const override { return PathAccess::Write; }
};

}  // namespace tov_shared
