/*
 * Turns one JSON line of the notification channel into an event and prints events for the log.
 * fromJSON needs a known command and nothing else: other members that are missing read as empty, 0
 * or false. The small readers above it settle how each kind of member is taken.
 */
#include "trigger/TriggerEvent.h"

#include <memory>

#include "common/Json.h"

namespace tov_shared {

namespace {

struct TreeDeleter {
    void operator()(JsonNode* node) const { Json::deleteTree(node); }
};

// Strings only from string members: a number sent for a text reads as "".
std::string stringMember(const JsonNode* root, const char* name) {
    const JsonNode* item = Json::getItem(root, name);
    // The kind is checked before getString is asked; only the low byte of type holds it, so the
    // other bits are masked off.
    if (!item || (item->type & 0xFF) != JSON_STRING) return std::string();
    return Json::getString(root, name, "");
}

// Cut to the low 32 bits, as the wire's numbers are 32-bit fields.
int32_t intMember(const JsonNode* root, const char* name) {
    // For example, 4294967295 becomes -1 and 4294967297 becomes 1. A missing member gives 0, which
    // cannot be told from a 0 that was sent.
    return static_cast<int32_t>(static_cast<uint32_t>(Json::getInt(root, name, 0)));
}

}  // namespace

TriggerEvent TriggerEvent::fromJSON(const std::string& line) {
    std::unique_ptr<JsonNode, TreeDeleter> tree(Json::parse(line));
    const JsonNode* root = tree.get();

    TriggerEvent event;
    // Read first, so an unknown command throws before the rest is looked at. A line without a
    // command gives "" here and throws as well.
    event.command = TriggerCommand::fromName(stringMember(root, "command"));
    event.controlHost = stringMember(root, "controlHost");
    event.controlPort = intMember(root, "controlPort");
    event.dataHost = stringMember(root, "dataHost");
    event.dataPort = intMember(root, "dataPort");
    event.controlTimeOut = intMember(root, "controlTimeOut");
    event.dataTimeOut = intMember(root, "dataTimeOut");
    event.redirectURL = stringMember(root, "redirectURL");
    event.responseURL = stringMember(root, "responseURL");
    const std::string host = stringMember(root, "host");
    // host stands in for whichever of the two hosts was left empty, so this must come after both
    // are read. With host "a", dataHost "b" and no controlHost, data goes to "b" and control to
    // "a".
    if (event.dataHost.empty()) event.dataHost = host;
    if (event.controlHost.empty()) event.controlHost = host;
    event.did = stringMember(root, "DID");
    event.rid = stringMember(root, "RID");
    event.cid = stringMember(root, "CID");
    event.dsid = stringMember(root, "DSID");
    event.user = stringMember(root, "user");
    event.password = stringMember(root, "password");
    event.domain = stringMember(root, "domain");
    event.mspId = stringMember(root, "mspId");
    event.code = stringMember(root, "code");
    event.security = intMember(root, "security");
    event.ldapHost = stringMember(root, "ldapHost");
    event.ldapPort = intMember(root, "ldapPort");
    // Like ldapSyncContacts below, false unless the line says otherwise.
    event.ssl = Json::getBool(root, "ssl", false);
    event.principal = stringMember(root, "principal");
    event.ldapSecurity = stringMember(root, "ldapSecurity");
    event.ldapEncoding = stringMember(root, "ldapEncoding");
    event.ldapSyncContacts = Json::getBool(root, "ldapSyncContacts", false);
    return event;
}

// The password mask is printed even when there is no password, while an empty code prints as
// nothing, so the log shows whether a code came. DSID appears under the label SID, and the
// redirect URL is not printed.
std::ostream& operator<<(std::ostream& os, const TriggerEvent& e) {
    auto flag = [](bool value) { return value ? "true" : "false"; };
    // The code may be an activation code in the clear (no key pair yet) or
    // encrypted: masked either way.
    return os << "TriggerEvent command=" << e.getCommand().getName()
              << ", control host=" << e.getControlHost() << ", control port=" << e.getControlPort()
              << ", data host=" << e.getDataHost() << ", data port=" << e.getDataPort()
              << ", control time out=" << e.getControlTimeOut() << " ms"
              << ", data time out=" << e.getDataTimeOut() << " ms"
              << ", response URL=" << e.getResponseURL() << ", DID=" << e.getDID()
              << ", RID=" << e.getRID() << ", CID=" << e.getCID() << ", SID=" << e.getDSID()
              << ", user=" << e.getUser() << ", password=xxxxxx"
              << ", domain=" << e.getDomain() << ", mspId=" << e.getMspId()
              << ", share security=" << e.getSecurity() << ", code=" << (e.getCode().empty() ? "" : "xxxxxx")
              << ", ldap host=" << e.getLdapHost() << ", ldap port=" << e.getLdapPort()
              << ", ldap security=" << e.getLdapSecurity()
              << ", ldap principal=" << e.getPrincipal()
              << ", ldap ldapEncoding=" << e.getLdapEncoding() << ", ldap ssl=" << flag(e.getSsl())
              << ", ldap sync contacts=" << flag(e.getLdapSyncContacts());
}

}  // namespace tov_shared
