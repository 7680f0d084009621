/*
 * Brings up and takes down the service side of a device. The constructor only builds the parts,
 * with one PersistentTrigger shared by the trigger logic and the trigger manager. start() then
 * settles the endpoints in steps: selected defaults, MSP lookup, URLs stored in the account, and
 * last the environment check against the resulting redirect URL. A failed check marks the device
 * disabled but does not end the start. The trigger logic gets its configuration after all of this,
 * just before it runs.
 */
#include "agent/Launcher.h"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <thread>


#include "agent/DeviceAdapter.h"
#include "agent/DeviceHost.h"
#include "agent/ExitProtocol.h"
#include "agent/ServerLookup.h"
#include "common/Exceptions.h"
#include "common/FileTools.h"
#include "common/HTTPSocket.h"
#include "common/Json.h"
#include "common/JsonNode.h"
#include "common/URL.h"
#include "common/User.h"
#include "common/Utilities.h"
#include "common/ZLog.h"
#include "common/ZavicLibrary.h"
#include "common/config_values.h"
#include "common/local_config.h"
#include "config/DataHandler.h"
#include "control/TriggerManager.h"
#include "crypto/ZCrypto.h"
#include "session/SessionManager.h"

namespace tov_shared {

namespace {

const char* const ENVIRONMENT_PATH = "/zcweb/app/public/ajax/env_info";
const int64_t TRIGGER_RETRY_MILLIS = 60000;

// An override wins in debug mode too; the debug flag decides only when the override is empty.
std::string pick(const std::string& override, const std::string& debugURL,
                 const std::string& productionURL) {
    if (!override.empty()) return override;
    return ZavicLibrary::debug ? debugURL : productionURL;
}

// The tree of a reply body; an unparsable body reads as an empty object.
struct ParsedReply {
    explicit ParsedReply(const std::string& body) : root(Json::parse(body)) {}
    ~ParsedReply() { Json::deleteTree(root); }
    // Each object deletes its tree once, also when reading the reply throws; a copy would delete
    // the same tree twice.
    ParsedReply(const ParsedReply&) = delete;
    ParsedReply& operator=(const ParsedReply&) = delete;
    JsonNode* root;
};

}  // namespace

// The user is kept as a plain pointer that the launcher does not delete, so it has to stay valid
// while start() uses it.
Launcher::Launcher(const std::string& deviceId, User* user, const std::string& mspId,
                   int32_t security, const std::string& connectReason)
    : deviceSettings(std::make_unique<DeviceSettings>(user)),
      deviceId(deviceId),
      user(user),
      mspId(mspId),
      security(security),
      connectReason(connectReason) {
    trigger = std::make_unique<PersistentTrigger>();
    // The trigger logic receives raw pointers to the mailbox and the device settings, so both have
    // to exist by now and have to outlive it.
    triggerLogic = std::make_unique<TriggerLogic>(trigger.get(), deviceSettings.get());
    sessionManager = std::make_unique<SessionManager>(deviceSettings.get());
    searchManager = std::make_unique<SearchManager>();
    ZLOG_INFO << "LAUNCHER: Redirect=" << getRedirectURL();
    ZLOG_INFO << "LAUNCHER: PKI=" << getPKIURL();
    ZLOG_INFO << "LAUNCHER: Translation=" << getTranslateURL();
    ZLOG_INFO << "LAUNCHER: Lookup=" << getLookupURL();
}

// Stops the services while the members are still whole; after an earlier successful shutdown() the
// call does nothing.
Launcher::~Launcher() { shutdown(); }

std::string Launcher::getRedirectURL() {
    return pick(local_config::OVERRIDE_REDIRECT_URL, local_config::DEBUG_REDIRECT_URL,
                local_config::REDIRECT_URL);
}

std::string Launcher::getTranslateURL() {
    return pick(local_config::OVERRIDE_TRANSLATE_URL, local_config::DEBUG_TRANSLATE_URL,
                local_config::TRANSLATE_URL);
}

std::string Launcher::getPKIURL() {
    return pick(local_config::OVERRIDE_PKI_URL, local_config::DEBUG_PKI_URL, local_config::PKI_URL);
}

std::string Launcher::getLookupURL() {
    return pick(local_config::OVERRIDE_LOOKUP_URL, local_config::DEBUG_LOOKUP_URL,
                local_config::LOOKUP_URL);
}

bool Launcher::resolveURLs(User* user, const std::string& mspId, std::string& redirectURL,
                           std::string& translateURL, std::string& pkiURL) {
    // The outputs are filled before the lookup, so the caller has usable URLs whether the result
    // is true or false.
    redirectURL = getRedirectURL();
    translateURL = getTranslateURL();
    pkiURL = getPKIURL();
    // Without an MSP id there is nothing to convert, which counts as success and does not disable
    // the device.
    if (mspId.empty()) return true;
    ZLOG_INFO << "Converting MSP ID to redirect and translation servers, MSP ID=" << mspId;
    try {
        // Rewrites the three URLs only once the lookup has succeeded.
        lookupMSPID(user, getLookupURL(), mspId, redirectURL, translateURL, pkiURL);
    } catch (...) {
        // The device goes on with the selected URLs.
        return false;
    }
    return true;
}

// Keeps the protocol, host and port of the server URL and replaces its path. The port is written
// out even where the server URL relied on a default.
std::string Launcher::environmentURL(const std::string& serverURL) {
    const URL url(serverURL);
    return url.getProtocol() + "://" + url.getHost() + ":" + std::to_string(url.getPort()) +
           ENVIRONMENT_PATH;
}

// A failed request, a status other than 200 or an error while reading the reply ends in a warning,
// not an exception. The caller gets whatever had been read by then, so an empty version means
// unknown.
std::string Launcher::checkServerEnvironment(const std::string& serverURL, std::string& mspIdOut,
                                             bool& antivirusRequired, User* user) {
    std::string version;
    if (serverURL.empty()) return version;
    // Built outside the try block, so an error in the URL itself reaches the caller, unlike a
    // failed request.
    const URL url(environmentURL(serverURL));

    HTTPSocket socket(url, user);
    int32_t status = 0;
    try {
        bool answered = false;
        try {
            answered = socket.get();
        } catch (...) {
            // Saved before the exception moves on, so that the warning below can name the status
            // the server gave, if there was one.
            status = socket.getStatusCode();
            throw;
        }
        status = socket.getStatusCode();
        // Turned into an exception so that a refused request shares the one failure path with a
        // broken connection.
        if (!answered || status != 200) {
            throw io_exception("Environment request answered " + std::to_string(status));
        }
        const std::string body = socket.getContent();
        ZLOG_TRACE << "Server environment check: " << body;

        ParsedReply reply(body);
        if (JsonNode* props = Json::getItem(reply.root, "props")) {
            version = Json::getString(props, "version", "");
        }
        // Without an "msp" object the caller's value stays as it was; an object without an "id"
        // sets it to empty.
        if (JsonNode* msp = Json::getItem(reply.root, "msp")) {
            mspIdOut = Json::getString(msp, "id", "");
        }
        if (JsonNode* caps = Json::getItem(reply.root, "caps")) {
            antivirusRequired = Json::getBool(caps, "ConnectorAVObl", antivirusRequired);
        }
        // The agent never reports an antivirus obligation.
        antivirusRequired = false;
        ZLOG_TRACE << "Server version=" << version << ", msp id=" << mspIdOut
                   << ", AV required=" << (antivirusRequired ? "true" : "false");
    } catch (...) {
        ZLOG_WARNING << "Server environment check failed, returned status=" << status;
    }
    // Reached after success and failure alike, since the handler above does not rethrow. An error
    // on closing must not cost the caller a version that was already read.
    try {
        socket.close(true);
    } catch (...) {
        // Closing a connection that failed half-way has nothing to report.
    }
    return version;
}

void Launcher::start(DeviceAdapter* device) {
    // What the service connection asks of the agent goes through the host,
    // naming this device by its registry key.
    deviceSettings->setHost(&DeviceHost::instance(), device->getKey());
    // The security value is a set of bits: 3 asks for both antivirus and enclave, and 3 & 2 is 2,
    // so the enclave test applies; with 1 it is skipped.
    if ((security & SECURITY_ENCLAVE) != 0 && !ZCrypto::isEnclaveAvailable()) {
        device->setDisabled(true, DISABLED_ENCLAVE_UNAVAILABLE);
    }
    // Comes before the lookup, the environment request and the settings change, so these run on a
    // thread that has already taken on the user.
    if (user) user->impersonate();

    triggerManager =
        std::make_unique<TriggerManager>(sessionManager.get(), trigger.get(), deviceSettings.get());

    ZLOG_INFO << "Tovane client started: debug=" << (ZavicLibrary::debug ? 1 : 0);

    std::string redirectURL, translateURL, pkiURL;
    // On failure the three URLs still hold the selected defaults, and the start goes on with them.
    if (!resolveURLs(user, mspId, redirectURL, translateURL, pkiURL)) {
        device->setDisabled(true, DISABLED_MSP_LOOKUP_FAILED);
    }

    CfgSettings& settings = *DataHandler::getSettings();
    const std::shared_ptr<CfgShare> account =
        settings.findAccount(deviceSettings->getDeviceID().getID());
    if (account) {
        const std::string storedRedirect = account->getRedirectURL();
        const std::string storedTranslate = account->getTranslationURL();
        // The stored redirect and translation URLs count only as a pair, so that the two are not
        // mixed from different sources. With just one stored, the account's PKI URL and security
        // value are passed over as well.
        if (!storedRedirect.empty() && !storedTranslate.empty()) {
            redirectURL = storedRedirect;
            translateURL = storedTranslate;
            const std::string storedPki = account->getPkiURL();
            // The PKI URL is optional within a stored set; without one, the value resolved above
            // stays.
            if (!storedPki.empty()) pkiURL = storedPki;
            security = account->getSecurity();
        }
    }
    ZLOG_INFO << "Resolved URLs for device ID=" << deviceId << ", Redirect URL=" << redirectURL
              << ", Translation URL=" << translateURL << ", PKI URL=" << pkiURL;

    bool antivirusRequired = false;
    std::string learnedMsp;
    checkServerEnvironment(redirectURL, learnedMsp, antivirusRequired, user);
    deviceSettings->setAntivirusRequired(antivirusRequired);

    // An MSP id given to the constructor wins over the one the server names. A learned id is taken
    // over before the configuration below is built, so the trigger logic sees it, and is written
    // to the account if there is one.
    if (mspId.empty() && !learnedMsp.empty()) {
        mspId = learnedMsp;
        DataHandler::changeSettings(
            [&](SettingsChange& change) {
                if (account) change.set(account, &CfgShare::getMsp, &CfgShare::setMsp, learnedMsp);
            },
            user);
    }
    if ((security & SECURITY_ANTIVIRUS) != 0 && antivirusRequired) {
        device->setDisabled(true, DISABLED_ANTIVIRUS_UNMET);
    }

    // The configuration goes in before start() and carries the final URLs, security value and MSP
    // id; the retry interval is 60000 ms, one minute.
    triggerLogic->setConfig(TriggerConfig(redirectURL, translateURL, pkiURL, TRIGGER_RETRY_MILLIS,
                                          DeviceID(deviceId), security, mspId, connectReason));
    triggerLogic->start();
    triggerManager->start();
}

void Launcher::shutdown() {
    // An exception out of one of these steps would leave the flag unset, and the next call would
    // run the whole sequence again.
    std::call_once(shutdownOnce, [this] {
        ZLOG_INFO << "Shut down initiated: " << deviceId;
        ZLOG_INFO << "Shutting down trigger logic: " << deviceId;
        if (triggerLogic) triggerLogic->stop();
        ZLOG_INFO << "Shutting down trigger listener: " << deviceId;
        // Null when start() was not reached, for instance when a launcher is destroyed without
        // having been started.
        if (triggerManager) triggerManager->stop();
        ZLOG_INFO << "Shutting down server: " << deviceId;
        if (sessionManager) sessionManager->close();
        ZLOG_INFO << "Shutting down search manager: " << deviceId;
        if (searchManager) searchManager->close();
        ZLOG_INFO << "Shut down complete: " << deviceId;
    });
}

// Ends the process through requestExit, which does not return. A forced request passes the
// permission check and exits even without the signal file.
void Launcher::update(bool forced, bool delay) {
    if (!forced && !local_config::canUpdate) {
        ZLOG_INFO << "Update request blocked: application running in user mode";
        return;
    }
    if (delay) std::this_thread::sleep_for(std::chrono::seconds(1));
    // The identity is dropped before the signal file is made, and it is not taken on again if the
    // method returns.
    User::revertThreadIdentity();

    bool created = false;
    try {
        created = FileTools::createSignalFile(config_values::UPDATE_SIGNAL_NAME);
    } catch (...) {
        // An exception counts the same as a plain refusal to create the file.
        created = false;
    }
    if (created) {
        ZLOG_INFO << "Update requested - terminating";
        requestExit(0);
    }
    // Reached only when the file could not be made, because the branch above does not come back.
    if (forced) {
        ZLOG_INFO << "Forced update requested - terminating";
        requestExit(0);
    }
    ZLOG_INFO << "Update request failed: unable to create signal file: "
              << config_values::UPDATE_SIGNAL_NAME;
}

}  // namespace tov_shared
