// The notifications that carry credentials encrypted for this device's key
// pair: PUBLIC_KEY hands out the key, CREATE_SHARE pairs a new device for a
// local account, RESET_PASSWORD changes the stored password of a device's
// owner. Each answers the service with a remote response; decrypted values
// never reach a log line.
#include <exception>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "common/User.h"
#include "common/ZLog.h"
#include "device/DeviceSettings.h"
#include "device/IDeviceHost.h"
#include "trigger/RemoteResponse.h"
#include "trigger/DIDKeyPairMap.h"
#include "trigger/TriggerLogic.h"

namespace tov_shared {

namespace {

// Parameter names of the remote responses.
const char* const kKey = "key";
const char* const kStatus = "status";
const char* const kCode = "code";
const char* const kDID = "DID";
const char* const kRID = "RID";
const char* const kCID = "CID";

const char* const kConnectReason = "Connect";

// Everything a password reset needs once it has left the reader thread: the
// device it relaunches may be the one whose trigger logic and settings that
// thread runs in, so nothing of them is reachable from here.
struct PasswordReset {
    IDeviceHost* host = nullptr;  // lives as long as the process
    std::string password;
    std::string domain;
    std::string responseURL;
    std::string did;
    std::string rid;
    std::string cid;
    // The account the response is sent as.
    bool haveAccount = false;
    std::string accountName;
    std::string accountPassword;
    std::string accountDomain;
};

void runPasswordReset(const PasswordReset& reset) {
    try {
        // A thread inherits its creator's file-system identity; the settings
        // write and the relaunch are the agent's own work.
        User::revertThreadIdentity();
        std::string json;
        reset.host->resetOwnerPassword(reset.cid, reset.password, reset.domain, json);
        std::shared_ptr<User> account;
        if (reset.haveAccount)
            account = std::make_shared<User>(reset.accountName, reset.accountPassword,
                                             reset.accountDomain, false);
        sendRemoteResponse(&reset.host->deviceTasks(), account, reset.responseURL,
                           {{kStatus, json}, {kDID, reset.did}, {kRID, reset.rid}}, true);
    } catch (const std::exception& e) {
        ZLOG_WARNING << "Error resetting remote password: " << e.what();
    } catch (...) {
        ZLOG_WARNING << "Unspecified error resetting remote password";
    }
}

}  // namespace

void TriggerLogic::createPublicKey(const TriggerEvent& event) {
    try {
        const std::string key = DIDKeyPairMap::publicKey(event.getDID());
        sendRemoteResponse(responseSenders(), settings->getUser(), event.getResponseURL(),
                           {{kKey, key}, {kDID, event.getDID()}, {kRID, event.getRID()}}, true);
    } catch (const std::exception& e) {
        ZLOG_WARNING << "Error creating remote public key: " << e.what();
    } catch (...) {
        ZLOG_WARNING << "Unspecified error creating public key";
    }
}

void TriggerLogic::createShare(const TriggerEvent& event) {
    try {
        const std::string did = event.getDID();
        const std::string user = DIDKeyPairMap::decode(did, event.getUser());
        const std::string password = DIDKeyPairMap::decode(did, event.getPassword());
        const std::string domain = DIDKeyPairMap::decode(did, event.getDomain());
        const std::string code = DIDKeyPairMap::decode(did, event.getCode());
        IDeviceHost* host = settings->getHost();
        if (!host) throw std::runtime_error("No device host");
        std::string json;
        const std::string created = host->addDevice(user, password, domain, event.getMspId(), code,
                                                    event.getSecurity(), kConnectReason, json);
        sendRemoteResponse(responseSenders(), settings->getUser(), event.getResponseURL(),
                           {{kStatus, json}, {kCode, code}, {kDID, did}, {kRID, event.getRID()}, {kCID, created}},
                           true);
    } catch (const std::exception& e) {
        ZLOG_WARNING << "Error creating remote share: " << e.what();
    } catch (...) {
        ZLOG_WARNING << "Unspecified error creating remote share";
    }
}

void TriggerLogic::resetPassword(const TriggerEvent& event) {
    try {
        PasswordReset reset;
        reset.host = settings->getHost();
        if (!reset.host) throw std::runtime_error("No device host");
        reset.did = event.getDID();
        reset.password = DIDKeyPairMap::decode(reset.did, event.getPassword());
        reset.domain = DIDKeyPairMap::decode(reset.did, event.getDomain());
        reset.responseURL = event.getResponseURL();
        reset.rid = event.getRID();
        reset.cid = event.getCID();
        if (User* account = settings->getUser()) {
            reset.haveAccount = true;
            reset.accountName = account->getName();
            reset.accountPassword = account->getPassword();
            reset.accountDomain = account->getDomain();
        }
        // The reset relaunches the device it names, possibly this one, which
        // stops this thread's channel: it runs on the host's device tasks.
        IDeviceHost* host = reset.host;
        if (!host->deviceTasks().start([reset = std::move(reset)] { runPasswordReset(reset); }))
            ZLOG_WARNING << "Remote password reset refused: the device host is stopping";
    } catch (const std::exception& e) {
        ZLOG_WARNING << "Error resetting remote password: " << e.what();
    } catch (...) {
        ZLOG_WARNING << "Unspecified error resetting remote password";
    }
}

}  // namespace tov_shared
