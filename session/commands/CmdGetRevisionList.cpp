/*
 * Hands the requested path to iterate, which resolves it, and answers from the callback with the
 * revision manager's list for the resolved location; failures on the way become iterate's error
 * replies.
 */
#include "session/commands/CmdGetRevisionList.h"

#include "common/ZLog.h"
#include "revision/RevisionManager.h"

namespace tov_shared {

void CmdGetRevisionList::execute() { iterate(command.getRevisionListParams().getPath()); }

Response CmdGetRevisionList::iterateCallback() {
    const GetRevisionListParams params = command.getRevisionListParams();
    ZLOG_INFO << "getRevisionList() params=" << params;
    // iterate resolved the path.
    const std::string& location = resolved.path();
    const std::list<Revision> revisions = RevisionManager::getInstance()->getRevisionList(location);
    return Response(OK, command.getRequestID(), GetRevisionListResponse(revisions));
}

}  // namespace tov_shared
