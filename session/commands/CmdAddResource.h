// ADD_RESOURCE: describes the file to be, keeps the current file as a
// revision when the mode asks for it, and hands one upload DataRequest to
// the session's socket pool, answering OK_DATA. The data channel writes the
// content and finalises or rolls back the revision.
#pragma once

#include "session/commands/CommandHandler.h"

namespace tov_shared {

class CmdAddResource : public CommandHandler {
public:
    using CommandHandler::CommandHandler;
    Response iterateCallback() override;
    // A file name that does not name one entry is refused with
    // ERROR_TYPE_ILLEGAL_NAME and a reversed range with
    // ERROR_TYPE_RANGE_ERROR, before anything is resolved.
    void execute() override;

protected:
    PathAccess pathAccess() const override { return PathAccess::Write; }
};

}  // namespace tov_shared
