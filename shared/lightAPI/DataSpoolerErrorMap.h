// The process-wide store of data-transfer stages and errors, written by the
// data channel's spoolers and read by DATA_MONITOR_UPDATE. Records are keyed
// by device id and request id, since request ids are only unique per device
// and the service may ask from another session. Errors expire 600 s after
// they were stored; a stage entry once its transfer has ended
// (DATA_STATE_COMPLETE) for 600 s, never while it runs. Expired ones are
// dropped when a stage or error is next stored.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "shared/lightAPI/Vocabulary.h"

namespace tov_shared {

struct JsonNode;

enum DataSpoolerState : int32_t {
    DATA_STATE_NOT_SET = 0,
    DATA_STATE_COMPRESSING = 1,
    DATA_STATE_RENDERING = 2,
    DATA_STATE_AUTHENTICATING = 3,
    DATA_STATE_OPEN_FILE = 4,
    DATA_STATE_STREAMING = 5,
    DATA_STATE_VIRUS_SCANNING = 6,
    DATA_STATE_COMPLETE = 7,
};

class DataSpoolerError {
public:
    static constexpr int64_t kLifetimeSeconds = 600;

    // Stored now.
    DataSpoolerError(int64_t requestID, const ErrorType& errorType, const std::string& description);
    DataSpoolerError(int64_t requestID, const ErrorType& errorType, const std::string& description,
                     int64_t storedSeconds);

    int64_t getRequestID() const { return requestID; }
    ErrorType getErrorType() const { return errorType; }
    std::string getDescription() const { return description; }
    int64_t getStored() const { return stored; }
    // More than 600 s old at the given time (seconds since the epoch).
    bool isExpired(int64_t nowSeconds) const { return nowSeconds - stored > kLifetimeSeconds; }
    bool isExpired() const { return isExpired(static_cast<int64_t>(std::time(nullptr))); }

    // "type", "information", "description", each only when not empty. New
    // node, owned by the caller.
    JsonNode* toJson() const;

private:
    int64_t requestID;
    ErrorType errorType;
    int64_t stored;
    std::string description;
};

// One transfer's stage and errors, read together: a stage that tells the
// transfer ended comes with every error recorded before it.
struct DataTransferSnapshot {
    int32_t state = DATA_STATE_NOT_SET;
    std::list<DataSpoolerError> errors;
};

class DataSpoolerErrorMap {
public:
    using Clock = std::function<int64_t()>;

    // A store of its own (tests); the process uses getInstance().
    explicit DataSpoolerErrorMap(Clock clock = Clock());
    // The map the agent's services installed (InstalledInstance), else the
    // process's own.
    static DataSpoolerErrorMap* getInstance();

    static std::string stateName(int32_t state);

    void collect(const std::string& deviceID, int64_t requestID, int32_t state);
    int32_t getState(const std::string& deviceID, int64_t requestID) const;
    std::string getStateName(const std::string& deviceID, int64_t requestID) const;
    void addError(const std::string& deviceID, const DataSpoolerError& error);
    std::list<DataSpoolerError> getErrors(const std::string& deviceID, int64_t requestID) const;
    // The stage and the errors under one hold of the lock.
    DataTransferSnapshot snapshot(const std::string& deviceID, int64_t requestID) const;

    // Test seam: runs after each read, once the lock is released.
    void setReadSeam(std::function<void()> seam);

private:
    using Key = std::pair<std::string, int64_t>;
    struct StateEntry {
        int32_t state;
        int64_t changed;
    };

    int64_t now() const;
    void afterRead() const;
    // Under the lock.
    int32_t stateLocked(const Key& key) const;
    std::list<DataSpoolerError> errorsLocked(const std::string& deviceID, int64_t requestID) const;
    // Under the lock.
    void expire();

    Clock clock;
    mutable std::mutex mtx;  // errors, states, readSeam
    std::function<void()> readSeam;
    std::list<std::pair<std::string, DataSpoolerError>> errors;
    std::map<Key, StateEntry> states;
};

}  // namespace tov_shared
