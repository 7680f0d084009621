/*
 * Keeps one device's id and error code under a lock and turns device operations into settings
 * changes or launcher calls. Operations that alter the id or the password run inside
 * DataHandler::changeSettings, and those that swap the id register an undo so memory and settings
 * go back together. The lock is held only to copy or assign a value, not while settings, launcher
 * or trigger logic are called. Pairing and waiting for the INIT first give the launcher's trigger
 * logic time to become ready, then fetch it again and fail if there is none.
 */
#include "agent/DeviceAdapter.h"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "agent/Launcher.h"
#include "common/Exceptions.h"
#include "common/User.h"
#include "common/ZLog.h"
#include "common/local_config.h"
#include "config/DataHandler.h"

namespace tov_shared {

namespace {
// Readiness of the trigger logic: at most 16 questions, 100 ms apart.
const int kTriggerQuestions = 16;
const int kTriggerPauseMillis = 100;
// Incremented before use, so the first adapter gets key 1 and 0 stays free to mean "no device".
std::atomic<uint64_t> lastKey{0};
}  // namespace

DeviceAdapter::DeviceAdapter(Launcher* launcher, const std::string& name, User* user,
                             NetworkManager* networkManager, IResourceListener* resourceHandler,
                             const DeviceID& deviceId)
    : name(name),
      launcher(launcher),
      resourceHandler(resourceHandler),
      networkManager(networkManager),
      user(user),
      key(++lastKey),
      deviceId(deviceId) {
    ZLOG_INFO << "Device adapter created";
}

// Returns a copy taken under the lock; a pairing that follows at once does not change what the
// caller holds.
DeviceID DeviceAdapter::getDeviceID() {
    std::lock_guard<std::mutex> lock(valuesMtx);
    return deviceId;
}

std::string DeviceAdapter::getErrorCode() const {
    std::lock_guard<std::mutex> lock(valuesMtx);
    return errorCode;
}

std::map<std::string, std::string> DeviceAdapter::getDeviceRoots() {
    ZLOG_INFO << "Generating linux based device root";
    return {{local_config::ROOT_NAME, "/"}};
}

void DeviceAdapter::storeConfiguration(const std::string& code, const std::string& password,
                                       User* account, const std::string& redirectURL,
                                       const std::string& translationURL, const std::string& pkiURL,
                                       int32_t security, const std::string& msp) {
    // Without an account the device's own user supplies name, password and domain; if that is null
    // too, all three are stored empty.
    User* const owner = account ? account : user;
    DataHandler::changeSettings(
        [&](SettingsChange& change) {
            CfgSettings& settings = change.settings();
            // Asked before addShare, because afterwards a new account could no longer be told from
            // one that was already there, and the undo must remove only a new one.
            const bool known = settings.findAccount(code) != nullptr;
            const std::string stored = settings.addShare(
                code, owner ? owner->getName() : std::string(), owner ? owner->getPassword() : std::string(),
                owner ? owner->getDomain() : std::string(), password, redirectURL, translationURL, pkiURL,
                security, msp);
            // What runs stays what the file holds: no account the file lacks.
            if (!known) change.onUndo([&settings, stored] { settings.removeCode(stored); });
            DeviceID previous;
            {
                std::lock_guard<std::mutex> lock(valuesMtx);
                previous = deviceId;
                deviceId = DeviceID(stored);
            }
            // The undo captures previous by value, since the local is gone once this lambda
            // returns. It takes the lock itself, which is why the block above releases it first.
            change.onUndo([this, previous] {
                std::lock_guard<std::mutex> lock(valuesMtx);
                deviceId = previous;
            });
        },
        account);
}

// The id is logged before clearCode empties it.
void DeviceAdapter::codeFailed() {
    ZLOG_INFO << "Failed code detected: " << getDeviceID();
    clearCode();
    shutdown();  // through the virtual table: the concrete adapter's own
}

void DeviceAdapter::clearCode() {
    DataHandler::changeSettings(
        [this](SettingsChange& change) {
            // Keeps the id beyond its clearing: removeAccount below needs it, and so does the
            // undo.
            DeviceID forgotten;
            {
                std::lock_guard<std::mutex> lock(valuesMtx);
                forgotten = deviceId;
                deviceId = DeviceID();
            }
            change.onUndo([this, forgotten] {
                std::lock_guard<std::mutex> lock(valuesMtx);
                deviceId = forgotten;
            });
            change.removeAccount(forgotten.getID());
        },
        user);
}

void DeviceAdapter::shutdown() { launcher->shutdown(); }

void DeviceAdapter::update() { Launcher::update(false, false); }

void DeviceAdapter::start() {
    ZLOG_INFO << "Starting device wrapper: " << getDeviceID();
    // Must precede the launcher's start: the device settings' forwarders throw
    // invalid_argument_exception while no listener is set, and the started threads may use them.
    launcher->getDeviceSettings()->setProductionListener(this);
    launcher->start(this);
}

// Looks the account up on each call, so a changed password or a removed account counts at once. An
// account with an empty code is refused even when the password is right.
bool DeviceAdapter::passwordMatches(const std::string& password) {
    const std::shared_ptr<CfgShare> account = DataHandler::getSettings()->findAccount(getDeviceID().getID());
    return account && !account->getCode().empty() && account->getPassword() == password;
}

bool DeviceAdapter::authenticate(const std::string& password) {
    const bool result = passwordMatches(password);
    ZLOG_INFO << "Authenticate request: result= " << (result ? 1 : 0);
    return result;
}

bool DeviceAdapter::setPassword(const std::string& oldPassword, const std::string& newPassword) {
    bool result = passwordMatches(oldPassword);
    ZLOG_INFO << "Set password testing current password: result= " << (result ? 1 : 0);
    if (result) {
        // A password that was not saved is not taken: the old one still
        // authenticates, now and after a restart.
        DataHandler::changeSettings(
            [&](SettingsChange& change) {
                // Looked up again because the account may have gone since the old password was
                // checked; result then turns false and nothing is set.
                const std::shared_ptr<CfgShare> account = change.settings().findAccount(getDeviceID().getID());
                result = account != nullptr;
                if (account) change.set(account, &CfgShare::getPassword, &CfgShare::setPassword, newPassword);
            },
            user);
        ZLOG_INFO << "Set password setting new password: result= " << (result ? 1 : 0);
    }
    ZLOG_INFO << "Set password request: result= " << (result ? 1 : 0);
    return result;
}

void DeviceAdapter::setErrorCode(const std::string& code) {
    std::lock_guard<std::mutex> lock(valuesMtx);
    // The first error wins: "A" followed by "B" leaves "A". An empty code cannot clear it either.
    if (errorCode.empty()) errorCode = code;
}

void DeviceAdapter::waitForTrigger() {
    // Without a launcher or logic the loop still runs its full time and returns normally; it is
    // triggerLogic() that then throws.
    TriggerLogic* logic = launcher ? launcher->getTriggerLogic() : nullptr;
    try {
        for (int question = 1;; ++question) {
            // Asked before any pause, so a ready logic costs no delay. The 16th question returns
            // without sleeping, which leaves at most 15 pauses of 100 ms, or 1.5 s.
            if (logic && logic->isReady()) return;
            // Not ready after the last question: the caller goes on anyway.
            if (question == kTriggerQuestions) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(kTriggerPauseMillis));
        }
    } catch (const std::exception&) {
        // An exception from isReady ends up here as well, and its own text is dropped.
        throw std::runtime_error("Trigger not ready");
    }
}

TriggerLogic* DeviceAdapter::triggerLogic() {
    TriggerLogic* logic = launcher ? launcher->getTriggerLogic() : nullptr;
    if (!logic) throw illegal_state_exception("The device has no trigger logic");
    return logic;
}

std::string DeviceAdapter::applyCode(const std::string& code) {
    waitForTrigger();
    return triggerLogic()->setActivationCode(code, user);
}

std::string DeviceAdapter::awaitInit() {
    waitForTrigger();
    return triggerLogic()->awaitInit();
}

}  // namespace tov_shared
