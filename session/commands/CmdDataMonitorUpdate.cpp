#include "session/commands/CmdDataMonitorUpdate.h"

#include <exception>

#include "common/Exceptions.h"
#include "common/ZLog.h"
#include "device/DeviceSettings.h"
#include "session/Session.h"
#include "shared/lightAPI/DataSpoolerErrorMap.h"

namespace tov_shared {

void CmdDataMonitorUpdate::execute() {
    const GetDataMonitorUpdateParams params = command.getDataMonitorUpdateParams();
    ZLOG_INFO << "GetDataMonitorUpdateParams() params=" << params;
    Response reply;
    try {
        DeviceSettings* const settings = session ? session->getDeviceSettings() : nullptr;
        if (!settings) throw illegal_state_exception("No device for the data monitor");
        const DeviceID device = settings->getDeviceID();
        // Stage and errors in one reading: read apart, a failure recorded
        // between them would tell a cut transfer complete without its error.
        const DataTransferSnapshot transfer =
            DataSpoolerErrorMap::getInstance()->snapshot(device.getID(), params.getRequestID());
        reply = Response(OK, command.getRequestID(), GetDataMonitoredResponse(device, params.getRequestID(), transfer),
                         RESPONSE_DATA_MONITOR_UPDATE);
    } catch (const std::exception& e) {
        reply = Response(EXCEPTION, command.getRequestID(), e.what());
    }
    sendDirect(reply);
}

}  // namespace tov_shared
