/*
 * Keeps the latest stage of each transfer in a map and its errors in a list, both guarded by one
 * mutex. Writers drop expired records before they add their own; readers copy what they need under
 * the lock, release it and then run the read seam. Since only writers expire records, a read may
 * still return one that is past its lifetime.
 */
#include "shared/lightAPI/DataSpoolerErrorMap.h"

#include "common/InstalledInstance.h"
#include "common/Json.h"
#include "common/ZLog.h"

namespace tov_shared {

DataSpoolerError::DataSpoolerError(int64_t requestID, const ErrorType& errorType,
                                   const std::string& description)
    : DataSpoolerError(requestID, errorType, description, static_cast<int64_t>(std::time(nullptr))) {}

DataSpoolerError::DataSpoolerError(int64_t requestID, const ErrorType& errorType,
                                   const std::string& description, int64_t storedSeconds)
    : requestID(requestID), errorType(errorType), stored(storedSeconds), description(description) {}

JsonNode* DataSpoolerError::toJson() const {
    JsonNode* object = Json::createObject();
    Json::addStringMember(object, "type", errorType.getName());
    Json::addStringMember(object, "information", errorType.getMessage());
    Json::addStringMember(object, "description", description);
    return object;
}

DataSpoolerErrorMap::DataSpoolerErrorMap(Clock clock) : clock(std::move(clock)) {}

DataSpoolerErrorMap* DataSpoolerErrorMap::getInstance() {
    return &InstalledInstance<DataSpoolerErrorMap>::installedOrDefault();
}

void DataSpoolerErrorMap::setReadSeam(std::function<void()> seam) {
    const std::lock_guard<std::mutex> lock(mtx);
    readSeam = std::move(seam);
}

void DataSpoolerErrorMap::afterRead() const {
    std::function<void()> seam;
    {
        const std::lock_guard<std::mutex> lock(mtx);
        // The seam is copied under the lock and called without it, so it may call back into this
        // map; the mutex is not recursive.
        seam = readSeam;
    }
    if (seam) seam();
}

int64_t DataSpoolerErrorMap::now() const {
    // Called by writers while they hold the lock, so a supplied clock must not call this map's
    // locking methods.
    return clock ? clock() : static_cast<int64_t>(std::time(nullptr));
}

std::string DataSpoolerErrorMap::stateName(int32_t state) {
    // The order must follow the enum's values, as the state is the index. Values outside 0 to 7,
    // such as 8 or -1, give the first name.
    static const char* const names[] = {"DATA_STATE_NOT_SET",        "DATA_STATE_COMPRESSING",
                                        "DATA_STATE_RENDERING",      "DATA_STATE_AUTHENTICATING",
                                        "DATA_STATE_OPEN_FILE",      "DATA_STATE_STREAMING",
                                        "DATA_STATE_VIRUS_SCANNING", "DATA_STATE_COMPLETE"};
    if (state < 0 || state > DATA_STATE_COMPLETE) return names[DATA_STATE_NOT_SET];
    return names[state];
}

void DataSpoolerErrorMap::collect(const std::string& deviceID, int64_t requestID, int32_t state) {
    ZLOG_INFO << "Collected data state message, request ID=" << requestID
              << ", state=" << stateName(state);
    const std::lock_guard<std::mutex> lock(mtx);
    expire();
    // Replaces the transfer's earlier stage and restarts its age, so only the latest stage is
    // kept.
    states[Key(deviceID, requestID)] = StateEntry{state, now()};
}

int32_t DataSpoolerErrorMap::stateLocked(const Key& key) const {
    const auto found = states.find(key);
    // A transfer never recorded, or already dropped, reads the same as one whose stage is not set.
    return found == states.end() ? DATA_STATE_NOT_SET : found->second.state;
}

std::list<DataSpoolerError> DataSpoolerErrorMap::errorsLocked(const std::string& deviceID,
                                                              int64_t requestID) const {
    std::list<DataSpoolerError> found;
    for (const auto& entry : errors) {
        // The request id alone is not enough, as two devices may use the same one. Matches keep
        // the order in which they were added.
        if (entry.first == deviceID && entry.second.getRequestID() == requestID) found.push_back(entry.second);
    }
    return found;
}

int32_t DataSpoolerErrorMap::getState(const std::string& deviceID, int64_t requestID) const {
    int32_t state = DATA_STATE_NOT_SET;
    {
        const std::lock_guard<std::mutex> lock(mtx);
        state = stateLocked(Key(deviceID, requestID));
    }
    afterRead();
    return state;
}

std::string DataSpoolerErrorMap::getStateName(const std::string& deviceID, int64_t requestID) const {
    return stateName(getState(deviceID, requestID));
}

void DataSpoolerErrorMap::addError(const std::string& deviceID, const DataSpoolerError& error) {
    const std::lock_guard<std::mutex> lock(mtx);
    expire();
    // Appended at the end, which gives expire() its order as long as stored times do not run
    // backwards.
    errors.emplace_back(deviceID, error);
}

std::list<DataSpoolerError> DataSpoolerErrorMap::getErrors(const std::string& deviceID,
                                                           int64_t requestID) const {
    std::list<DataSpoolerError> found;
    {
        const std::lock_guard<std::mutex> lock(mtx);
        found = errorsLocked(deviceID, requestID);
    }
    afterRead();
    return found;
}

DataTransferSnapshot DataSpoolerErrorMap::snapshot(const std::string& deviceID, int64_t requestID) const {
    DataTransferSnapshot read;
    {
        // One hold covers both reads. With separate calls, a writer could add an error and then
        // the final stage in between, and the caller would see the end without the error.
        const std::lock_guard<std::mutex> lock(mtx);
        read.state = stateLocked(Key(deviceID, requestID));
        read.errors = errorsLocked(deviceID, requestID);
    }
    afterRead();
    return read;
}

void DataSpoolerErrorMap::expire() {
    // One reading of the clock serves the whole pass. An error stored at 1000 stays at 1600, being
    // exactly 600 s old, and goes at 1601.
    const int64_t current = now();
    // Errors are in stored order: stop at the first that is still young.
    while (!errors.empty() && errors.front().second.isExpired(current)) {
        ZLOG_INFO << "Removing expired data spooler error, request ID="
                  << errors.front().second.getRequestID();
        errors.pop_front();
    }
    // A running transfer records its stage only at step boundaries and may
    // stream for longer than the lifetime: only an ended one's stage goes.
    for (auto it = states.begin(); it != states.end();) {
        if (it->second.state == DATA_STATE_COMPLETE &&
            current - it->second.changed > DataSpoolerError::kLifetimeSeconds) {
            // Erasing invalidates the iterator, so the loop goes on from the one that erase
            // returns.
            it = states.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace tov_shared
