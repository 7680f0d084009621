// The header frame of a data connection and the vocabulary of its states.
// The agent only writes headers; it never reads one.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

namespace tov_shared {

class DataState {
public:
    DataState() = default;
    DataState(const std::string& name, const std::string& description)
        : name(name), description(description) {}

    std::string getName() const { return name; }
    std::string getDescription() const { return description; }
    // Exact: START, END, NOOP, ABORT, ERROR. Throws invalid_argument_exception
    // "No DataState matches: <name>".
    static DataState fromName(const std::string& name);

private:
    std::string name;
    std::string description;
};

inline std::ostream& operator<<(std::ostream& os, const DataState& state) {
    return os << state.getName();
}

extern const DataState START;
extern const DataState END;
extern const DataState NOOP;
extern const DataState ABORT;
extern const DataState DATAERROR;

class DataConnectHeader {
public:
    DataConnectHeader();
    DataConnectHeader(const DataState& state, int64_t requestID, int64_t size, int64_t encryptedSize,
                      int32_t security, const std::string& mime);
    // A header that reports a failure.
    DataConnectHeader(const DataState& state, int64_t requestID, const std::string& error);

    const DataState& getState() const { return state; }
    int64_t getRequestID() const { return requestID; }
    int64_t getSize() const { return size; }
    int64_t getEncryptedSize() const { return encryptedSize; }
    const std::string& getError() const { return error; }
    int32_t getSecurity() const { return security; }
    const std::string& getMime() const { return mime; }

    // Every member always written, in wire order.
    std::string toJSON() const;

private:
    int64_t requestID = 0;
    DataState state;
    int64_t size = 0;
    int64_t encryptedSize = 0;
    std::string error;
    int32_t security = 0;
    std::string mime;
};

std::ostream& operator<<(std::ostream& os, const DataConnectHeader& header);

}  // namespace tov_shared
