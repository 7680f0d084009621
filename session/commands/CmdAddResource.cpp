/*
 * Prepares an upload without touching its content: it settles where and how the file may be
 * written. execute refuses bad names and ranges, then iterateCallback describes the future file,
 * resolves and pins its place, has a revision prepared and hands a DataRequest to the transfer
 * side. The order matters from prepareRevision on: until handOver answers OK_DATA this command
 * owes a rollback, and after that the revision is the transfer's concern.
 */
#include "session/commands/CmdAddResource.h"

#include <memory>

#include "common/MimeTypeMap.h"
#include "common/User.h"
#include "common/ZLog.h"
#include "config/CfgShare.h"
#include "data/DataRequest.h"
#include "device/DeviceSettings.h"
#include "revision/RevisionManager.h"
#include "session/Session.h"
#include "session/commands/TransferHandOff.h"
#include "shared/lightAPI/TransferRules.h"
#include "shared/resource/PathRules.h"
#include "shared/resource/TransferLocation.h"

namespace tov_shared {

namespace {

const char* const ILLEGAL_NAME = "Illegal resource name: ";

}  // namespace

void CmdAddResource::execute() {
    const AddResourceParams params = command.getAddResourceParams();
    if (!path_rules::isLegalName(params.getName())) {
        sendError(EXCEPTION, ILLEGAL_NAME + path_rules::printable(params.getName()), ERROR_TYPE_ILLEGAL_NAME);
        return;
    }
    // An empty text means the range is accepted; the flag is true for this upload and false in
    // CmdGetResource.
    const std::string refusal = transfer_handoff::rangeRefusal(params.getRange(), true);
    if (!refusal.empty()) {
        sendError(EXCEPTION, refusal, ERROR_TYPE_RANGE_ERROR);
        return;
    }
    iterate(params.getPathParent());
}

Response CmdAddResource::iterateCallback() {
    const AddResourceParams params = command.getAddResourceParams();
    ZLOG_INFO << "getAddResourceParams() params=" << params;
    IResourceListener* const handler = resources();

    // The type comes from the name because the content has not arrived yet.
    const std::string contentType = MimeTypeMap::lookup(params.getName());
    const int32_t security = handler->getSecurity();
    // Decided on the folder: the file's own type does not exempt it.
    const bool sendEncrypted = TransferRules::needsEncryption(true, security, params.getPathParent());
    const LightResourceInfo info(params.getName(), params.getName(), false, params.getSize(),
                                 params.getDateLastModified(), contentType, LightResourceInfo::Properties(),
                                 false, security, sendEncrypted);

    // A parent "/docs" and a name "a.txt" give "/docs/a.txt", still a path of the virtual tree.
    const std::string resource = params.getPathParent() + "/" + params.getName();
    // Resolved once: the revision is kept, finalised or rolled back under
    // it, and the spooler writes only into the folder found here.
    TransferLocation target = TransferLocation::resolve(*handler, resource, PathAccess::Write);
    target.pin(File(target.path()).getParent());

    // Before any revision is kept: a refused upload leaves none behind.
    const std::shared_ptr<CfgShare> account = transfer_handoff::accountOf(session);
    User* const user = session->getDeviceSettings()->getUser();
    RevisionManager* const store = RevisionManager::getInstance();
    std::string rvid;
    store->prepareRevision(user, params.getMode(), target.path(), params.getUidCreator(), rvid);

    // An encrypted upload announces its encrypted length, so the request gets the plain length
    // while the info in the reply keeps the announced one.
    const int64_t size = sendEncrypted ? TransferRules::plainSize(info.getSize()) : info.getSize();
    DataRequest request;
    request.command = command;
    request.sessionParams = session->getParameters();
    request.resource = resource;
    request.location = target;
    request.range = params.getRange();
    request.size = size;
    request.mode = params.getMode();
    request.uidCreator = params.getUidCreator();
    request.rvid = rvid;
    request.token = params.getEncToken();
    request.security = account->getSecurity();
    request.serverScanned = params.isServerScanned();
    ZLOG_INFO << "AddResource() request generated: " << request;
    // Without a transfer nobody else would give the kept revision back.
    const auto undoRevision = [&] {
        try {
            store->rollbackRevision(user, params.getMode(), target.path(), rvid);
        } catch (const std::exception& e) {
            // Swallowed, so that the refusal or exception that led here still reaches the client.
            ZLOG_WARNING << "Revision of a refused upload not rolled back: " << e.what();
        }
    };
    try {
        Response reply = transfer_handoff::handOver(session, request, false, command.getRequestID(), info,
                                                    RESPONSE_ADD_RESOURCE);
        // Any status but OK_DATA means that no transfer took the request over.
        if (reply.getStatus().getName() != OK_DATA.getName()) undoRevision();
        return reply;
    } catch (...) {
        undoRevision();
        throw;
    }
}

}  // namespace tov_shared
