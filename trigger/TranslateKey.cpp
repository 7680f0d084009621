/*
 * Trades an activation code for the device's identity with one GET and sorts what goes wrong into
 * a status code and an exception text. translateGuarded puts a check before and after translate,
 * which does the request; both tell the device through report before they throw.
 */
#include "trigger/TranslateKey.h"

#include <memory>

#include "device/DeviceSettings.h"
#include "common/Exceptions.h"
#include "common/HTTPSocket.h"
#include "common/URL.h"
#include "common/ZLog.h"
#include "config/DataHandler.h"

namespace tov_shared {

namespace {
// The activation code is a credential: log lines show this in its place.
const char* const kMaskedCode = "xxxxxx";
}  // namespace

// config is copied, so later changes to the caller's do not show here; settings is only pointed to
// and must outlive this object.
TranslateKey::TranslateKey(const TriggerConfig& config, const std::string& activationCode,
                           DeviceSettings* settings, const std::string& deviceName)
    : config(config), activationCode(activationCode), settings(settings), deviceName(deviceName) {}

// Without settings or a listener the code is dropped, and the exception alone tells of the
// failure.
void TranslateKey::report(const char* statusCode) {
    IDeviceListener* device = settings ? settings->getProductionListener() : nullptr;
    if (device) device->setErrorCode(statusCode);
}

CodeExchange TranslateKey::translateGuarded() {
    if (config.getDeviceID().isValid()) {
        report(PairingStatus::ALREADY_PAIRED);
        throw invalid_argument_exception(ALREADY_PAIRED_TEXT);
    }
    CodeExchange exchange = translate();
    // The exchange itself succeeded, but its code makes no valid device id, so it counts as an
    // invalid code.
    if (!DeviceID(exchange.getCode()).isValid()) {
        report(PairingStatus::INVALID_CODE);
        throw invalid_argument_exception(EMPTY_CODE_TEXT);
    }
    return exchange;
}

CodeExchange TranslateKey::translate() {
    // A translate URL that does not parse reaches the caller unchanged.
    const URL url(config.getTranslateURL());
    // Created before the try so that the catch block can still ask it for the certificate result
    // and the status.
    const std::unique_ptr<HTTPSocket> client(new HTTPSocket(url, settings ? settings->getUser() : nullptr));
    try {
        ZLOG_INFO << "Connection to translation: " << config.getTranslateURL();
        HTTPSocket::Parameters params;
        params[PARAM_TRANSLATE_KEY] = activationCode;
        params[PARAM_DEVICE_NAME] = deviceName;
        params[PARAM_DEVICE_SERIAL] = DataHandler::getSettings()->getDeviceSerial();
        if (!client->get(params)) {
            // A refused certificate also ends here; its own code follows from
            // the classification below, so it is not hidden behind "1002".
            if (!client->isCertificateFailed()) report(PairingStatus::TRANSLATION_FAILED);
            ZLOG_ERROR << "JSON parsing problem: " << client->getContent();
            // This throw lands in the catch below, which replaces its text. For example, a failed
            // get with status 404 reports 1002 here and 1004 there; the device keeps 1002, while
            // the caller reads "Invalid activation code".
            throw invalid_argument_exception("Error with activation code");
        }
        CodeExchange exchange = CodeExchange::fromJSON(client->getContent());
        ZLOG_INFO << "Redirect reported: short=" << kMaskedCode << ", long=" << exchange.getCode();
        return exchange;
    } catch (const std::exception& e) {
        // Checked first, so that a refused certificate is not mistaken for a bad code or a failed
        // connection.
        if (client->isCertificateFailed()) {
            report(PairingStatus::CERTIFICATE_FAILED);
            ZLOG_WARNING << "SSL Certificate failed: " << e.what();
            throw invalid_argument_exception(CERTIFICATE_TEXT);
        }
        // A status other than 0 means the server answered, so the code is blamed; with 0 the
        // failure is reported as one of the translation itself.
        if (client->getStatusCode() != 0) {
            report(PairingStatus::INVALID_CODE);
            ZLOG_WARNING << "Invalid Code: " << e.what();
            throw invalid_argument_exception(INVALID_CODE_TEXT);
        }
        report(PairingStatus::TRANSLATION_FAILED);
        ZLOG_WARNING << "Error reading redirect: " << e.what();
        throw invalid_argument_exception(TRANSLATION_TEXT);
    }
}

}  // namespace tov_shared
