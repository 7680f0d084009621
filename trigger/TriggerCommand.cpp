/*
 * Defines the command constants and turns a received name into one of them by searching a table.
 * Equality compares codes alone, so each code must stay unique; 0 is taken by a default-built
 * command. A new command needs a definition here and an entry in the table, or fromName refuses
 * it.
 */
#include "trigger/TriggerCommand.h"

#include "common/Exceptions.h"

namespace tov_shared {

// Defined in one translation unit, in table order, so their initialisation
// order is fixed.
const TriggerCommand TriggerCommand::sWAKE("WAKE", 1);
const TriggerCommand TriggerCommand::sNOOP("NOOP", 2);
const TriggerCommand TriggerCommand::sKILL("KILL", 3);
const TriggerCommand TriggerCommand::sRESET("RESET", 4);
const TriggerCommand TriggerCommand::sDELETE("DELETE", 5);
const TriggerCommand TriggerCommand::sUPDATE("UPDATE", 6);
const TriggerCommand TriggerCommand::sINIT("INIT", 7);
const TriggerCommand TriggerCommand::sPUBLIC_KEY("PUBLIC_KEY", 8);
const TriggerCommand TriggerCommand::sCREATE_SHARE("CREATE_SHARE", 9);
const TriggerCommand TriggerCommand::sRESET_PASSWORD("RESET_PASSWORD", 10);
const TriggerCommand TriggerCommand::sLDAP_ADD("LDAP_ADD", 11);
const TriggerCommand TriggerCommand::sLDAP_UPDATE("LDAP_UPDATE", 12);
const TriggerCommand TriggerCommand::sLDAP_REMOVE("LDAP_REMOVE", 13);
const TriggerCommand TriggerCommand::sLDAP_GET("LDAP_GET", 14);
const TriggerCommand TriggerCommand::sLDAP_SYNC_GET("LDAP_SYNC_GET", 15);
const TriggerCommand TriggerCommand::sLOG_GET("LOG_GET", 16);

TriggerCommand TriggerCommand::fromName(const std::string& name) {
    // Holds addresses, not copies, but the names behind them exist only once this file's constants
    // are initialised: fromName must not be called from another file's static initialisation.
    static const TriggerCommand* const table[] = {
        &sWAKE,         &sNOOP,           &sKILL,      &sRESET,       &sDELETE,      &sUPDATE,
        &sINIT,         &sPUBLIC_KEY,     &sCREATE_SHARE, &sRESET_PASSWORD, &sLDAP_ADD,
        &sLDAP_UPDATE,  &sLDAP_REMOVE,    &sLDAP_GET,  &sLDAP_SYNC_GET, &sLOG_GET,
    };
    for (const TriggerCommand* command : table) {
        if (command->name == name) return *command;
    }
    // An empty name matches no entry and ends here too, with nothing after the colon.
    throw invalid_argument_exception("No TriggerCommand matches: " + name);
}

std::ostream& operator<<(std::ostream& os, const TriggerCommand& command) {
    return os << command.getName();
}

}  // namespace tov_shared
