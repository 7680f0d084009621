/*
 * Renames one entry inside its parent folder. execute refuses illegal names before a path is
 * resolved; iterate then resolves the parent for writing and calls back for the rename and the
 * save of the revision index.
 */
#include "session/commands/CmdUpdateResource.h"

#include <exception>

#include "common/ZLog.h"
#include "device/DeviceSettings.h"
#include "revision/RevisionManager.h"
#include "session/Session.h"
#include "shared/resource/FileResourceHandler.h"
#include "shared/resource/PathRules.h"

namespace tov_shared {

void CmdUpdateResource::execute() {
    const GetUpdateResourceParams params = command.getUpdateResourceMetaParams();
    // Both names must pass; the first illegal one ends the command with a single error reply.
    for (const std::string& name : {params.getName(), params.getNameDisplay()}) {
        if (!path_rules::isLegalName(name)) {
            sendError(EXCEPTION, FileResourceHandler::ILLEGAL_NAME_TEXT + path_rules::printable(name),
                      ERROR_TYPE_ILLEGAL_NAME);
            return;
        }
    }
    iterate(params.getPathParent());
}

Response CmdUpdateResource::iterateCallback() {
    const GetUpdateResourceParams params = command.getUpdateResourceMetaParams();
    ZLOG_INFO << "getUpdateResourceParams() params=" << params;
    DeviceSettings* const settings = session ? session->getDeviceSettings() : nullptr;
    User* const account = settings ? settings->getUser() : nullptr;
    // A throw from the rename skips the index save and reaches iterate, which maps it to an error
    // reply.
    const LightResourceInfo renamed =
        resources()->renameResource(account, params.getPathParent(), params.getName(), params.getNameDisplay());
    // Built before the index is saved, so a failed save cannot turn a finished rename into an
    // error.
    const Response reply(OK, command.getRequestID(), renamed, RESPONSE_UPDATE_RESOURCE_META);
    try {
        RevisionManager::getInstance()->saveIndex(account);
    } catch (const std::exception& e) {
        // The entry has its new name: the reply says so. The store keeps
        // the moved history in memory and writes it with its next change.
        ZLOG_WARNING << "Renamed, but the revision index was not written: " << e.what();
    }
    return reply;
}

}  // namespace tov_shared
