/*
 * Turns each result record into a new JSON tree and into a one-line log form. A toJSON reads only
 * the record's own fields, attaches nested objects and arrays to the root and leaves the record
 * unchanged. Counts and flags are written as they were handed in; none is worked out from the list
 * beside it. The log forms go through the public getters and print no list elements, at most a
 * size or an address.
 */
#include "shared/lightAPI/ResultRecords.h"

#include "common/Json.h"

namespace tov_shared {

namespace {

// The 64-bit parameter lets the 32-bit counts share this helper by widening. Flags belong in
// addBool: a bool passed here would convert silently and be written as the number 1 or 0.
void addNumber(JsonNode* object, const char* name, int64_t value) {
    Json::addToObject(object, name, Json::createNumber(value));
}
void addBool(JsonNode* object, const char* name, bool value) {
    Json::addToObject(object, name, Json::createBool(value ? 1 : 0));
}

}  // namespace

// childCount is not taken from childList. A record built with 2 listed children and a childCount
// of 5 writes both as they are.
JsonNode* GetChildrenResponse::toJSON() const {
    JsonNode* object = Json::createObject();
    addNumber(object, "childCount", childCount);
    addNumber(object, "pageToken", pageToken);
    Json::addToObject(object, "childList", LightResourceInfo::listToJSON(childList));
    return object;
}

JsonNode* SearchUpdateResponse::toJSON() const {
    JsonNode* object = Json::createObject();
    addNumber(object, "count", count);
    // Written when false as well, so a reader can tell an unfinished search from a finished one
    // without comparing count with the list.
    addBool(object, "complete", complete);
    Json::addToObject(object, "list", LightResourceInfo::listToJSON(list));
    return object;
}

JsonNode* GetShareInfoResponse::toJSON() const {
    JsonNode* object = Json::createObject();
    Json::addToObject(object, "view-only-identifier", Json::createString(viewOnlyIdentifier));
    // front() on an empty vector is undefined, so the empty case takes a default Space instead.
    // Only the figures of this first entry are written; its name does not appear in the JSON.
    const DeviceEntry::Space revisionSpace = entries.empty() ? DeviceEntry::Space() : entries.front().getSpace();
    addNumber(object, "revision-space-capacity", static_cast<int64_t>(revisionSpace.capacity));
    addNumber(object, "revision-space-free", static_cast<int64_t>(revisionSpace.free));
    addNumber(object, "revision-space-available", static_cast<int64_t>(revisionSpace.available));
    JsonNode* resources = Json::createArray();
    // Index 0 was used up above, so resources start at 1. Three entries give two elements; one
    // entry or none gives an empty "resources" array, not a missing member.
    for (size_t i = 1; i < entries.size(); ++i) {
        JsonNode* entry = Json::createObject();
        Json::addToObject(entry, "name", Json::createString(entries[i].getName()));
        addNumber(entry, "capacity", static_cast<int64_t>(entries[i].getSpace().capacity));
        addNumber(entry, "free", static_cast<int64_t>(entries[i].getSpace().free));
        addNumber(entry, "available", static_cast<int64_t>(entries[i].getSpace().available));
        Json::addToArray(resources, entry);
    }
    Json::addToObject(object, "resources", resources);
    return object;
}

JsonNode* GetRevisionListResponse::toJSON() const {
    JsonNode* object = Json::createObject();
    JsonNode* list = Json::createArray();
    // Elements keep the order of the revisions list, and an empty list still yields a
    // "revisionList" member holding an empty array.
    for (const Revision& revision : revisions) Json::addToArray(list, revision.toJSON());
    Json::addToObject(object, "revisionList", list);
    return object;
}

JsonNode* GetDataMonitoredResponse::toJSON() const {
    JsonNode* object = Json::createObject();
    // The state goes out as a name, while getState() returns the number behind it. The device ID
    // is not written; it can be read only through its getter.
    Json::addToObject(object, "state", Json::createString(DataSpoolerErrorMap::stateName(snapshot.state)));
    addNumber(object, "requestID", requestID);
    JsonNode* list = Json::createArray();
    for (const DataSpoolerError& error : snapshot.errors) Json::addToArray(list, error.toJson());
    Json::addToObject(object, "errors", list);
    return object;
}

// Everything but the request ID keeps its default member value: not complete, totals at -1,
// current counts at 0, no paths.
GetMonitoredResponse::GetMonitoredResponse(int64_t requestID) : requestID(requestID) {}

GetMonitoredResponse::GetMonitoredResponse(int64_t requestID, const Counts& counts, bool complete)
    : requestID(requestID), complete(complete), counts(counts) {}

// The only way to give a record its paths, method and resource info, since none of them has a
// setter.
GetMonitoredResponse::GetMonitoredResponse(int64_t requestID, const Counts& counts, bool complete,
                                           const Paths& paths, const std::string& method,
                                           const LightResourceInfo& resourceInfo)
    : requestID(requestID),
      complete(complete),
      paths(paths),
      method(method),
      resourceInfo(resourceInfo),
      counts(counts) {}

JsonNode* GetMonitoredResponse::toJSON() const {
    JsonNode* object = Json::createObject();
    addNumber(object, "requestID", requestID);
    addBool(object, "complete", complete);
    addNumber(object, "totalFileCount", counts.totalFileCount);
    addNumber(object, "totalFolderCount", counts.totalFolderCount);
    addNumber(object, "totalByteCount", counts.totalByteCount);
    addNumber(object, "currentFileCount", counts.currentFileCount);
    addNumber(object, "currentFolderCount", counts.currentFolderCount);
    addNumber(object, "currentByteCount", counts.currentByteCount);
    // Both conditions matter. A finished job built without paths writes only the figures, and a
    // job that already has its result path holds it back until complete is true.
    if (complete && !paths.pathResult.empty()) {
        JsonNode* result = Json::createObject();
        Json::addToObject(result, "pathSrc", Json::createString(paths.pathSrc));
        Json::addToObject(result, "pathDst", Json::createString(paths.pathDst));
        Json::addToObject(result, "pathResult", Json::createString(paths.pathResult));
        Json::addToObject(result, "method", Json::createString(method));
        Json::addToObject(result, "resourceInfo", resourceInfo.toJSON());
        Json::addToObject(object, "paramsResult", result);
    }
    return object;
}

// The list is shown as the address of the record's own member, not its contents, which keeps the
// line short. Two equal copies of a response therefore log different addresses.
std::ostream& operator<<(std::ostream& os, const GetChildrenResponse& r) {
    return os << "GetChildrenResponse: count=" << r.getChildCount() << ", page token=" << r.getPageToken()
              << ", list=" << static_cast<const void*>(&r.getList());
}
std::ostream& operator<<(std::ostream& os, const SearchUpdateResponse& r) {
    return os << "SearchUpdateResponse: count=" << r.getCount()
              << ", list=" << static_cast<const void*>(&r.getList())
              << ", complete=" << (r.isComplete() ? 1 : 0);
}
// The figure includes the revision space entry: with 3 entries the log says 3 while the JSON lists
// 2 resources.
std::ostream& operator<<(std::ostream& os, const GetShareInfoResponse& r) {
    return os << "GetShareInfoResponse: " << r.getEntries().size() << " entries";
}
std::ostream& operator<<(std::ostream& os, const GetRevisionListResponse& r) {
    return os << "GetRevisionListResponse: count=" << r.getRevisions().size();
}
// Only the request ID is logged; the state and the errors have to be read from the JSON or the
// getters.
std::ostream& operator<<(std::ostream& os, const GetDataMonitoredResponse& r) {
    return os << "GetDataMonitoredResponse: requestID=" << r.getRequestID();
}
std::ostream& operator<<(std::ostream& os, const GetMonitoredResponse& r) {
    if (!r.getError().empty()) {
        return os << ", error=" << r.getError() << ", error type=" << r.getErrorType().getName();
    }
    return os << "GetMonitoredResponse: requestID=" << r.getRequestID()
              << ", complete=" << (r.isComplete() ? "true" : "false")
              << ", totalFileCount=" << r.getTotalFileCount()
              << ", totalFolderCount=" << r.getTotalFolderCount()
              << ", totalByteCount=" << r.getTotalByteCount()
              << ", currentFileCount=" << r.getCurrentFileCount()
              << ", currentFolderCount=" << r.getCurrentFolderCount()
              << ", currentByteCount=" << r.getCurrentByteCount();
}

}  // namespace tov_shared
