/*
 * Provides the steps around a data transfer: finding the registered account, vetting the range and
 * passing the request to the pool. A missing account or pool is thrown, while a bad range comes
 * back as text and a full pool as a response.
 */
#include "session/commands/TransferHandOff.h"

#include "common/Exceptions.h"
#include "config/CfgShare.h"
#include "config/DataHandler.h"
#include "data/SocketPool.h"
#include "device/DeviceSettings.h"
#include "session/Session.h"
#include "shared/lightAPI/Vocabulary.h"

namespace tov_shared {
namespace transfer_handoff {

std::shared_ptr<CfgShare> accountOf(Session* session) {
    DeviceSettings* const settings = session ? session->getDeviceSettings() : nullptr;
    // Without settings the code is empty; it takes the same lookup and ends in the exception when
    // no account matches.
    const std::string code = settings ? settings->getDeviceID().getID() : std::string();
    std::shared_ptr<CfgShare> account = DataHandler::getSettings()->findAccount(code);
    if (!account) throw invalid_argument_exception("Share not found for: " + code);
    return account;
}

std::string rangeRefusal(const LightRange& range, bool upload) {
    // An upload counts the range's bytes as sent; a download fits it to the
    // file first.
    const bool countable = !upload || range.hasLength();
    // start=10, end=5 is refused in both directions; hasLength matters for uploads alone.
    if (!range.isEndBeforeStart() && countable) return std::string();
    return "Request range error: start=" + std::to_string(range.getStart()) + ", end=" + std::to_string(range.getEnd());
}

Response handOver(Session* session, const DataRequest& request, bool download, int64_t requestID,
                  const LightResourceInfo& info, ResponseKind kind) {
    SocketPool* const pool = session ? session->getSocketPool() : nullptr;
    if (!pool) throw illegal_state_exception("The session has no socket pool");
    // The pool has to accept the request before OK_DATA is answered.
    if (!pool->request(session, request, download))
        return Response(SERVER_BUSY, requestID, std::string("Server is busy"), ERROR_TYPE_SERVER_BUSY);
    return Response(OK_DATA, requestID, info, kind);
}

}  // namespace transfer_handoff
}  // namespace tov_shared
