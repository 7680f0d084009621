/*
 * Keeps a device connected to its service: a loop thread asks the redirect URL for a provisioning
 * wrapper, opens a persistent channel to the host it names, and starts over after a random pause
 * once that channel is gone. Events enter through notify, which rechecks the account from time to
 * time and passes them to dispatch. The configuration, the provisioning and the waits share
 * waitMtx, while connectionMtx guards the current channel and must be free when a channel is
 * started or shut down, since both can report back through connectionClosed. Once aborted, an
 * object cannot be started again.
 */
#include "trigger/TriggerLogic.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <locale>
#include <memory>
#include <sstream>

#include "common/FileTools.h"
#include "common/HTTPSocket.h"
#include "common/TimeTools.h"
#include "common/URL.h"
#include "common/User.h"
#include "common/ZLog.h"
#include "config/DataHandler.h"
#include "config/StatusCodeCmd.h"
#include "crypto/ZCrypto.h"
#include "device/DeviceSettings.h"
#include "ldap/LDAPManager.h"
#include "shared/lightAPI/SessionParams.h"
#include "trigger/PersistConnection.h"

namespace tov_shared {

// These statics are shared by all TriggerLogic objects of the process, so the interval between
// health script runs holds across devices and not for each one.
std::string TriggerLogic::hostInfo;
std::mutex TriggerLogic::hostMtx;
std::atomic<int64_t> TriggerLogic::lastScriptExecute{TriggerLogic::NOT_A_TIME};

namespace {

// Query parameter names of the redirect request.
const char* const kDeviceID = "DeviceID";
const char* const kDeviceName = "DeviceName";
const char* const kDeviceHealth = "DeviceHealth";
const char* const kDeviceSecurity = "DeviceSecurity";
const char* const kConnectReason = "ConnectReason";
const char* const kDeviceEnabled = "DeviceEnabled";
const char* const kDeviceDisabledReason = "DeviceDisabledReason";
const char* const kVaultreed = "Vaultreed";
const char* const kLDAPEnabled = "LDAPEnabled";
const char* const kDeviceInfo = "DeviceInfo";

const int64_t kHealthScriptInterval = 29999999;  // microseconds: 30 s or more since the last run
// Stands in for a retry interval of zero or less, which waitFor would take as a request to park.
const int32_t kFallbackRetryInterval = 60000;
// The 72nd sNOOP is the first to be logged, then the 144th.
const int64_t kNoopLogEvery = 72;
const char* const kRelaunchReason = "Connect";

// The backward search stops at begin, so a text of blanks gives an empty string and the two
// iterators cannot cross.
std::string trimSpace(const std::string& text) {
    const std::locale locale;
    auto isSpace = [&locale](char c) { return std::isspace(c, locale); };
    auto begin = std::find_if_not(text.begin(), text.end(), isSpace);
    auto end = std::find_if_not(text.rbegin(), std::string::const_reverse_iterator(begin), isSpace).base();
    return std::string(begin, end);
}

}  // namespace

// Counting from construction makes the first account check due one full period later, not at the
// first event.
TriggerLogic::TriggerLogic(PersistentTrigger* trigger, DeviceSettings* settings)
    : trigger(trigger), settings(settings), lastValidation(TimeTools::nowMicros()) {}

// A channel's reader must not outlive its owner: it would report to freed memory.
TriggerLogic::~TriggerLogic() { stop(); }

// A wait in progress is not woken by this; connectToRedirect picks up the new values in its next
// round.
void TriggerLogic::setConfig(const TriggerConfig& config) {
    std::lock_guard<std::mutex> lock(waitMtx);
    configuration = config;
}

// Returns a copy, so the caller can read it without the lock. The mutex is not recursive: do not
// call this while holding waitMtx.
TriggerConfig TriggerLogic::getConfig() {
    std::lock_guard<std::mutex> lock(waitMtx);
    return configuration;
}

ProvisionWrapper TriggerLogic::getProvisioning() {
    std::lock_guard<std::mutex> lock(waitMtx);
    return provisioning;
}

void TriggerLogic::start() {
    if (aborted) return;
    if (!loop.start([this] { startThreaded(); })) ZLOG_WARNING << "TriggerLogic not started: it is stopping";
}

// The pointer is copied under the lock but shutdown is called outside it, because connectionClosed
// takes connectionMtx itself and would deadlock. The copy also keeps the channel alive while
// connectionClosed drops the member's reference.
void TriggerLogic::shutdownConnection() {
    std::shared_ptr<PersistConnection> connection;
    {
        std::lock_guard<std::mutex> lock(connectionMtx);
        connection = currentConnection;
    }
    // Reports back through connectionClosed, which forgets the channel.
    if (connection) connection->shutdown();
}

void TriggerLogic::abort() {
    // The exchange lets one caller through, even when several threads abort at once.
    if (aborted.exchange(true)) return;
    ZLOG_INFO << "Trigger aborting: " << getConfig().getRedirectURL();
    interrupt();
}

// Does not set aborted, so when called on its own it ends the channel and the current wait, and
// the loop carries on.
void TriggerLogic::interrupt() {
    shutdownConnection();
    // Passing through the wait lock orders this wake-up after a waiter's
    // check of the aborted flag, so a wait that is about to begin is not
    // missed (a missed wake-up would leave a parked loop parked for good).
    { std::lock_guard<std::mutex> order(waitMtx); }
    wakeUp.notify_all();
}

void TriggerLogic::stop() {
    // This waits for the loop and the readers to finish, so it must not be called from one of
    // their threads.
    abort();
    // The loop first: once it is joined no new channel can start.
    loop.joinAll();
    shutdownConnection();
    readers.joinAll();
}

// The threads belong to the device host, not to this object, so stop does not wait for responses
// still being sent. Without a host the result is null.
ThreadOwner* TriggerLogic::responseSenders() const {
    IDeviceHost* host = settings->getHost();
    return host ? &host->deviceTasks() : nullptr;
}

size_t TriggerLogic::threadsRunning() const { return loop.running() + readers.running(); }

void TriggerLogic::setHostInfo(const std::string& text) {
    std::lock_guard<std::mutex> lock(hostMtx);
    hostInfo = text;
}

std::string TriggerLogic::getHostInfo() {
    std::lock_guard<std::mutex> lock(hostMtx);
    return hostInfo;
}

bool TriggerLogic::isConnected() {
    std::lock_guard<std::mutex> lock(connectionMtx);
    return currentConnection != nullptr && currentConnection->isConnected();
}

// A report from a channel that was already replaced or forgotten is ignored, so late news of an
// old channel cannot clear its successor.
void TriggerLogic::connectionClosed(PersistConnection* connection) {
    std::lock_guard<std::mutex> lock(connectionMtx);
    if (connection == nullptr || connection != currentConnection.get()) return;
    currentConnection = nullptr;
    StatusCodeCmd::setConnected(false);
}

bool TriggerLogic::isDisabled() {
    IDeviceListener* device = settings->getProductionListener();
    return device != nullptr && device->isDisabled();
}

std::string TriggerLogic::readHealth() {
    const int64_t last = lastScriptExecute.load();
    User* user = settings->getUser();
    IDeviceHost* host = settings->getHost();
    // NOT_A_TIME means that no run is recorded and makes the script due at once. The host is
    // handed the shared time itself; nothing in this method updates it.
    if (host && (last == NOT_A_TIME || TimeTools::nowMicros() - last > kHealthScriptInterval))
        host->runHealthScript(user, lastScriptExecute);
    try {
        const std::string path = FileTools::getAppPath() + "/health.lst";
        ZLOG_INFO << "Checking for device health file: " << path;
        uint64_t size = 0;
        std::unique_ptr<char[]> content;
        {
            // The file is read as the process, not as the account. The inner catch swallows read
            // errors so that impersonate is still reached; otherwise the thread would go on under
            // the wrong identity.
            if (user) user->revertIdentity();
            try {
                content = FileTools::readFile(path, size);
            } catch (...) {
                content.reset();
            }
            if (user) user->impersonate();
        }
        // An unreadable file gives DEFAULT_HEALTH, whereas a readable one holding only blanks
        // gives an empty string.
        if (!content) return DEFAULT_HEALTH;
        const std::string text = trimSpace(std::string(content.get(), size));
        ZLOG_INFO << "Trimmed data read from device health file: \"" << text << "\"";
        return text;
    } catch (const std::exception& e) {
        ZLOG_WARNING << "Health list exception: " << e.what();
    } catch (...) {
        ZLOG_WARNING << "Health list exception";
    }
    return DEFAULT_HEALTH;
}

// Without a device listener the name is empty, the disabled reason 0 and the device counts as
// enabled. connectToRedirect logs these entries with at(), which throws for a missing key, so a
// key removed here must go there too.
std::map<std::string, std::string> TriggerLogic::buildRedirectParams(const std::string& health) {
    const TriggerConfig config = getConfig();
    IDeviceListener* device = settings->getProductionListener();
    const bool disabled = device != nullptr && device->isDisabled();
    std::map<std::string, std::string> params;
    params[kDeviceID] = config.getDeviceID().getID();
    params[kDeviceName] = device ? device->getName() : std::string();
    params[kDeviceHealth] = health;
    params[kDeviceSecurity] = std::to_string(config.getSecurity());
    params[kConnectReason] = config.getConnectReason();
    params[kDeviceEnabled] = disabled ? "false" : "true";
    params[kDeviceDisabledReason] = std::to_string(device ? device->getDisabledReason() : 0);
    params[kVaultreed] = ZCrypto::isEnclaveAvailable() ? "true" : "false";
    params[kLDAPEnabled] = LDAPManager::isEnabled() ? "true" : "false";
    params[kDeviceInfo] = getHostInfo();
    return params;
}

// Gets the host and a key instead of this object, which may be gone by the time the task runs.
void TriggerLogic::executeFailedCode(IDeviceHost* host, uint64_t deviceKey) {
    // The device's own work (settings, retirement) runs as the process.
    User::revertThreadIdentity();
    try {
        host->codeFailed(deviceKey);
    } catch (const std::exception& e) {
        ZLOG_WARNING << "Failed code not reported: " << e.what();
    }
}

// A positive ms waits at most that long; zero or less parks the thread until it is woken. There is
// no predicate, so a wait can also end early, and callers must look at the state again afterwards.
// The message is logged for timed waits only.
void TriggerLogic::waitFor(int64_t ms, const std::string& message) {
    if (aborted) return;
    std::unique_lock<std::mutex> lock(waitMtx);
    if (ms > 0) {
        if (!message.empty()) ZLOG_INFO << message;
        waiting = true;
        // The steady clock keeps the length of the wait independent of changes to the system time.
        if (!aborted) wakeUp.wait_until(lock, std::chrono::steady_clock::now() + std::chrono::milliseconds(ms));
    } else {
        ZLOG_INFO << "Parking disabled share";
        waiting = true;
        if (!aborted) wakeUp.wait(lock);
    }
    waiting = false;
}

void TriggerLogic::startThreaded() {
    User* user = settings->getUser();
    if (user) user->impersonate();
    ZLOG_INFO << "TriggerLogic starting";
    // A missing redirect URL is fatal for the whole process, not just for this device.
    if (getConfig().getRedirectURL().empty()) {
        ZLOG_FATAL << "FATAL: TriggerConfig not set for TriggerLogic";
        if (IDeviceHost* host = settings->getHost()) host->exitProcess(-1);
        return;
    }
    while (!aborted) {
        bool failed = false;
        try {
            connectToRedirect();
        } catch (const std::exception& e) {
            ZLOG_WARNING << "Error connecting to redirect: " << e.what();
            failed = true;
        } catch (...) {
            ZLOG_WARNING << "Error connecting to redirect";
            failed = true;
        }
        if (failed) {
            // One bad phase must not end the device's service connection for
            // good: a new phase follows after the retry interval.
            const int32_t retry = getConfig().getRetryInterval();
            // A configured interval of 5000 is used as it is; 0 or -1 becomes 60000, since the
            // loop would otherwise park here after one error.
            waitFor(retry > 0 ? retry : kFallbackRetryInterval, "");
            continue;
        }
        const bool disabled = isDisabled();
        if (disabled)
            ZLOG_INFO << "Blocking creation of persistent connection due to invalid credentials: "
                      << getConfig().getDeviceID();
        const ProvisionWrapper wrapper = getProvisioning();
        const DeviceID deviceId = getConfig().getDeviceID();
        // Without a host in the wrapper no channel is opened; for an enabled device the watch loop
        // below then ends at once and the pause leads to the next phase.
        if (!aborted && !wrapper.getHost().empty()) {
            shutdownConnection();
            std::shared_ptr<PersistConnection> created;
            if (!isDisabled()) {
                std::lock_guard<std::mutex> lock(connectionMtx);
                // Checked again under the lock: an abort that came first has
                // already passed interrupt(), which would never see this channel.
                if (!aborted) {
                    ZLOG_INFO << "Creating persistent connection to monitor trigger events: " << deviceId;
                    // The second reference, created, keeps the channel alive for the start outside
                    // the lock, when connectionClosed may already have cleared the member.
                    currentConnection = PersistConnection::create(this, wrapper, settings);
                    created = currentConnection;
                }
            }
            // Outside the lock: a refused start reports back through connectionClosed.
            if (created) created->start(readers);
        }
        // Looks once a second whether the channel is gone. A disabled device stays in this loop
        // even without a channel, so the redirect is not asked again until it is enabled.
        for (;;) {
            if (aborted) break;
            const bool enabled = !isDisabled();
            {
                std::lock_guard<std::mutex> lock(connectionMtx);
                if (currentConnection == nullptr && enabled) break;
            }
            waitFor(1000, "");
        }
        // The pause is at least 10000 ms: a random value of 0 gives exactly that, and 1073741823
        // gives about half of 50001 more, 35000 ms.
        const int64_t d = static_cast<int64_t>(std::rand() / 2147483647.0 * 50001 + 10000);
        waitFor(d, "TriggerLogic pause and restart for " + std::to_string(d) + " ms");
    }
    shutdownConnection();
    ZLOG_INFO << "TriggerLogic ending";
}

// Returns when aborted, when a wrapper with a host was stored, or after status 403; otherwise it
// waits and asks again with health and configuration read afresh. Building the URL and socket lies
// outside the inner try, so an exception there goes to startThreaded, which retries.
void TriggerLogic::connectToRedirect() {
    // Set before the first request, so it does not tell that the server has answered.
    ready = true;
    if (aborted) return;
    for (;;) {
        const std::string health = readHealth();
        const TriggerConfig config = getConfig();
        std::unique_ptr<HTTPSocket> client(new HTTPSocket(URL(config.getRedirectURL()), settings->getUser()));
        bool park = false;
        const bool haveId = config.getDeviceID().isValid();
        // Without a valid device ID nothing is sent; the round just waits and looks at the
        // configuration again.
        if (haveId) {
            try {
                ZLOG_INFO << "Connecting to redirect: " << config.getRedirectURL();
                const std::map<std::string, std::string> params = buildRedirectParams(health);
                ZLOG_INFO << "Validating share and retrieving provisioner wrapper"
                          << "\n    DeviceID: " << params.at(kDeviceID)
                          << "\n    DeviceName: " << params.at(kDeviceName)
                          << "\n    DeviceEnabled: " << params.at(kDeviceEnabled)
                          << "\n    DeviceDisabledReason: " << params.at(kDeviceDisabledReason)
                          << "\n    DeviceHealth: " << params.at(kDeviceHealth)
                          << "\n    DeviceSecurity: " << params.at(kDeviceSecurity)
                          << "\n    Vaultreed: " << params.at(kVaultreed)
                          << "\n    LDAP Enabled: " << params.at(kLDAPEnabled)
                          << "\n    Connect Reason: " << params.at(kConnectReason)
                          << "\n    DeviceInfo: " << params.at(kDeviceInfo);
                client->get(params);
                {
                    // Reached only when the request did not throw, so a failed attempt sends the
                    // same connect reason again. The reset must go to the shared configuration,
                    // because config is a copy.
                    std::lock_guard<std::mutex> lock(waitMtx);
                    configuration.resetConnectReason();
                }
                const HTTPSocket::HeaderMap headers = client->getHeaders();
                const auto version = headers.find(VERSION_HEADER);
                const ProvisionWrapper wrapper = ProvisionWrapper::fromJSON(client->getContent());
                {
                    std::lock_guard<std::mutex> lock(waitMtx);
                    provisioning = wrapper;
                }
                // Only a value of a single character is taken: "2" sets the version to '2', while
                // "10" is ignored.
                if (version != headers.end() && version->second.size() == 1)
                    settings->setServerVersion(version->second.front());
                ZLOG_INFO << "Redirect reported: wrapper=" << wrapper;
                // A reply without a host is no error; it leads to the wait below and another
                // request.
                if (!wrapper.getHost().empty()) return;
            } catch (const std::exception& e) {
                // The status decides what follows: 403 has the host told of the failed code and
                // ends this call, 401 parks the thread, and anything else is retried after the
                // interval.
                const int32_t status = client->getStatusCode();
                if (status == 403) {
                    ZLOG_WARNING << "Error using device code: " << e.what();
                    // The device retires, which stops this logic: not on its threads.
                    if (IDeviceHost* host = settings->getHost()) {
                        const uint64_t key = settings->getDeviceKey();
                        if (!host->deviceTasks().start([host, key] { executeFailedCode(host, key); }))
                            ZLOG_WARNING << "Failed code not reported: the device host is stopping";
                    }
                    return;
                }
                ZLOG_WARNING << "Error reading redirect: " << e.what() << ", status=" << status;
                park = (status == 401);
            }
        }
        const std::string prefix = haveId ? "Waiting before attempting to contact the redirect server for "
                                          : "Waiting for activation code for ";
        // Zero makes waitFor park, and it then logs its own line instead of the prefix. The
        // disabled state is asked here because it may have changed during the request.
        const int64_t w = (park || isDisabled()) ? 0 : config.getRetryInterval();
        waitFor(w, prefix + std::to_string(w) + " ms");
        client.reset();
        if (aborted) return;
    }
}

void TriggerLogic::executeFailedValidation(IDeviceHost* host, uint64_t deviceKey) {
    // The device's own work (settings, launching) runs as the process.
    User::revertThreadIdentity();
    try {
        host->relaunchDevice(deviceKey, kRelaunchReason);
    } catch (const std::exception& e) {
        ZLOG_WARNING << "Relaunch after failed validation failed: " << e.what();
    } catch (...) {
        ZLOG_WARNING << "Relaunch after failed validation failed";
    }
}

// Tells notify whether the event may be handled. A failure also asks the host to relaunch the
// device, on a host thread because the relaunch may end this object.
bool TriggerLogic::periodicValidation() {
    const int64_t minutes = DataHandler::getSettings()->getValidate();
    const int64_t now = TimeTools::nowMicros();
    // Whole seconds are compared: with a period of 5 minutes, 299.9 s count as 299 and no check is
    // made, at 300 s it is due. A period of 0 checks at every event.
    if ((now - lastValidation) / 1000000 < minutes * 60) return true;
    ZLOG_INFO << "Periodic security validation check activated";
    User* account = settings->getUser();
    const std::string fullName = account ? account->getFullName() : std::string();
    DeviceID deviceId;
    bool passed = false;
    try {
        deviceId = settings->getDeviceID();
        if (account) {
            // A new User is built from the account's name, password and domain, so the answer does
            // not rest on the existing object. A missing account or an exception leaves passed
            // false.
            const User check(account->getName(), account->getPassword(), account->getDomain(), false);
            passed = check.isAuthenticated();
        }
    } catch (...) {
        passed = false;
    }
    if (passed) {
        ZLOG_INFO << "Periodic security validation check succeeded for user: " << fullName << ", " << deviceId;
        // Moved forward on success only, so after a failure the next event is checked again
        // instead of slipping through until the period has run out.
        lastValidation = now;
        return true;
    }
    ZLOG_WARNING << "Periodic security validation check FAILED for user: " << fullName << ", " << deviceId;
    if (IDeviceHost* host = settings->getHost()) {
        const uint64_t key = settings->getDeviceKey();
        if (!host->deviceTasks().start([host, key] { executeFailedValidation(host, key); }))
            ZLOG_WARNING << "No relaunch after failed validation: the device host is stopping";
    }
    return false;
}

// Events for a disabled device, or arriving when the account check fails, are dropped without a
// response.
void TriggerLogic::notify(TriggerEvent event, std::string) {
    if (isDisabled()) return;
    if (!periodicValidation()) return;
    IDeviceListener* device = settings->getProductionListener();
    const SessionParams params(event.getControlHost(), event.getControlPort(), event.getDataHost(),
                               event.getDataPort(), getConfig().getDeviceID(),
                               device ? device->getName() : std::string(), event.getControlTimeOut(),
                               event.getDataTimeOut());
    if (event.getCommand() == TriggerCommand::sNOOP) {
        const int64_t count = ++noopCount;
        if (count % kNoopLogEvery == 0)
            ZLOG_INFO << "Total NOOP count=" << count << ", " << event << ", " << params.getDeviceID();
    } else {
        ZLOG_INFO << event << ", " << params.getDeviceID();
    }
    try {
        dispatch(event, params);
    } catch (const std::exception& e) {
        // One failed command must not end the channel.
        ZLOG_WARNING << "Error handling trigger event " << event.getCommand() << ": " << e.what();
    }
}

// Handlers run on the thread that called notify, so a slow one holds that thread up. A command
// without a branch here is passed over silently.
void TriggerLogic::dispatch(const TriggerEvent& event, const SessionParams& params) {
    const TriggerCommand command = event.getCommand();
    if (command == TriggerCommand::sWAKE) {
        trigger->release(params);
    } else if (command == TriggerCommand::sNOOP || command == TriggerCommand::sLOG_GET) {
        // Nothing to do; no response is sent.
    } else if (command == TriggerCommand::sKILL || command == TriggerCommand::sRESET) {
        settings->startBackgroundClose();
    } else if (command == TriggerCommand::sDELETE) {
        // The code is cleared before the close is started, so the close already finds it gone.
        settings->clearCode();
        settings->startBackgroundClose();
    } else if (command == TriggerCommand::sUPDATE) {
        settings->requestUpdate();
        // The update request works as the process; this thread goes on as the account.
        User* account = settings->getUser();
        if (account) account->impersonate();
    } else if (command == TriggerCommand::sINIT) {
        {
            // The new URL is kept apart from configuration, so this alone does not redirect the
            // loop. It is stored before initReceived is set, so that the flag does not announce a
            // URL that is not there yet.
            std::lock_guard<std::mutex> lock(waitMtx);
            initRedirectURL = event.getRedirectURL();
        }
        initReceived = true;
    } else if (command == TriggerCommand::sPUBLIC_KEY) {
        createPublicKey(event);
    } else if (command == TriggerCommand::sCREATE_SHARE) {
        createShare(event);
    } else if (command == TriggerCommand::sRESET_PASSWORD) {
        resetPassword(event);
    } else if (command == TriggerCommand::sLDAP_ADD) {
        ldapAdd(event);
    } else if (command == TriggerCommand::sLDAP_UPDATE) {
        ldapUpdate(event);
    } else if (command == TriggerCommand::sLDAP_REMOVE) {
        ldapRemove(event);
    } else if (command == TriggerCommand::sLDAP_GET) {
        ldapGet(event, false);
    } else if (command == TriggerCommand::sLDAP_SYNC_GET) {
        ldapGet(event, true);
    }
}

}  // namespace tov_shared
