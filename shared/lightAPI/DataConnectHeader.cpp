/*
 * Defines the fixed states of a data connection and builds the header that carries one of them,
 * with its JSON and log forms. A header is filled by one of its constructors and has no setters,
 * so the choice of constructor decides which members keep their defaults.
 */
#include "shared/lightAPI/DataConnectHeader.h"

#include "common/Exceptions.h"
#include "shared/lightAPI/JsonTree.h"

namespace tov_shared {

const DataState START("START", "Data request start");
const DataState END("END", "Data request end");
const DataState NOOP("NOOP", "No operation");
const DataState ABORT("ABORT", "Abort request");
// The name on the wire is "ERROR", unlike the constant's own name, and fromName() matches that
// text.
const DataState DATAERROR("ERROR", "Data request error");

DataState DataState::fromName(const std::string& name) {
    // Compares names exactly, so "end" is refused while "END" matches. A state added above must
    // also join this list, or its name will throw.
    for (const DataState* state : {&START, &END, &NOOP, &ABORT, &DATAERROR}) {
        if (state->name == name) return *state;
    }
    throw invalid_argument_exception("No DataState matches: " + name);
}

// Starts from NOOP, because a default DataState would put an empty state name in the header.
DataConnectHeader::DataConnectHeader() : state(NOOP) {}

DataConnectHeader::DataConnectHeader(const DataState& state, int64_t requestID, int64_t size,
                                     int64_t encryptedSize, int32_t security,
                                     const std::string& mime)
    : requestID(requestID),
      state(state),
      size(size),
      encryptedSize(encryptedSize),
      security(security),
      mime(mime) {}

// Sizes and security stay 0 and the type stays empty, so a failure header still writes those
// members, with these values.
DataConnectHeader::DataConnectHeader(const DataState& state, int64_t requestID,
                                     const std::string& error)
    : requestID(requestID), state(state), error(error) {}

std::string DataConnectHeader::toJSON() const {
    JsonNode* object = Json::createObject();
    Json::addToObject(object, "requestID", Json::createNumber(requestID));
    Json::addToObject(object, "state", Json::createString(state.getName()));
    Json::addToObject(object, "size", Json::createNumber(size));
    Json::addToObject(object, "encsize", Json::createNumber(encryptedSize));
    Json::addToObject(object, "security", Json::createNumber(security));
    Json::addToObject(object, "mime", Json::createString(mime));
    Json::addToObject(object, "error_str", Json::createString(error));
    // printTree takes over the object and frees it, so it must not be touched after this call.
    return printTree(object);
}

std::ostream& operator<<(std::ostream& os, const DataConnectHeader& header) {
    return os << "DataConnectHeader: state=" << header.getState().getName()
              << ", requestID=" << header.getRequestID() << ", size=" << header.getSize()
              << ", encrypted size=" << header.getEncryptedSize()
              << ", security=" << header.getSecurity() << ", mime=" << header.getMime()
              << ", error=" << header.getError();
}

}  // namespace tov_shared
