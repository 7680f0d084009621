// COPY_RESOURCE (copy flag true) and MOVE_RESOURCE (false): one entry and
// everything below it copied or moved into a destination folder in the
// background, progress in the session's table.
#pragma once

#include "session/commands/BackgroundCommand.h"

namespace tov_shared {

class CmdCopyResource : public BackgroundCommand {
public:
    CmdCopyResource(Session* session, const Command& command, bool copy)
        : BackgroundCommand(session, command, "meta copy/move"), copy(copy) {}
    Response iterateCallback() override;
    void execute() override;

protected:
    std::unique_ptr<BackgroundCommand> clone() const override { return std::make_unique<CmdCopyResource>(*this); }
    // iterate resolves the destination: that is where the command writes.
    void backgroundProcess() override;
    const char* className() const override { return "CmdCopyResource"; }

private:
    const bool copy;
};

}  // namespace tov_shared
