// One notification of the service: the command and the parameters one JSON
// line of the notification channel carries. Copied by value from the channel
// to the dispatch. Credentials arrive encrypted for the device's key pair and
// are decoded by the command handlers, not here.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "trigger/TriggerCommand.h"

namespace tov_shared {

class TriggerEvent {
public:
    TriggerEvent() = default;

    // The event of one line; throws invalid_argument_exception as
    // TriggerCommand::fromName does when the line names no known command
    // (text that is not JSON names none). Text after the JSON value is ignored.
    static TriggerEvent fromJSON(const std::string& line);

    TriggerCommand getCommand() const { return command; }
    const std::string& getControlHost() const { return controlHost; }
    int32_t getControlPort() const { return controlPort; }
    const std::string& getDataHost() const { return dataHost; }
    int32_t getDataPort() const { return dataPort; }
    int32_t getControlTimeOut() const { return controlTimeOut; }
    int32_t getDataTimeOut() const { return dataTimeOut; }
    std::string getRedirectURL() const { return redirectURL; }
    std::string getRID() const { return rid; }
    std::string getDID() const { return did; }
    std::string getCID() const { return cid; }
    std::string getResponseURL() const { return responseURL; }
    std::string getUser() const { return user; }
    std::string getPassword() const { return password; }
    std::string getDomain() const { return domain; }
    std::string getMspId() const { return mspId; }
    int32_t getSecurity() const { return security; }
    std::string getCode() const { return code; }
    std::string getDSID() const { return dsid; }
    std::string getLdapHost() const { return ldapHost; }
    std::string getPrincipal() const { return principal; }
    std::string getLdapSecurity() const { return ldapSecurity; }
    std::string getLdapEncoding() const { return ldapEncoding; }
    int32_t getLdapPort() const { return ldapPort; }
    bool getSsl() const { return ssl; }
    bool getLdapSyncContacts() const { return ldapSyncContacts; }

private:
    TriggerCommand command;
    std::string controlHost;
    int32_t controlPort = 0;
    std::string dataHost;
    int32_t dataPort = 0;
    int32_t controlTimeOut = 0;
    int32_t dataTimeOut = 0;
    std::string redirectURL;
    std::string rid;
    std::string did;
    std::string cid;
    std::string responseURL;
    std::string user;
    std::string password;
    std::string domain;
    std::string mspId;
    int32_t security = 0;
    std::string code;
    std::string dsid;
    std::string ldapHost;
    std::string principal;
    std::string ldapSecurity;
    std::string ldapEncoding;
    int32_t ldapPort = -1;  // a parsed line without "ldapPort" has 0
    bool ssl = false;
    bool ldapSyncContacts = false;
};

// One log line; the password is written as "xxxxxx", the redirect URL not at all.
std::ostream& operator<<(std::ostream& os, const TriggerEvent& event);

}  // namespace tov_shared
