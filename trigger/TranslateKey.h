// One exchange of an activation code for the device's long-lived identity at
// the translation server. Every failure is reported to the device as a
// pairing status code (the device keeps the first it gets) and ends in an
// invalid_argument_exception whose text tells the kind of failure. Nothing is
// retried. One object per exchange; it owns none of its pointers.
#pragma once

#include <string>

#include "shared/lightAPI/CodeExchange.h"
#include "trigger/TriggerConfig.h"

namespace tov_shared {

class DeviceSettings;

// Pairing status codes as the device listener receives them.
namespace PairingStatus {
constexpr const char* TRANSLATION_FAILED = "1002";
constexpr const char* NO_INIT = "1003";
constexpr const char* INVALID_CODE = "1004";
constexpr const char* SHUTTING_DOWN = "1006";
constexpr const char* ALREADY_PAIRED = "1007";
constexpr const char* MSP_LOOKUP_FAILED = "1009";
constexpr const char* CERTIFICATE_FAILED = "1012";
}  // namespace PairingStatus

class TranslateKey {
public:
    // Query parameters of the translation request.
    static constexpr const char* PARAM_TRANSLATE_KEY = "TranslateKey";
    static constexpr const char* PARAM_DEVICE_NAME = "DeviceName";
    static constexpr const char* PARAM_DEVICE_SERIAL = "DeviceSerial";

    // Exception texts.
    static constexpr const char* ALREADY_PAIRED_TEXT =
        "Unexpected attempt to modify activation code. Attempt blocked.";
    static constexpr const char* EMPTY_CODE_TEXT =
        "Attempt to set invalid activation code. Attempt blocked.";
    static constexpr const char* CERTIFICATE_TEXT = "SSL Certificate failed";
    static constexpr const char* INVALID_CODE_TEXT = "Invalid activation code";
    static constexpr const char* TRANSLATION_TEXT = "Error during key translation.";

    TranslateKey(const TriggerConfig& config, const std::string& activationCode,
                 DeviceSettings* settings, const std::string& deviceName);

    // The server's answer, or invalid_argument_exception after reporting the
    // status code. A translate URL that does not parse throws as URL does.
    CodeExchange translate();
    // As translate(), but refuses a device that is already paired (before
    // any request) and an answer without a device code.
    CodeExchange translateGuarded();

private:
    void report(const char* statusCode);

    TriggerConfig config;
    std::string activationCode;
    DeviceSettings* settings;  // not owned
    std::string deviceName;
};

}  // namespace tov_shared
