// The connection state of a data socket: not connected, connecting (also a
// socket that gave up), connected once its first line was written.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

namespace tov_shared {

class SocketState {
public:
    SocketState() = default;
    SocketState(const std::string& name, const std::string& description, int32_t code)
        : name(name), description(description), code(code) {}

    const std::string& getName() const { return name; }
    const std::string& getDescription() const { return description; }
    int32_t getCode() const { return code; }

    // Exact, case-sensitive match of a name; throws invalid_argument_exception.
    static SocketState fromString(const std::string& text);

private:
    std::string name;
    std::string description;
    int32_t code = 0;
};

inline std::ostream& operator<<(std::ostream& os, const SocketState& state) { return os << state.getName(); }

extern const SocketState sCONNECTED;
extern const SocketState sNOT_CONNECTED;
extern const SocketState sCONNECTING;

}  // namespace tov_shared
