/*
 * Creates one folder, checking its name before the parent path is resolved. execute answers an
 * illegal name itself and otherwise passes the parent to iterate, with iterateCallback doing the
 * creation.
 */
#include "session/commands/CmdAddDirectory.h"

#include "common/ZLog.h"
#include "shared/resource/FileResourceHandler.h"
#include "shared/resource/PathRules.h"

namespace tov_shared {

void CmdAddDirectory::execute() {
    const GetAddDirectoryParams params = command.getAddDirectoryParams();
    if (!path_rules::isLegalName(params.getName())) {
        sendError(EXCEPTION, FileResourceHandler::ILLEGAL_NAME_TEXT + path_rules::printable(params.getName()),
                  ERROR_TYPE_ILLEGAL_NAME);
        return;
    }
    iterate(params.getPath());
}

Response CmdAddDirectory::iterateCallback() {
    // The callback takes no arguments, so the params are read from the command again.
    const GetAddDirectoryParams params = command.getAddDirectoryParams();
    ZLOG_INFO << "getAddDirectoryParams() params=" << params;
    const LightResourceInfo folder = resources()->addDirectory(params.getPath(), params.getName(), params.getMethod());
    return Response(OK, command.getRequestID(), folder, RESPONSE_ADD_DIRECTORY);
}

}  // namespace tov_shared
