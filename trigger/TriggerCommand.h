// The vocabulary of the notification channel: the sixteen trigger commands,
// each a fixed name and code. The constants are process-wide and never
// change; fromName is the one way a received text becomes a command.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

namespace tov_shared {

class TriggerCommand {
public:
    TriggerCommand() = default;

    static const TriggerCommand sWAKE;
    static const TriggerCommand sNOOP;
    static const TriggerCommand sKILL;
    static const TriggerCommand sRESET;
    static const TriggerCommand sDELETE;
    static const TriggerCommand sUPDATE;
    static const TriggerCommand sINIT;
    static const TriggerCommand sPUBLIC_KEY;
    static const TriggerCommand sCREATE_SHARE;
    static const TriggerCommand sRESET_PASSWORD;
    static const TriggerCommand sLDAP_ADD;
    static const TriggerCommand sLDAP_UPDATE;
    static const TriggerCommand sLDAP_REMOVE;
    static const TriggerCommand sLDAP_GET;
    static const TriggerCommand sLDAP_SYNC_GET;
    static const TriggerCommand sLOG_GET;

    // The constant whose name equals name exactly (case-sensitive); throws
    // invalid_argument_exception "No TriggerCommand matches: <name>".
    static TriggerCommand fromName(const std::string& name);

    const std::string& getName() const { return name; }
    int32_t getCode() const { return code; }
    bool operator==(const TriggerCommand& other) const { return code == other.code; }
    bool operator!=(const TriggerCommand& other) const { return code != other.code; }

private:
    TriggerCommand(const char* name, int32_t code) : name(name), code(code) {}

    std::string name;
    int32_t code = 0;
};

std::ostream& operator<<(std::ostream& os, const TriggerCommand& command);

}  // namespace tov_shared
