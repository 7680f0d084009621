// Pairing of a device that has no device id yet: the activation code is
// exchanged for the device's credentials, the account is stored, the waiting
// redirect loop gets the new device id, and the caller waits for the
// service's INIT, which names the redirect URL it returns.
#include <chrono>
#include <thread>

#include "device/DeviceSettings.h"
#include "common/Exceptions.h"
#include "common/ZLog.h"
#include "network/NetworkManager.h"
#include "shared/resource/IResourceListener.h"
#include "trigger/TranslateKey.h"
#include "trigger/TriggerLogic.h"

namespace tov_shared {

namespace {

const char* const kShuttingDownText = "Client shutting down. Aborting attempt to set activation code.";
const char* const kMspLookupText = "Failure in lookup msp conversion.";
const char* const kNoDeviceText = "No device is set for the activation code.";

// Disabled reason of a device whose MSP id could not be converted.
const uint32_t kDisabledMspLookup = 4;

void sleepOneSecond() { std::this_thread::sleep_for(std::chrono::seconds(1)); }

// The device's resource handler, or null when the device has none (a device
// double of the tests).
IResourceListener* resourcesOf(IDeviceListener* device) {
    return device ? device->getFileResourceHandler() : nullptr;
}

}  // namespace

std::string TriggerLogic::setActivationCode(const std::string& code, User* user) {
    IDeviceListener* device = settings->getProductionListener();
    auto refuse = [device](const char* statusCode, const char* text) {
        if (device) device->setErrorCode(statusCode);
        throw invalid_argument_exception(text);
    };

    if (aborted) refuse(PairingStatus::SHUTTING_DOWN, kShuttingDownText);
    const TriggerConfig config = getConfig();
    if (config.getDeviceID().isValid())
        refuse(PairingStatus::ALREADY_PAIRED, TranslateKey::ALREADY_PAIRED_TEXT);
    if (!device) throw invalid_argument_exception(kNoDeviceText);
    if (device->getDisabledReason() == kDisabledMspLookup)
        refuse(PairingStatus::MSP_LOOKUP_FAILED, kMspLookupText);

    const std::string name = device->getDeviceName(user);
    TranslateKey translation(config, code, settings, name);
    const CodeExchange exchange = translation.translateGuarded();
    ZLOG_INFO << "CodeExchange returned: " << exchange;

    // The device's flags as its resource handler holds them; a device
    // without one pairs with the configured flags.
    IResourceListener* const resources = resourcesOf(device);
    const int32_t security = resources ? resources->getSecurity() : config.getSecurity();
    settings->storeConfiguration(exchange.getCode(), exchange.getPassword(), user,
                                 config.getRedirectURL(), config.getTranslateURL(),
                                 config.getPKIURL(), security, config.getMspId());
    // The network credentials start again from the stored account.
    if (NetworkManager* network = device->getNetworkManager()) network->updateDevice();

    const TriggerConfig current = getConfig();
    const TriggerConfig paired(current.getRedirectURL(), current.getTranslateURL(),
                               current.getPKIURL(), current.getRetryInterval(),
                               DeviceID(exchange.getCode()), current.getSecurity(),
                               current.getMspId(), current.getConnectReason());
    ZLOG_INFO << "Initializing and waiting for new activation code";
    // The configuration is replaced while the loop blocks in its wait; a
    // loop without a device id is in its retry wait or about to enter it.
    while (!waiting && !aborted) sleepOneSecond();
    setConfig(paired);
    return awaitInit();
}

std::atomic<int> TriggerLogic::initWaitSeconds{TriggerLogic::DEFAULT_INIT_WAIT_SECONDS};

void TriggerLogic::setInitWaitSeconds(int seconds) { initWaitSeconds = seconds; }

std::string TriggerLogic::awaitInit() {
    // Passing through the wait lock orders the wake-up after a waiter's
    // entry into its wait, as interrupt() does.
    { std::lock_guard<std::mutex> order(waitMtx); }
    wakeUp.notify_all();
    ZLOG_INFO << "Awaiting server INIT response for new activation code";

    auto initURL = [this] {
        std::lock_guard<std::mutex> lock(waitMtx);
        return initRedirectURL;
    };
    // The service knows the device now: its network servers are worth a
    // fresh look.
    auto refreshServers = [this] {
        try {
            if (IResourceListener* resources = resourcesOf(settings->getProductionListener()))
                resources->refreshServers();
        } catch (const std::exception& e) {
            ZLOG_WARNING << "Server refresh after INIT failed: " << e.what();
        }
    };
    const int waitSeconds = initWaitSeconds.load();
    for (int i = 0; i < waitSeconds && !aborted; ++i) {
        if (initReceived) break;
        sleepOneSecond();
    }
    // INIT may have come during the last sleep, or before an abort.
    if (initReceived) {
        refreshServers();
    } else {
        IDeviceListener* device = settings->getProductionListener();
        if (device) device->setErrorCode(PairingStatus::NO_INIT);
    }
    return initURL();
}

}  // namespace tov_shared
