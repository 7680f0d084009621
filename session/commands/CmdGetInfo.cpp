/*
 * Describes a single path and answers with a map holding that one entry. The empty list is refused
 * in execute because iterateCallback takes the front element without a check.
 */
#include "session/commands/CmdGetInfo.h"

#include "common/ZLog.h"

namespace tov_shared {

namespace {

const char* const NO_PATH = "No path given to describe";

}  // namespace

void CmdGetInfo::execute() {
    const std::vector<std::string> paths = command.getInfoParams().getPaths();
    if (paths.empty()) {
        sendError(EXCEPTION, NO_PATH, ERROR_TYPE_NOT_SET);
        return;
    }
    iterate(paths.front());
}

Response CmdGetInfo::iterateCallback() {
    const GetInfoParams params = command.getInfoParams();
    ZLOG_INFO << "getInfo() params=" << params;
    const std::string path = params.getPaths().front();
    ZLOG_INFO << "getInfo() path=" << path;
    // Keyed by the path as the client sent it; further paths in the list are not described.
    Response::InfoMap described;
    described[path] = resources()->getVirtualInfo(path, false, true);
    return Response(OK, command.getRequestID(), described);
}

}  // namespace tov_shared
