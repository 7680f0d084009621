// One request of the service on a control connection: the request id the
// reply echoes, the command type and one parameter block per command kind,
// of which the request fills the one its command needs.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "shared/lightAPI/RequestParams.h"
#include "shared/lightAPI/Vocabulary.h"

namespace tov_shared {

class Command {
public:
    Command() = default;

    // Reads one request line. Throws invalid_argument_exception
    // "No Cmd matches: <name>" for a missing or unknown "cmd" (also for text
    // that is not JSON), and json_exception for a list element that is not a
    // string.
    static Command fromJSON(const std::string& text);

    int64_t getRequestID() const { return requestID; }
    Cmd getCmd() const { return cmd; }
    GetInfoParams getInfoParams() const { return infoParams; }
    GetChildrenParams getChildrenParams() const { return childrenParams; }
    GetResourceParams getResourceParams() const { return resourceParams; }
    GetAuthenticateParams getAuthenticateParams() const { return authenticateParams; }
    SetPasswordParams getPasswordParams() const { return passwordParams; }
    SearchStartParams getSearchStartParams() const { return searchStartParams; }
    SearchUpdateParams getSearchUpdateParams() const { return searchUpdateParams; }
    GetResourceAuthorizeParams getResourceAuthorizeParams() const { return resourceAuthorizeParams; }
    GetAddDirectoryParams getAddDirectoryParams() const { return addDirectoryParams; }
    GetDeleteResourceParams getDeleteResourceParams() const { return deleteResourceParams; }
    GetCopyResourceParams getCopyResourceParams() const { return copyResourceParams; }
    GetMonitorUpdateParams getMonitorUpdateParams() const { return monitorUpdateParams; }
    GetDataMonitorUpdateParams getDataMonitorUpdateParams() const { return dataMonitorUpdateParams; }
    GetUpdateResourceParams getUpdateResourceMetaParams() const { return updateResourceMetaParams; }
    GetRevisionListParams getRevisionListParams() const { return revisionListParams; }
    AddResourceParams getAddResourceParams() const { return addResourceParams; }

    // The text of a request line fit for the log: every member whose name
    // holds "password" or is "encToken" (any case, at any depth) has its value
    // replaced by "xxxxxxxx". Text that is not JSON gives only its size.
    static std::string maskedForLog(const std::string& text);

private:
    int64_t requestID = 0;
    Cmd cmd;
    GetInfoParams infoParams;
    GetChildrenParams childrenParams;
    GetResourceParams resourceParams;
    GetAuthenticateParams authenticateParams;
    SetPasswordParams passwordParams;
    SearchStartParams searchStartParams;
    SearchUpdateParams searchUpdateParams;
    GetResourceAuthorizeParams resourceAuthorizeParams;
    GetAddDirectoryParams addDirectoryParams;
    GetDeleteResourceParams deleteResourceParams;
    GetCopyResourceParams copyResourceParams;
    GetMonitorUpdateParams monitorUpdateParams;
    GetDataMonitorUpdateParams dataMonitorUpdateParams;
    GetUpdateResourceParams updateResourceMetaParams;
    GetRevisionListParams revisionListParams;
    AddResourceParams addResourceParams;
};

std::ostream& operator<<(std::ostream& os, const Command& command);

}  // namespace tov_shared
