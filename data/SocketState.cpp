#include "data/SocketState.h"

#include "common/Exceptions.h"

namespace tov_shared {

const SocketState sCONNECTED("CONNECTED", "Socket is in use", 1);
const SocketState sNOT_CONNECTED("NOT_CONNECTED", "Socket is not connected", 2);
// The description is kept word for word as other states' are: log readers
// and monitors match the texts as they stand, misspelling included.
const SocketState sCONNECTING("CONNECTING", "Socket is connecteding", 0);

SocketState SocketState::fromString(const std::string& text) {
    for (const SocketState* state : {&sCONNECTED, &sNOT_CONNECTED, &sCONNECTING})
        if (state->getName() == text) return *state;
    throw invalid_argument_exception("No SocketState matches: " + text);
}

}  // namespace tov_shared
