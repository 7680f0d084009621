// The result records of the commands that answer with more than one
// description, a progress state or storage figures. Each writes its JSON
// object as a new node owned by the caller.
#pragma once

#include <cstdint>
#include <list>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "shared/lightAPI/DataSpoolerErrorMap.h"
#include "shared/lightAPI/DeviceEntry.h"
#include "shared/lightAPI/DeviceID.h"
#include "shared/lightAPI/LightResourceInfo.h"
#include "shared/lightAPI/Revision.h"

namespace tov_shared {

// Has no setters: the list and the two numbers are fixed at construction, and nothing checks that
// childCount matches the list's length.
class GetChildrenResponse {
public:
    GetChildrenResponse() = default;
    GetChildrenResponse(const std::list<LightResourceInfo>& list, int32_t childCount, int64_t pageToken)
        : childList(list), childCount(childCount), pageToken(pageToken) {}
    // Chosen for a temporary or a moved list. It takes over the list's nodes instead of copying
    // each LightResourceInfo, so the caller should not rely on the contents of its list
    // afterwards.
    GetChildrenResponse(std::list<LightResourceInfo>&& list, int32_t childCount, int64_t pageToken)
        : childList(std::move(list)), childCount(childCount), pageToken(pageToken) {}
    // Refers to the record's own member, so the reference must not outlive the record.
    const std::list<LightResourceInfo>& getList() const { return childList; }
    int32_t getChildCount() const { return childCount; }
    int64_t getPageToken() const { return pageToken; }
    JsonNode* toJSON() const;

private:
    std::list<LightResourceInfo> childList;
    int32_t childCount = 0;
    // A token of 0 is still written by toJSON, not left out.
    int64_t pageToken = 0;
};

// Differs from GetChildrenResponse in carrying a completion flag in place of a page token; here
// too the count is stored apart from the list.
class SearchUpdateResponse {
public:
    SearchUpdateResponse() = default;
    SearchUpdateResponse(const std::list<LightResourceInfo>& list, int32_t count, bool complete)
        : list(list), count(count), complete(complete) {}
    const std::list<LightResourceInfo>& getList() const { return list; }
    int32_t getCount() const { return count; }
    bool isComplete() const { return complete; }
    JsonNode* toJSON() const;

private:
    std::list<LightResourceInfo> list;
    int32_t count = 0;
    // A default record reads as an unfinished search with a count of 0.
    bool complete = false;
};

// The first entry is the revision space; the others are the resources.
class GetShareInfoResponse {
public:
    GetShareInfoResponse() = default;
    // The order of entries carries meaning. A caller without revision figures must still put an
    // entry first, or its first resource is written as the revision space and drops out of
    // "resources".
    GetShareInfoResponse(const std::vector<DeviceEntry>& entries, const std::string& viewOnlyIdentifier)
        : entries(entries), viewOnlyIdentifier(viewOnlyIdentifier) {}
    const std::vector<DeviceEntry>& getEntries() const { return entries; }
    const std::string& getViewOnlyIdentifier() const { return viewOnlyIdentifier; }
    // Without entries the revision figures are written as 0.
    JsonNode* toJSON() const;

private:
    std::vector<DeviceEntry> entries;
    std::string viewOnlyIdentifier;
};

class GetRevisionListResponse {
public:
    GetRevisionListResponse() = default;
    // explicit keeps a bare list of revisions from turning into a response by accident. The list
    // is copied in its given order, which toJSON keeps.
    explicit GetRevisionListResponse(const std::list<Revision>& revisions) : revisions(revisions) {}
    const std::list<Revision>& getRevisions() const { return revisions; }
    JsonNode* toJSON() const;

private:
    std::list<Revision> revisions;
};

// Ties one transfer's state and errors to the device and request they belong to. The device ID
// serves callers in C++ only: neither the JSON nor the log form shows it.
class GetDataMonitoredResponse {
public:
    GetDataMonitoredResponse() = default;
    // The transfer the device ordered under requestID, as one snapshot of
    // the data-state map.
    GetDataMonitoredResponse(const DeviceID& deviceID, int64_t requestID, const DataTransferSnapshot& snapshot)
        : deviceID(deviceID), requestID(requestID), snapshot(snapshot) {}
    const DeviceID& getDeviceID() const { return deviceID; }
    int64_t getRequestID() const { return requestID; }
    int32_t getState() const { return snapshot.state; }
    const std::list<DataSpoolerError>& getErrors() const { return snapshot.errors; }
    JsonNode* toJSON() const;

private:
    DeviceID deviceID;
    int64_t requestID = 0;
    // Held by value, so the state and the error list answered by the getters stay those of the
    // same moment.
    DataTransferSnapshot snapshot;
};

// Progress of a background delete, copy or move.
class GetMonitoredResponse {
public:
    // The totals start at -1 and the current counts at 0. A record that was never given counts
    // thus writes -1 for its totals, which cannot be confused with a job that has 0 files.
    struct Counts {
        int64_t totalFileCount = -1;
        int64_t totalFolderCount = -1;
        int64_t totalByteCount = -1;
        int64_t currentFileCount = 0;
        int64_t currentFolderCount = 0;
        int64_t currentByteCount = 0;
    };
    // pathResult decides whether the result block is written; with it empty, pathSrc and pathDst
    // do not reach the JSON either.
    struct Paths {
        std::string pathSrc;
        std::string pathDst;
        std::string pathResult;
    };

    // Delegates to the one-argument constructor, so a default record has request ID 0.
    GetMonitoredResponse() : GetMonitoredResponse(0) {}
    explicit GetMonitoredResponse(int64_t requestID);
    GetMonitoredResponse(int64_t requestID, const Counts& counts, bool complete);
    GetMonitoredResponse(int64_t requestID, const Counts& counts, bool complete, const Paths& paths,
                         const std::string& method, const LightResourceInfo& resourceInfo);

    // Stores the text and type together and leaves complete and the counts alone. The log form
    // tests the text, so an empty text counts as no error there whatever the type is.
    void setError(const std::string& text, const ErrorType& type) {
        error = text;
        errorType = type;
    }
    // Besides the flag itself this can switch on "paramsResult": a record built with a result path
    // and complete false gains that member in toJSON once this is set to true.
    void setComplete(bool value) { complete = value; }
    // Replaces all six figures at once; a caller changing one of them should start from
    // getCounts(), or the others fall back to the values in its new Counts.
    void setCounts(const Counts& value) { counts = value; }

    int64_t getRequestID() const { return requestID; }
    bool isComplete() const { return complete; }
    const Counts& getCounts() const { return counts; }
    int64_t getTotalFileCount() const { return counts.totalFileCount; }
    int64_t getTotalFolderCount() const { return counts.totalFolderCount; }
    int64_t getTotalByteCount() const { return counts.totalByteCount; }
    int64_t getCurrentFileCount() const { return counts.currentFileCount; }
    int64_t getCurrentFolderCount() const { return counts.currentFolderCount; }
    int64_t getCurrentByteCount() const { return counts.currentByteCount; }
    const Paths& getPaths() const { return paths; }
    const std::string& getMethod() const { return method; }
    const LightResourceInfo& getResourceInfo() const { return resourceInfo; }
    // Returns a copy, unlike the reference getters above, so the text remains valid after the
    // record is gone or setError is called again.
    std::string getError() const { return error; }
    ErrorType getErrorType() const { return errorType; }

    // "paramsResult" only when complete with a result path; no error members.
    JsonNode* toJSON() const;

private:
    int64_t requestID = 0;
    bool complete = false;
    Paths paths;
    std::string method;
    LightResourceInfo resourceInfo;
    Counts counts;
    // Kept apart from the JSON fields: it reaches only the getter and the log form.
    std::string error;
    ErrorType errorType;
};

std::ostream& operator<<(std::ostream& os, const GetChildrenResponse& r);
std::ostream& operator<<(std::ostream& os, const SearchUpdateResponse& r);
std::ostream& operator<<(std::ostream& os, const GetShareInfoResponse& r);
std::ostream& operator<<(std::ostream& os, const GetRevisionListResponse& r);
std::ostream& operator<<(std::ostream& os, const GetDataMonitoredResponse& r);
std::ostream& operator<<(std::ostream& os, const GetMonitoredResponse& r);

}  // namespace tov_shared
