#include "session/commands/CmdGetChildren.h"

#include "common/ZLog.h"

namespace tov_shared {

void CmdGetChildren::execute() { iterate(command.getChildrenParams().getPath()); }

Response CmdGetChildren::iterateCallback() {
    const GetChildrenParams params = command.getChildrenParams();
    ZLOG_INFO << "getChildren() params=" << params;
    // With a page token (0 or more) the pagination already starts at it.
    const bool paged = params.getPageToken() >= 0;
    return Response(OK, command.getRequestID(),
                    resources()->getChildren(params.getPath(), params.getPagination(), paged));
}

}  // namespace tov_shared
