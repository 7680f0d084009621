// GET_RESOURCE: describes the resource (a file, a report, a revision of a
// file, a thumbnail) and hands one download DataRequest to the session's
// socket pool, answering OK_DATA; an immediate thumbnail travels in the
// reply itself (OK) and no data connection is made. A thumbnail sent over a
// data connection rides in the request's thumbnailData, shared by every copy
// of the request, so a transfer that never starts frees it too.
#pragma once

#include "session/commands/CommandHandler.h"

namespace tov_shared {

class CmdGetResource : public CommandHandler {
public:
    using CommandHandler::CommandHandler;
    Response iterateCallback() override;
    // Sends the reply; an immediate thumbnail is let go once it is written.
    void sendResponse(const Response& response) override;
    // A reversed range is refused with ERROR_TYPE_RANGE_ERROR before
    // anything is resolved.
    void execute() override;
};

}  // namespace tov_shared
