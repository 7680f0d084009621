#include "shared/lightAPI/Response.h"

#include "common/JsonWriter.h"
#include "shared/lightAPI/JsonTree.h"

namespace tov_shared {

Response::Response(const Rsp& status, int64_t responseID)
    : status(status), responseID(responseID), kind(RESPONSE_NOOP) {}

Response::Response(const Rsp& status, int64_t responseID, const std::string& error)
    : Response(status, responseID, error, ERROR_TYPE_NOT_SET) {}

Response::Response(const Rsp& status, int64_t responseID, const std::string& error,
                   const ErrorType& type)
    : status(status), responseID(responseID), error(error), errorType(type), kind(RESPONSE_ERROR) {}

Response::Response(const Rsp& status, int64_t responseID, bool flag, ResponseKind kind)
    : status(status), responseID(responseID), flagResult(flag), kind(kind) {}

Response::Response(const Rsp& status, int64_t responseID, const GetShareInfoResponse& result)
    : status(status), responseID(responseID), shareInfoResult(result), kind(RESPONSE_SHARE_INFO) {}

Response::Response(const Rsp& status, int64_t responseID, const LightResourceInfo& info,
                   ResponseKind kind)
    : status(status), responseID(responseID), resourceInfo(info), kind(kind) {}

Response::Response(const Rsp& status, int64_t responseID, const GetMonitoredResponse& result,
                   ResponseKind kind)
    : status(status), responseID(responseID), monitoredResult(result), kind(kind) {}

Response::Response(const Rsp& status, int64_t responseID, const LightResourceInfo& info,
                   const ImmediateData& data, ResponseKind kind)
    : status(status), responseID(responseID), resourceInfo(info), immediateData(data), kind(kind) {}

Response::Response(const Rsp& status, int64_t responseID, GetChildrenResponse result)
    : status(status), responseID(responseID), childrenResult(std::move(result)), kind(RESPONSE_CHILDREN) {}

Response::Response(const Rsp& status, int64_t responseID, const SearchUpdateResponse& result)
    : status(status), responseID(responseID), searchUpdateResult(result), kind(RESPONSE_SEARCH_UPDATE) {}

Response::Response(const Rsp& status, int64_t responseID, const InfoMap& infoMap)
    : status(status), responseID(responseID), infoMap(infoMap), kind(RESPONSE_INFO) {}

Response::Response(const Rsp& status, int64_t responseID, const GetDataMonitoredResponse& result,
                   ResponseKind kind)
    : status(status), responseID(responseID), dataMonitoredResult(result), kind(kind) {}

Response::Response(const Rsp& status, int64_t responseID, const GetRevisionListResponse& result)
    : status(status), responseID(responseID), revisionListResult(result), kind(RESPONSE_REVISION_LIST) {}

namespace {

// The text of LightResourceInfo::toJSON's tree, member for member.
void writeInfo(Json::Writer& out, const LightResourceInfo& info) {
    const auto text = [&out](const char* key, const std::string& value) {
        if (value.empty()) return;
        out.key(key);
        out.string(value);
    };
    const auto flag = [&out](const char* key, bool value) {
        out.key(key);
        out.boolean(value);
    };
    const auto number = [&out](const char* key, int64_t value) {
        out.key(key);
        out.number(value);
    };
    out.beginObject();
    text("name", info.getName());
    text("nameDisplay", info.getNameDisplay());
    flag("isTraversable", info.isTraversable());
    number("size", info.getSize());
    number("lastServerSize", info.getLastServerSize());
    number("dateLastModified", info.getDateLastModified());
    number("lastServerDateLastModified", info.getLastServerDateLastModified());
    flag("authRequired", info.isAuthRequired());
    flag("cache", info.isCache());
    flag("shareable", info.isShareable());
    out.key("iconType");
    out.string(ResourceType::toString(info.getIconType()));
    out.key("sortType");
    out.string(SortType::toString(info.getSortType()));
    flag("searchable", info.isSearchable());
    flag("sendEncrypted", info.isSendEncrypted());
    flag("hidden", info.isHidden());
    flag("writable", info.isWritable());
    flag("deleteable", info.isDeleteable());
    flag("renamable", info.isRenamable());
    flag("copyable", info.isCopyable());
    flag("locked", info.isLocked());
    flag("lockOwner", info.isLockOwner());
    flag("shared", info.isShared());
    flag("atomicShared", info.isAtomicShared());
    flag("atomicEditShared", info.isAtomicEditShared());
    flag("virtualSize", info.isVirtualSize());
    flag("randomWrite", info.isRandomWrite());
    flag("viewOnly", info.isViewOnly());
    flag("hasRevisionSupport", info.isHasRevisionSupport());
    flag("nodeProvider", info.isNodeProvider());
    flag("nodeProviderOffline", info.isNodeProviderOffline());
    flag("nodeProviderDisabled", info.isNodeProviderDisabled());
    text("folderIconName", info.getFolderIconName());
    if (!info.getProperties().empty()) {
        out.key("propertiesInt");
        out.beginObject();
        for (const auto& entry : info.getProperties()) {
            out.key(entry.first.c_str());
            out.string(entry.second);
        }
        out.endObject();
    }
    text("contentType", info.getContentType());
    text("messageError", info.getMessageError());
    text("errorType", info.getErrorType().getName());
    text("errorCode", info.getErrorType().getCode());
    flag("hasThumbnail", info.isHasThumbnail());
    out.endObject();
}

// The text of GetChildrenResponse::toJSON's tree.
void writeChildren(Json::Writer& out, const GetChildrenResponse& listing) {
    out.beginObject();
    out.key("childCount");
    out.number(listing.getChildCount());
    out.key("pageToken");
    out.number(listing.getPageToken());
    out.key("childList");
    out.beginArray();
    for (const LightResourceInfo& info : listing.getList()) writeInfo(out, info);
    out.endArray();
    out.endObject();
}

}  // namespace

std::string Response::toJSON() const {
    std::string text;
    writeJSON(text);
    return text;
}

void Response::writeJSON(std::string& text) const {
    // A listing reply can hold thousands of entries: written straight, the
    // same text as the tree's.
    if (kind == RESPONSE_CHILDREN) {
        Json::Writer out(std::move(text), 256 + childrenResult.getList().size() * 1024);
        out.beginObject();
        out.key("responseID");
        out.number(responseID);
        out.key("rsp");
        out.string(status.getName());
        out.key("getChildrenResult");
        writeChildren(out, childrenResult);
        out.endObject();
        text = out.take();
        return;
    }
    JsonNode* o = Json::createObject();
    Json::addToObject(o, "responseID", Json::createNumber(responseID));
    Json::addToObject(o, "rsp", Json::createString(status.getName()));
    switch (kind) {
        case RESPONSE_ERROR:
            Json::addToObject(o, "error", Json::createString(error));
            Json::addToObject(o, "errorType", Json::createString(errorType.getName()));
            Json::addToObject(o, "errorCode", Json::createString(errorType.getCode()));
            break;
        case RESPONSE_INFO:
            Json::addToObject(o, "getInfoResult", LightResourceInfo::mapToJSON(infoMap));
            break;
        case RESPONSE_CHILDREN:  // written above
            break;
        case RESPONSE_RESOURCE:
            Json::addToObject(o, "getResourceResult", resourceInfo.toJSON());
            break;
        case RESPONSE_AUTHENTICATE:
            Json::addToObject(o, "getAuthenticateResult", Json::createBool(flagResult));
            break;
        case RESPONSE_PASSWORD:
            Json::addToObject(o, "getPasswordResult", Json::createBool(flagResult));
            break;
        case RESPONSE_SEARCH_START:
            Json::addToObject(o, "getSearchStartResult", Json::createBool(flagResult));
            break;
        case RESPONSE_SEARCH_UPDATE:
            Json::addToObject(o, "getSearchUpdateResult", searchUpdateResult.toJSON());
            break;
        case RESPONSE_SHARE_INFO:
            Json::addToObject(o, "getShareInfoResult", shareInfoResult.toJSON());
            break;
        case RESPONSE_ADD_RESOURCE:
            Json::addToObject(o, "addResourceResult", resourceInfo.toJSON());
            break;
        case RESPONSE_ADD_DIRECTORY:
            Json::addToObject(o, "getAddDirectoryResult", resourceInfo.toJSON());
            break;
        case RESPONSE_UPDATE_RESOURCE_META:
            Json::addToObject(o, "updateResourceMetaResult", resourceInfo.toJSON());
            break;
        case RESPONSE_DELETE_RESOURCE:
            Json::addToObject(o, "getDeleteResourceResult", monitoredResult.toJSON());
            break;
        case RESPONSE_COPY_RESOURCE:
            Json::addToObject(o, "getCopyResourceResult", monitoredResult.toJSON());
            break;
        case RESPONSE_MOVE_RESOURCE:
            Json::addToObject(o, "getMoveResourceResult", monitoredResult.toJSON());
            break;
        case RESPONSE_REVISION_LIST:
            Json::addToObject(o, "getRevisionListResult", revisionListResult.toJSON());
            break;
        case RESPONSE_MONITOR_UPDATE:
            Json::addToObject(o, "getMonitorUpdateResult", monitoredResult.toJSON());
            break;
        case RESPONSE_DATA_MONITOR_UPDATE:
            Json::addToObject(o, "getDataMonitorUpdateResult", dataMonitoredResult.toJSON());
            break;
        case RESPONSE_RESOURCE_IMMEDIATE:
            Json::addToObject(o, "getResourceImmediateResult",
                              Json::createString(immediateData ? *immediateData : std::string()));
            Json::addToObject(o, "getResourceResult", resourceInfo.toJSON());
            break;
        default:
            break;
    }
    text = printTree(o);
}

std::ostream& operator<<(std::ostream& os, const Response& r) {
    os << "Response: response ID=" << r.getResponseID() << ", rsp=" << r.getStatus().getName()
       << ", type=" << r.getKind();
    switch (r.getKind()) {
        case RESPONSE_NOOP:
            return os;
        case RESPONSE_ERROR:
            return os << ", error=" << r.getError() << ", error type=" << r.getErrorType().getName();
        default:
            break;
    }
    os << ", result=";
    switch (r.getKind()) {
        case RESPONSE_INFO: {
            const Response::InfoMap map = r.getInfoMap();
            return os << "map at location: " << static_cast<const void*>(&map);
        }
        case RESPONSE_CHILDREN:
            return os << r.getChildrenResult();
        case RESPONSE_RESOURCE:
        case RESPONSE_ADD_RESOURCE:
        case RESPONSE_ADD_DIRECTORY:
        case RESPONSE_UPDATE_RESOURCE_META:
            return os << r.getResourceInfo();
        case RESPONSE_AUTHENTICATE:
            return os << (r.getFlagResult() ? 1 : 0);
        case RESPONSE_SHARE_INFO:
            return os << r.getShareInfoResult();
        case RESPONSE_DELETE_RESOURCE:
        case RESPONSE_COPY_RESOURCE:
        case RESPONSE_MOVE_RESOURCE:
            return os << r.getMonitoredResult();
        case RESPONSE_DATA_MONITOR_UPDATE:
            return os << r.getDataMonitoredResult();
        case RESPONSE_RESOURCE_IMMEDIATE:
            return os << (r.getImmediateData() ? r.getImmediateData()->size() : 0)
                      << " base 64 chars: " << r.getResourceInfo();
        default:
            return os << "none";
    }
}

}  // namespace tov_shared
