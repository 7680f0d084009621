/*
 * Gathers the resource entries for the session's account and the configured view-only identifier
 * into one direct reply, and turns a standard exception into an EXCEPTION reply instead of letting
 * it leave execute.
 */
#include "session/commands/CmdGetShareInfo.h"

#include <exception>

#include "common/ZLog.h"
#include "config/DataHandler.h"
#include "config/StatusCodeCmd.h"
#include "device/DeviceSettings.h"
#include "session/Session.h"

namespace tov_shared {

void CmdGetShareInfo::execute() {
    Response reply;
    try {
        ZLOG_INFO << "getShareInfo() no params";
        DeviceSettings* const settings = session ? session->getDeviceSettings() : nullptr;
        // A missing session or missing settings passes a null account on instead of failing here.
        const std::vector<DeviceEntry> entries = StatusCodeCmd::getResources(settings ? settings->getUser() : nullptr);
        const std::string identifier = DataHandler::getSettings()->getViewOnlyIdentifier();
        reply = Response(OK, command.getRequestID(), GetShareInfoResponse(entries, identifier));
    } catch (const std::exception& e) {
        reply = Response(EXCEPTION, command.getRequestID(), e.what());
    }
    sendDirect(reply);
}

}  // namespace tov_shared
