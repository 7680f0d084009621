// DELETE_RESOURCE: the entry and everything below it deleted in the
// background (or one kept revision of a file), progress in the session's
// table.
#pragma once

#include "session/commands/BackgroundCommand.h"

namespace tov_shared {

class CmdDeleteResource : public BackgroundCommand {
public:
    CmdDeleteResource(Session* session, const Command& command)
        : BackgroundCommand(session, command, "meta delete") {}
    Response iterateCallback() override;
    void execute() override;

protected:
    std::unique_ptr<BackgroundCommand> clone() const override { return std::make_unique<CmdDeleteResource>(*this); }
    void backgroundProcess() override;
    const char* className() const override { return "CmdDeleteResource"; }
};

}  // namespace tov_shared
