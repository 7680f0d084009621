/*
 * Logs the request, lets start answer it, and deletes on the background thread, where iterate runs
 * on the path to be deleted.
 */
#include "session/commands/CmdDeleteResource.h"

#include "common/ZLog.h"

namespace tov_shared {

void CmdDeleteResource::execute() {
    ZLOG_INFO << "GetDeleteResourceParams() params=" << command.getDeleteResourceParams();
    start(RESPONSE_DELETE_RESOURCE);
}

void CmdDeleteResource::backgroundProcess() { iterate(command.getDeleteResourceParams().getPath()); }

Response CmdDeleteResource::iterateCallback() {
    const GetDeleteResourceParams params = command.getDeleteResourceParams();
    // progress throws on the handler that answered; this call needs the clone.
    resources()->deleteResources(account(), command.getRequestID(), progress(), params.getPath(),
                                 params.getMethod(), true, params.getRvid());
    return Response();
}

}  // namespace tov_shared
