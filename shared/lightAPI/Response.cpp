/*
 * Turns one finished answer into the JSON text of its reply and into a log line. Each constructor
 * fixes the kind together with the result it stores, and writeJSON and the stream operator later
 * use that kind to choose which member to read. Folder listings are written straight into the text
 * through a Json::Writer; the other kinds build a tree of nodes that is printed at the end. The
 * straight path repeats the member names and order of the toJSON trees, so a field added to or
 * renamed in one of them must be changed in the other too.
 */
#include "shared/lightAPI/Response.h"

#include <charconv>
#include <cstring>

#include "common/JsonWriter.h"
#include "shared/lightAPI/JsonTree.h"

namespace tov_shared {

// No result is stored, and RESPONSE_NOOP has no case in writeJSON, so the reply holds just
// responseID and rsp.
Response::Response(const Rsp& status, int64_t responseID)
    : status(status), responseID(responseID), kind(RESPONSE_NOOP) {}

// Hands over to the constructor below with ERROR_TYPE_NOT_SET, so a failure without a type still
// has its errorType and errorCode members written.
Response::Response(const Rsp& status, int64_t responseID, const std::string& error)
    : Response(status, responseID, error, ERROR_TYPE_NOT_SET) {}

Response::Response(const Rsp& status, int64_t responseID, const std::string& error,
                   const ErrorType& type)
    : status(status), responseID(responseID), error(error), errorType(type), kind(RESPONSE_ERROR) {}

// The kind must be one that writes the flag: RESPONSE_AUTHENTICATE, RESPONSE_PASSWORD or
// RESPONSE_SEARCH_START. Nothing checks this; with RESPONSE_RESOURCE, say, the reply would carry a
// default resourceInfo and the flag would be lost.
Response::Response(const Rsp& status, int64_t responseID, bool flag, ResponseKind kind)
    : status(status), responseID(responseID), flagResult(flag), kind(kind) {}

Response::Response(const Rsp& status, int64_t responseID, const GetShareInfoResponse& result)
    : status(status), responseID(responseID), shareInfoResult(result), kind(RESPONSE_SHARE_INFO) {}

// Fits the kinds that write resourceInfo: RESPONSE_RESOURCE, RESPONSE_ADD_RESOURCE,
// RESPONSE_ADD_DIRECTORY and RESPONSE_UPDATE_RESOURCE_META.
Response::Response(const Rsp& status, int64_t responseID, const LightResourceInfo& info,
                   ResponseKind kind)
    : status(status), responseID(responseID), resourceInfo(info), kind(kind) {}

// Fits the delete, copy, move and monitor update kinds, which share monitoredResult and differ
// only in the name of the reply member.
Response::Response(const Rsp& status, int64_t responseID, const GetMonitoredResponse& result,
                   ResponseKind kind)
    : status(status), responseID(responseID), monitoredResult(result), kind(kind) {}

// Only the pointer to the base64 text is copied. It may be null: the reply then carries an empty
// text and the log counts 0 characters.
Response::Response(const Rsp& status, int64_t responseID, const LightResourceInfo& info,
                   const ImmediateData& data, ResponseKind kind)
    : status(status), responseID(responseID), resourceInfo(info), immediateData(data), kind(kind) {}

// Taken by value and then moved, so a caller that passes std::move(listing) copies no entries,
// while one that passes a named listing pays for one copy.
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

// One entry's text written at a place reserved for all of it: the member
// names are fixed and need no escapes, so most of an entry is copied in a
// few pieces instead of member by member.
class EntryText {
public:
    // No call of this class checks the room left. Whoever creates it must first reserve the most
    // that everything put through it can take.
    explicit EntryText(char* at) : at_(at) {}
    char* end() const { return at_; }

    // The room a string of len bytes can take, quoted and escaped.
    static constexpr size_t quotedMost(size_t len) { return len * Json::kEscapedMax + 2; }

    // Takes the literal as an array to know its length at compile time. N counts the closing NUL,
    // which is not copied: "true" has N = 5 and puts 4 characters.
    template <size_t N>
    void put(const char (&text)[N]) {
        std::memcpy(at_, text, N - 1);
        at_ += N - 1;
    }
    void put(char c) { *at_++ = c; }
    // As Json::Writer::string writes it: up to the first NUL.
    void string(const std::string& value) {
        // A value of "ab", NUL, "cd" is written as "ab". Room is still reserved for the full size,
        // which can only be too much.
        const size_t nul = value.find('\0');
        *at_++ = '"';
        at_ = Json::escapeInto(at_, value.data(), nul == std::string::npos ? value.size() : nul);
        *at_++ = '"';
    }
    // The error code of to_chars is not looked at because it cannot occur: the longest int64_t
    // text, -9223372036854775808, is exactly the 20 characters of kNumberMost.
    void number(int64_t value) { at_ = std::to_chars(at_, at_ + kNumberMost, value).ptr; }
    void boolean(bool value) {
        if (value) put("true");
        else put("false");
    }
    static constexpr size_t kNumberMost = 20;

private:
    char* at_;
};

// More than the member names, separators, flags and braces of one entry
// take: the room is this and what its texts and numbers may take.
constexpr size_t kEntryFixedMost = 1024;

// The text of LightResourceInfo::toJSON's tree, member for member.
void writeInfo(Json::Writer& out, const LightResourceInfo& info) {
    // Kept in locals because toString returns by value and the list below stores addresses, which
    // must stay good until the texts are written.
    const std::string iconType = ResourceType::toString(info.getIconType());
    const std::string sortType = SortType::toString(info.getSortType());
    const ErrorType& errorType = info.getErrorType();
    // Every text that goes through entry.string below must be listed here, including those left
    // out when empty, or the reserved room may be too small. The properties are missing on
    // purpose: the writer puts them itself.
    const std::string* const texts[] = {&info.getName(),         &info.getNameDisplay(),  &iconType,
                                        &sortType,               &info.getFolderIconName(), &info.getContentType(),
                                        &info.getMessageError(), &errorType.getName(),    &errorType.getCode()};
    // Four numbers are written: two sizes and two dates. With 20 characters each that makes 1024 +
    // 80 = 1104 bytes before any text is counted. A fifth number needs the factor raised.
    size_t most = kEntryFixedMost + 4 * EntryText::kNumberMost;
    for (const std::string* text : texts) most += EntryText::quotedMost(text->size());

    // The writer puts the brace and any comma before this entry, so this must come before the room
    // is taken; the raw text then starts inside the object.
    out.beginObject();
    // Where the part of the text now being written starts.
    char* from = out.room(most);
    EntryText entry(from);
    // Empty texts are left out; isTraversable is always there, so only the
    // two names before it decide on the commas.
    bool any = false;
    // With both names empty the object starts at isTraversable without a comma. With only
    // nameDisplay set, it starts at nameDisplay and the one comma comes from the test before
    // isTraversable.
    if (!info.getName().empty()) {
        entry.put("\"name\":");
        entry.string(info.getName());
        any = true;
    }
    if (!info.getNameDisplay().empty()) {
        if (any) entry.put(',');
        entry.put("\"nameDisplay\":");
        entry.string(info.getNameDisplay());
        any = true;
    }
    if (any) entry.put(',');
    entry.put("\"isTraversable\":");
    entry.boolean(info.isTraversable());
    entry.put(",\"size\":");
    entry.number(info.getSize());
    entry.put(",\"lastServerSize\":");
    entry.number(info.getLastServerSize());
    entry.put(",\"dateLastModified\":");
    entry.number(info.getDateLastModified());
    entry.put(",\"lastServerDateLastModified\":");
    entry.number(info.getLastServerDateLastModified());
    entry.put(",\"authRequired\":");
    entry.boolean(info.isAuthRequired());
    entry.put(",\"cache\":");
    entry.boolean(info.isCache());
    entry.put(",\"shareable\":");
    entry.boolean(info.isShareable());
    entry.put(",\"iconType\":");
    entry.string(iconType);
    entry.put(",\"sortType\":");
    entry.string(sortType);
    entry.put(",\"searchable\":");
    entry.boolean(info.isSearchable());
    entry.put(",\"sendEncrypted\":");
    entry.boolean(info.isSendEncrypted());
    entry.put(",\"hidden\":");
    entry.boolean(info.isHidden());
    entry.put(",\"writable\":");
    entry.boolean(info.isWritable());
    entry.put(",\"deleteable\":");
    entry.boolean(info.isDeleteable());
    entry.put(",\"renamable\":");
    entry.boolean(info.isRenamable());
    entry.put(",\"copyable\":");
    entry.boolean(info.isCopyable());
    entry.put(",\"locked\":");
    entry.boolean(info.isLocked());
    entry.put(",\"lockOwner\":");
    entry.boolean(info.isLockOwner());
    entry.put(",\"shared\":");
    entry.boolean(info.isShared());
    entry.put(",\"atomicShared\":");
    entry.boolean(info.isAtomicShared());
    entry.put(",\"atomicEditShared\":");
    entry.boolean(info.isAtomicEditShared());
    entry.put(",\"virtualSize\":");
    entry.boolean(info.isVirtualSize());
    entry.put(",\"randomWrite\":");
    entry.boolean(info.isRandomWrite());
    entry.put(",\"viewOnly\":");
    entry.boolean(info.isViewOnly());
    entry.put(",\"hasRevisionSupport\":");
    entry.boolean(info.isHasRevisionSupport());
    entry.put(",\"nodeProvider\":");
    entry.boolean(info.isNodeProvider());
    entry.put(",\"nodeProviderOffline\":");
    entry.boolean(info.isNodeProviderOffline());
    entry.put(",\"nodeProviderDisabled\":");
    entry.boolean(info.isNodeProviderDisabled());
    if (!info.getFolderIconName().empty()) {
        entry.put(",\"folderIconName\":");
        entry.string(info.getFolderIconName());
    }
    if (!info.getProperties().empty()) {
        // Names of any text: written by the writer, after the comma that
        // the writer, still at the object's start, would not put.
        entry.put(',');
        // Tells the writer how much of the room was used. It must happen before the writer adds
        // anything itself, as its next text has to follow these bytes.
        out.wrote(static_cast<size_t>(entry.end() - from));
        out.fixedKey("propertiesInt");
        out.beginObject();
        for (const auto& property : info.getProperties()) {
            out.key(property.first.c_str());
            out.string(property.second);
        }
        out.endObject();
        // The properties were not counted in most and writing them may have moved the buffer, so
        // the old pointer must not be used again. Asking for the full amount once more is more
        // than the few remaining members need, but needs no second sum.
        from = out.room(most);
        entry = EntryText(from);
    }
    // key is a generic parameter so that the literal keeps its array type, which put needs for the
    // length; a const char* would not compile. The comma inside each key is right because
    // isTraversable has already been written.
    const auto text = [&entry](const auto& key, const std::string& value) {
        if (value.empty()) return;
        entry.put(key);
        entry.string(value);
    };
    text(",\"contentType\":", info.getContentType());
    text(",\"messageError\":", info.getMessageError());
    text(",\"errorType\":", errorType.getName());
    text(",\"errorCode\":", errorType.getCode());
    entry.put(",\"hasThumbnail\":");
    entry.boolean(info.isHasThumbnail());
    // Hands in the bytes since the last room call, which is the whole entry when there were no
    // properties. Without it the closing brace would not land behind them.
    out.wrote(static_cast<size_t>(entry.end() - from));
    out.endObject();
}

// The text of GetChildrenResponse::toJSON's tree.
void writeChildren(Json::Writer& out, const GetChildrenResponse& listing) {
    // Here the writer places the commas itself. writeInfo opens and closes each entry through the
    // same writer, which is how the entries in the array get separated.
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

// What text held before is dropped on both paths; only the listing path makes use of its memory.
void Response::writeJSON(std::string& text) const {
    // A listing reply can hold thousands of entries: written straight, the
    // same text as the tree's.
    if (kind == RESPONSE_CHILDREN) {
        // Moving text in lets the writer reuse its memory. The second argument is a size estimate
        // of about 1 KB an entry: 1000 entries give 256 + 1024000 = 1024256 bytes. The member is
        // read directly because getChildrenResult would copy the whole listing.
        Json::Writer out(std::move(text), 256 + childrenResult.getList().size() * 1024);
        out.beginObject();
        out.key("responseID");
        out.number(responseID);
        out.key("rsp");
        out.string(status.getName());
        out.key("getChildrenResult");
        writeChildren(out, childrenResult);
        out.endObject();
        // text was moved from above, so it holds nothing dependable until the finished reply is
        // put back.
        text = out.take();
        return;
    }
    // The two members every reply starts with, in the same order as on the listing path.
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
        // Never reached, since the listing path has returned; the case only keeps the kind from
        // looking forgotten.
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
        // The one kind that writes two results: the content itself and the description of the
        // resource it belongs to.
        case RESPONSE_RESOURCE_IMMEDIATE:
            Json::addToObject(o, "getResourceImmediateResult",
                              Json::createString(immediateData ? *immediateData : std::string()));
            Json::addToObject(o, "getResourceResult", resourceInfo.toJSON());
            break;
        // RESPONSE_NOOP and RESPONSE_NONE end here and send only the id and the status.
        default:
            break;
    }
    text = printTree(o);
}

// The kind is logged as its number, so RESPONSE_CHILDREN shows as type=2. The first switch returns
// early for the kinds that have no result part; the second prints the result of the others.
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
            // Logs the length of the base64 text instead of the text, which keeps file content out
            // of the log and the line short.
            return os << (r.getImmediateData() ? r.getImmediateData()->size() : 0)
                      << " base 64 chars: " << r.getResourceInfo();
        // Kinds without a case above, such as RESPONSE_PASSWORD and RESPONSE_REVISION_LIST, also
        // end here, so "none" in the log does not mean that the reply carried no result.
        default:
            return os << "none";
    }
}

}  // namespace tov_shared
