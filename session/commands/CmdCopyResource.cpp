/*
 * Serves copy and move with the same code, the copy flag choosing the reply kind in execute and
 * the operation in copyResources.
 */
#include "session/commands/CmdCopyResource.h"

#include "common/ZLog.h"

namespace tov_shared {

void CmdCopyResource::execute() {
    ZLOG_INFO << "GetCopyResourceParams() params=" << command.getCopyResourceParams();
    start(copy ? RESPONSE_COPY_RESOURCE : RESPONSE_MOVE_RESOURCE);
}

void CmdCopyResource::backgroundProcess() { iterate(command.getCopyResourceParams().getPathDst()); }

Response CmdCopyResource::iterateCallback() {
    const GetCopyResourceParams params = command.getCopyResourceParams();
    resources()->copyResources(account(), command.getRequestID(), progress(), params.getPathSrc(),
                               params.getPathDst(), params.getMethod(), true, copy);
    // Left empty because sendResponse ignores its argument and just completes the record.
    return Response();
}

}  // namespace tov_shared
