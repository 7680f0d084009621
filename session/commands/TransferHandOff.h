// What the download and upload commands share: the registered account of the
// session's device, the refusal of a reversed range, and the hand-off of a
// built DataRequest to the session's socket pool.
#pragma once

#include <memory>
#include <string>

#include "data/DataRequest.h"
#include "shared/lightAPI/LightRange.h"
#include "shared/lightAPI/Response.h"

namespace tov_shared {

class CfgShare;
class Session;

namespace transfer_handoff {

// The registered account whose code is the device's identifier; throws
// invalid_argument_exception "Share not found for: <identifier>".
std::shared_ptr<CfgShare> accountOf(Session* session);
// The refusal text of a range whose end lies before its start, or (for an
// upload) whose length does not fit 64 bits; else empty.
std::string rangeRefusal(const LightRange& range, bool upload);
// SocketPool::request, then OK_DATA with info under kind; SERVER_BUSY
// "Server is busy" (ERROR_TYPE_SERVER_BUSY) when the session runs as many
// transfers as the pool allows. A closing pool throws, and the exception
// passes.
Response handOver(Session* session, const DataRequest& request, bool download, int64_t requestID,
                  const LightResourceInfo& info, ResponseKind kind);

}  // namespace transfer_handoff
}  // namespace tov_shared
