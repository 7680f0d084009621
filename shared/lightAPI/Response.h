// One answer of the agent on a control connection: the request id, a status
// and either a failure or the result of its command. The kind tells which
// result member is written.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>

#include "shared/lightAPI/LightResourceInfo.h"
#include "shared/lightAPI/ResultRecords.h"
#include "shared/lightAPI/Vocabulary.h"

namespace tov_shared {

enum ResponseKind : int32_t {
    RESPONSE_ERROR = 0,
    RESPONSE_INFO = 1,
    RESPONSE_CHILDREN = 2,
    RESPONSE_RESOURCE = 3,
    RESPONSE_AUTHENTICATE = 4,
    RESPONSE_PASSWORD = 5,
    RESPONSE_SEARCH_START = 6,
    RESPONSE_SEARCH_UPDATE = 7,
    RESPONSE_SHARE_INFO = 8,
    RESPONSE_ADD_RESOURCE = 9,
    RESPONSE_ADD_DIRECTORY = 10,
    RESPONSE_UPDATE_RESOURCE_META = 11,
    RESPONSE_DELETE_RESOURCE = 12,
    RESPONSE_COPY_RESOURCE = 13,
    RESPONSE_MOVE_RESOURCE = 14,
    RESPONSE_REVISION_LIST = 15,
    RESPONSE_MONITOR_UPDATE = 17,
    RESPONSE_DATA_MONITOR_UPDATE = 18,
    RESPONSE_RESOURCE_IMMEDIATE = 19,
    RESPONSE_NOOP = 20,
    RESPONSE_NONE = 21,
};

class Response {
public:
    using InfoMap = std::map<std::string, LightResourceInfo>;
    // Base64 text returned inside a GET_RESOURCE reply; shared, so a copy of
    // the response can never outlive it.
    using ImmediateData = std::shared_ptr<const std::string>;

    Response() = default;
    Response(const Rsp& status, int64_t responseID);
    Response(const Rsp& status, int64_t responseID, const std::string& error);
    Response(const Rsp& status, int64_t responseID, const std::string& error, const ErrorType& type);
    Response(const Rsp& status, int64_t responseID, bool flag, ResponseKind kind);
    Response(const Rsp& status, int64_t responseID, const GetShareInfoResponse& result);
    Response(const Rsp& status, int64_t responseID, const LightResourceInfo& info, ResponseKind kind);
    Response(const Rsp& status, int64_t responseID, const GetMonitoredResponse& result, ResponseKind kind);
    Response(const Rsp& status, int64_t responseID, const LightResourceInfo& info,
             const ImmediateData& data, ResponseKind kind);
    // The listing is moved in: a folder of thousands is not held twice.
    Response(const Rsp& status, int64_t responseID, GetChildrenResponse result);
    Response(const Rsp& status, int64_t responseID, const SearchUpdateResponse& result);
    Response(const Rsp& status, int64_t responseID, const InfoMap& infoMap);
    Response(const Rsp& status, int64_t responseID, const GetDataMonitoredResponse& result,
             ResponseKind kind);
    Response(const Rsp& status, int64_t responseID, const GetRevisionListResponse& result);

    Rsp getStatus() const { return status; }
    int64_t getResponseID() const { return responseID; }
    InfoMap getInfoMap() const { return infoMap; }
    GetChildrenResponse getChildrenResult() const { return childrenResult; }
    SearchUpdateResponse getSearchUpdateResult() const { return searchUpdateResult; }
    LightResourceInfo getResourceInfo() const { return resourceInfo; }
    bool getFlagResult() const { return flagResult; }
    GetShareInfoResponse getShareInfoResult() const { return shareInfoResult; }
    GetMonitoredResponse getMonitoredResult() const { return monitoredResult; }
    GetDataMonitoredResponse getDataMonitoredResult() const { return dataMonitoredResult; }
    GetRevisionListResponse getRevisionListResult() const { return revisionListResult; }
    const ImmediateData& getImmediateData() const { return immediateData; }
    std::string getError() const { return error; }
    ErrorType getErrorType() const { return errorType; }
    int32_t getKind() const { return kind; }

    // The reply line's unformatted JSON text.
    std::string toJSON() const;
    // The same text in out, over what out held, keeping out's memory: a
    // sender of many large replies hands in one string each time.
    void writeJSON(std::string& out) const;

private:
    Rsp status;
    int64_t responseID = 0;
    InfoMap infoMap;
    GetChildrenResponse childrenResult;
    SearchUpdateResponse searchUpdateResult;
    LightResourceInfo resourceInfo;
    bool flagResult = false;
    GetShareInfoResponse shareInfoResult;
    GetMonitoredResponse monitoredResult;
    GetDataMonitoredResponse dataMonitoredResult;
    GetRevisionListResponse revisionListResult;
    ImmediateData immediateData;
    std::string error;
    ErrorType errorType;
    int32_t kind = RESPONSE_NONE;
};

std::ostream& operator<<(std::ostream& os, const Response& response);

}  // namespace tov_shared
