// The service's directory commands: LDAP_ADD, LDAP_UPDATE and LDAP_REMOVE
// change the manager's master list and answer with a status parameter;
// LDAP_GET and LDAP_SYNC_GET deliver a server's results JSON (or a status
// text) gzip-compressed. LDAP_SYNC_GET drives the contact synchronisation
// through the server's sync latch: a request with ldapSyncContacts latches
// the server and starts a scan, a request without collects the results once
// that scan stored them. Credentials arrive encrypted for the device and
// never reach a log line.
#include <exception>
#include <memory>
#include <string>

#include <boost/algorithm/string/predicate.hpp>

#include "common/User.h"
#include "common/ZLog.h"
#include "config/DataHandler.h"
#include "device/DeviceSettings.h"
#include "ldap/LDAPManager.h"
#include "ldap/LDAPServer.h"
#include "trigger/DIDKeyPairMap.h"
#include "trigger/RemoteResponse.h"
#include "trigger/TriggerLogic.h"

namespace tov_shared {

namespace {

const char* const kLdapLog = "vessolin.core.ldap";
const char* const kStatus = "status";
const char* const kDID = "DID";
const char* const kRID = "RID";
const char* const kSID = "SID";
const char* const kGzip = "gzip";
// A body of 32767 bytes is still logged in full; from 32768 on the log gets a short note instead,
// while the response carries the whole body either way.
const size_t kLoggableResults = 32767;

// The level is appended to ::tov_shared::, so pass the bare name, as in LDAP_LOG(LOG_INFO).
#define LDAP_LOG(level) ZLOG_TARGET(::tov_shared::level, kLdapLog)

std::string statusText(bool ok, int32_t code = 0) {
    // With ok true the code is dropped; statusText(false, 5) gives { "result":false, "code":5 }.
    // Nothing but a number is inserted, so the text needs no JSON escaping.
    return ok ? "{ \"result\":true }" : "{ \"result\":false, \"code\":" + std::to_string(code) + " }";
}

// The status goes out as given, so the caller picks its form: answerListChange passes the JSON of
// statusText, ldapGet a bare number with any such JSON in the body instead.
RemoteResponseParameters responseParams(const TriggerEvent& event, const std::string& status) {
    return {{kStatus, status}, {kDID, event.getDID()}, {kRID, event.getRID()}, {kSID, event.getDSID()}};
}

// The decrypted bind credentials of an add or update.
struct Credentials {
    std::string principal;
    std::string password;
};

// Both fields are decoded under the event's DID, so they must have been encrypted for that device.
// ldapAdd and ldapUpdate call this as their first step, before the list is touched, so an
// exception here leaves no half-made change.
Credentials credentialsOf(const TriggerEvent& event) {
    return {DIDKeyPairMap::decode(event.getDID(), event.getPrincipal()),
            DIDKeyPairMap::decode(event.getDID(), event.getPassword())};
}

// Changes the master list as one settings change (change: true when it
// did, with its undo steps; false leaves the file alone) and answers with
// the status. A change whose save fails is taken back. Every failure ends
// in the LDAP log with the command's words, and then nothing is answered.
template <typename Change>
void answerListChange(ThreadOwner* senders, User* account, const TriggerEvent& event, int32_t refusedCode, const char* failure,
                      const char* unspecified, Change change) {
    // The response is sent after changeSettings has returned, so an exception leaving it skips the
    // response and success is not reported for a change that did not complete.
    try {
        bool changed = false;
        DataHandler::changeSettings(
            [&](SettingsChange& steps) {
                // The result serves twice: here it decides whether the settings change is
                // cancelled, and after changeSettings it selects the status to send.
                changed = change(steps);
                if (!changed) steps.cancel();
            },
            account);
        const std::string status = changed ? statusText(true) : statusText(false, refusedCode);
        sendRemoteResponse(senders, account, event.getResponseURL(),
                           responseParams(event, status), true);
    } catch (const std::exception& e) {
        LDAP_LOG(LOG_WARNING) << failure << e.what();
    } catch (...) {
        LDAP_LOG(LOG_WARNING) << unspecified;
    }
}

}  // namespace

// Builds a complete server from the event and offers it to the manager; a refusal is answered with
// LDAP_SERVER_ADD_FAILED.
void TriggerLogic::ldapAdd(const TriggerEvent& event) {
    answerListChange(responseSenders(), settings->getUser(), event, LDAP_SERVER_ADD_FAILED, "Error adding LDAP server: ",
                     "Unspecified error adding LDAP server", [&event](SettingsChange& steps) {
                         const Credentials c = credentialsOf(event);
                         auto server = std::make_shared<LDAPServer>(
                             DeviceID(event.getDID()), event.getDSID(), event.getLdapHost(), event.getLdapPort(),
                             event.getSsl(), event.getLdapSecurity(), c.principal, c.password);
                         LDAPManager* manager = LDAPManager::getInstance();
                         // A listed server of the same SID takes the new owner only.
                         const std::shared_ptr<LDAPServer> listed = manager->findServer(event.getDSID());
                         if (!manager->addServer(server, true)) return false;
                         if (listed) {
                             steps.onUndo([listed, owner = listed->getDeviceID()] { listed->setDeviceID(owner); });
                         } else {
                             // No server with this SID was listed before, so taking the add back
                             // means removing this very object. The undo step can run after the
                             // locals here are gone, hence the captures by value.
                             steps.onUndo([manager, server] { manager->removeServer(server); });
                         }
                         return true;
                     });
}

// Rewrites the listed server in place, so whoever shares the pointer sees the new values. An
// unknown SID is answered with LDAP_SERVER_NOT_FOUND and creates no server.
void TriggerLogic::ldapUpdate(const TriggerEvent& event) {
    answerListChange(responseSenders(), settings->getUser(), event, LDAP_SERVER_NOT_FOUND, "Error updating LDAP server: ",
                     "Unspecified error updating LDAP server", [&event](SettingsChange& steps) {
                         const Credentials c = credentialsOf(event);
                         std::shared_ptr<LDAPServer> server =
                             LDAPManager::getInstance()->findServer(event.getDSID());
                         if (!server) return false;
                         // The captures copy the present values at the moment this lambda is
                         // built, so the step has to be registered before the update below. Built
                         // afterwards, it would hold the new values and restore nothing.
                         steps.onUndo([server, device = server->getDeviceID(), sid = server->getSID(),
                                       host = server->getHost(), port = server->getPort(), ssl = server->isSSL(),
                                       security = server->getSecurity(), principal = server->getPrincipal(),
                                       password = server->getPassword()] {
                             server->update(device, sid, host, port, ssl, security, principal, password);
                         });
                         server->update(DeviceID(event.getDID()), event.getDSID(), event.getLdapHost(),
                                        event.getLdapPort(), event.getSsl(), event.getLdapSecurity(), c.principal,
                                        c.password);
                         return true;
                     });
}

void TriggerLogic::ldapRemove(const TriggerEvent& event) {
    answerListChange(responseSenders(), settings->getUser(), event, LDAP_SERVER_NOT_FOUND, "Error removing LDAP server: ",
                     "Unspecified error removing LDAP server", [&event](SettingsChange& steps) {
                         LDAPManager* manager = LDAPManager::getInstance();
                         std::shared_ptr<LDAPServer> server = manager->findServer(event.getDSID());
                         // An unknown SID and a removal the manager declines end alike, in
                         // LDAP_SERVER_NOT_FOUND.
                         if (!server || !manager->removeServer(server)) return false;
                         // The captured pointer keeps the server alive after its removal from the
                         // list, so the undo puts back the same object and not a copy. Its removed
                         // flag is cleared before it is listed again.
                         steps.onUndo([manager, server] {
                             server->setRemoved(false);
                             manager->addServer(server, false);
                         });
                         return true;
                     });
}

// The variable answer steers the whole method: while it is empty the server's results are to be
// delivered, and once a step fills it, that text becomes the body and the later sync steps are
// passed over. A plain LDAP_GET skips the latch handling.
void TriggerLogic::ldapGet(const TriggerEvent& event, bool sync) {
    try {
        const std::string kind = std::string("LDAP ") + (sync ? "SYNC " : "") + "GET ";
        const bool syncContacts = event.getLdapSyncContacts();
        std::string answer;
        std::shared_ptr<LDAPServer> server = LDAPManager::getInstance()->findServer(event.getDSID());
        if (server) {
            const int32_t status = server->getStatus();
            if (status != LDAP_QUERY_SUCCESS) answer = statusText(false, status);
            LDAP_LOG(LOG_INFO) << kind << "requested: ldapSyncContacts=" << (syncContacts ? "true" : "false")
                               << ", current server sync latch=" << server->getSyncStatus();
        } else {
            LDAP_LOG(LOG_WARNING) << "LDAP_GET SID=" << event.getDSID() << " not found";
            answer = statusText(false, LDAP_SERVER_NOT_FOUND);
        }

        // The server cannot be null in this block, because a missing one has already filled
        // answer.
        if (sync && answer.empty()) {
            if (syncContacts) {
                if (server->getSyncStatus() == LDAP_SYNC_LATCHED) {
                    LDAP_LOG(LOG_INFO) << "LDAP_SYNC_GET " << *server << " sync requested while sync already active ";
                    answer = statusText(false, LDAP_SYNC_ALREADY_ACTIVE);
                } else {
                    // Latched before requestScan is called below, so a scan that begins at once
                    // already finds the latch set.
                    server->setSyncStatus(LDAP_SYNC_LATCHED);
                }
            }
            // A latching request does not carry results: whether the scan started or is pending,
            // the body has "result":false and the matching code.
            if (answer.empty() && syncContacts) {
                answer = statusText(false, LDAPManager::getInstance()->requestScan(server) ? LDAP_SYNC_SCAN_STARTED
                                                                                          : LDAP_SYNC_SCAN_PENDING);
            }
            // Reached with an empty answer only when ldapSyncContacts is false. Taking the results
            // moves LDAP_SYNC_SET to LDAP_SYNC_IDLE, so a second collecting request gets
            // LDAP_SYNC_NOT_READY until the latch is set again.
            if (answer.empty()) {
                if (server->getSyncStatus() == LDAP_SYNC_SET)
                    server->setSyncStatus(LDAP_SYNC_IDLE);
                else
                    answer = statusText(false, LDAP_SYNC_NOT_READY);
            }
        }

        const std::string encoding = event.getLdapEncoding();
        // Case is ignored, so "GZIP" passes. Any other value, an empty one included, ends here
        // without a response.
        if (!boost::iequals(encoding, kGzip)) {
            LDAP_LOG(LOG_INFO) << "LDAP_GET requested unsupported encoding format: " << encoding;
            return;
        }
        // This is the status of the directory query, not the code in answer: a request that has
        // just latched a server can send LDAP_QUERY_SUCCESS here and LDAP_SYNC_SCAN_STARTED in the
        // body.
        const std::string status = std::to_string(server ? server->getStatus() : LDAP_SERVER_NOT_FOUND);
        // An empty answer implies that the server was found, so the call through the pointer is
        // valid.
        const std::string body = answer.empty() ? server->getResultsJson() : answer;
        if (!answer.empty())
            LDAP_LOG(LOG_INFO) << kind << "response: " << answer;
        else if (body.size() > kLoggableResults)
            LDAP_LOG(LOG_INFO) << kind << "response: JSON data too large for logs";
        else
            LDAP_LOG(LOG_INFO) << kind << "response: " << body;
        sendRemoteResponseGZip(responseSenders(), settings->getUser(), event.getResponseURL(),
                               responseParams(event, status), body);
    } catch (const std::exception& e) {
        LDAP_LOG(LOG_WARNING) << "LDAP_GET error reporting LDAP server data: " << e.what();
    } catch (...) {
        LDAP_LOG(LOG_WARNING) << "LDAP_GET error reporting LDAP server data";
    }
}

}  // namespace tov_shared
