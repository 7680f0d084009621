/*
 * Handles two requests about virus scanning: one stores the scanner settings, the other lists the
 * known scanners of a device type. The storing path runs in fixed stages: check the caller, parse
 * the parameters into locals, try out the command, write the settings as one change, then decide
 * whether the answer asks for a restart. The parsing steps share one failure text, and the first
 * failure skips the later ones and ends the request before anything is written. Once the caller
 * has passed the administrator check, success and failure both go out with status 200, so a client
 * has to read the JSON body.
 */
#include "server/commands/AntivirusCmds.h"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <utility>

#include "common/Exceptions.h"
#include "common/Json.h"
#include "common/RandomStrings.h"
#include "common/ZLog.h"
#include "config/CfgSettings.h"
#include "config/DataHandler.h"
#include "device/IDeviceHost.h"
#include "server/commands/AccountAnswers.h"
#include "server/commands/AntivirusMap.h"
#include "server/commands/RestartCmd.h"

namespace http {
namespace server {

namespace {

const char* boolText(bool value) { return value ? "true" : "false"; }

// The periodic timer counts the refresh period in milliseconds.
const int64_t MAX_FRESH_HOURS = std::numeric_limits<int64_t>::max() / (3600LL * 1000LL);

// A 64-bit integer from lowest to highest; false with failure naming the
// value otherwise.
bool readNumber(const std::string& name, const std::string& text, int64_t lowest, int64_t highest,
                int64_t& value, std::string& failure) {
    // The number is parsed into a local, so on failure value still holds what the caller put
    // there, which is the stored setting.
    int64_t parsed = 0;
    if (!SetAntivirusCmd::parseInt64(text, parsed)) {
        failure = name + ": '" + text + "' is not an integer";
        return false;
    }
    // Both bounds are inclusive.
    if (parsed < lowest || parsed > highest) {
        failure = name + ": '" + text + "' is out of range";
        return false;
    }
    value = parsed;
    return true;
}

}  // namespace

// The digits are checked by hand because strtoll alone would skip leading blanks and stop quietly
// at trailing text. So "-12" gives -12, while " 5" and "5x" are refused. On failure value is left
// untouched.
bool SetAntivirusCmd::parseInt64(const std::string& text, int64_t& value) {
    // start is the index of the first digit. An empty text (0 >= 0) and a lone sign (1 >= 1) both
    // fail the next test.
    size_t start = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
    if (start >= text.size()) return false;
    for (size_t i = start; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    // strtoll sets errno on overflow but does not clear it on success, so a leftover ERANGE would
    // refuse a good number. With it cleared, 9223372036854775808 is refused instead of being
    // stored as the largest value.
    errno = 0;
    const long long parsed = std::strtoll(text.c_str(), nullptr, 10);
    if (errno == ERANGE) return false;
    value = static_cast<int64_t>(parsed);
    return true;
}

reply SetAntivirusCmd::execute(request_handler* handler, const request& req, parameter_map params,
                               std::string& body) {
    if (!isAdministrator(handler, req, "set-antivirus")) return userValidationFailed(body);
    try {
        tov_shared::CfgSettings* settings = tov_shared::DataHandler::getSettings();
        // Every value is read before any setting changes; one that cannot be
        // read fails the whole command. An empty flag is false, an empty
        // number keeps the stored one.
        std::string failure;
        bool upload = false, download = false, builtinEnabled = false, enabled = false;
        // Each pair ties a parameter name to the local it fills, so a new flag needs a local and
        // one more pair here.
        for (const auto& flag : {std::make_pair("upload", &upload), std::make_pair("download", &download),
                                 std::make_pair("builtin_enabled", &builtinEnabled),
                                 std::make_pair("enabled", &enabled)}) {
            // A missing parameter reads as an empty string, so leaving a flag out has the same
            // effect as sending it empty.
            const std::string text = params[flag.first];
            // The failure.empty() test keeps the first message; without it a later bad flag could
            // overwrite the text the client gets.
            if (failure.empty() && !text.empty()) readFlag(flag.first, text, *flag.second, failure);
        }
        int64_t freshHours = settings->getAntivirusBuiltinFreshHours();
        const std::string freshText = params["builtin_fresh_hours"];
        // The upper bound keeps hours times 3600000 within 64 bits: 2562047788015 hours is
        // accepted, one more is out of range, and so is -1.
        if (failure.empty() && !freshText.empty() &&
            !readNumber("builtin_fresh_hours", freshText, 0, MAX_FRESH_HOURS, freshHours, failure))
            ZLOG_WARNING << "Error in antivirus freshen virus database setting: builtin_fresh_hours=" << freshText;
        int64_t maxSize = settings->getAntivirusMaxSize();
        const std::string maxText = params["maxsize"];
        // The whole 64-bit range is allowed, negative numbers included, so only text that
        // parseInt64 refuses can fail here.
        if (failure.empty() && !maxText.empty() &&
            !readNumber("maxsize", maxText, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                        maxSize, failure))
            ZLOG_WARNING << "Error in antivirus freshen virus database setting: maxsize=" << maxText;
        if (!failure.empty()) {
            body = messageAnswer(failure);
            ZLOG_INFO << "Set antivirus json=" << body;
            return reply::stock_reply(200);
        }
        const std::string command = params["avcmd"];
        const std::string name = params["name"];
        const std::string filter = params["filter"];
        ZLOG_INFO << "Set antivirus parameters:" << " enabled=" << boolText(enabled) << " name=" << name
                  << ", cmd=" << command << ", builtin_fresh_hours=" << freshHours
                  << ", builtin_enabled=" << boolText(builtinEnabled) << ", upload=" << boolText(upload)
                  << ", download=" << boolText(download) << ", filter=" << filter << ", max size=" << maxSize;
        // The trial run happens only for an enabled, non-empty command, so scanning can be
        // switched off even when the scanner is no longer installed.
        if (!command.empty() && enabled) {
            ZLOG_INFO << "Validating antivirus \"" << name << "\"";
            // This runs before changeSettings, so a command that fails its trial leaves the stored
            // scanner as it was.
            if (!AntivirusMap::validateCommand(command)) {
                ZLOG_WARNING << "Antivirus \"" << name << "\" failed. Antivirus is not available";
                body = "{ \"result\":false, \"code\":1008 }";
                return reply::stock_reply(200);
            }
            ZLOG_INFO << "Antivirus \"" << name << "\" has been validated";
        }
        using tov_shared::CfgSettings;
        // The scanner's values live in memory only: a command whose save
        // fails leaves them as they were.
        tov_shared::DataHandler::changeSettings([&](tov_shared::SettingsChange& change) {
            // Name, command and filter have no fallback: a request that omits them stores empty
            // strings, unlike the two numbers, which are written back unchanged.
            change.set(&CfgSettings::getAntivirusName, &CfgSettings::setAntivirusName, name);
            change.set(&CfgSettings::getAntivirusCommand, &CfgSettings::setAntivirusCommand, command);
            change.set(&CfgSettings::getAntivirusBuiltinFreshHours, &CfgSettings::setAntivirusBuiltinFreshHours,
                       freshHours);
            change.set(&CfgSettings::getAntivirusBuiltinEnabled, &CfgSettings::setAntivirusBuiltinEnabled,
                       builtinEnabled);
            change.set(&CfgSettings::getAntivirusUpload, &CfgSettings::setAntivirusUpload, upload);
            change.set(&CfgSettings::getAntivirusDownload, &CfgSettings::setAntivirusDownload, download);
            change.set(&CfgSettings::getAntivirusFilter, &CfgSettings::setAntivirusFilter, filter);
            change.set(&CfgSettings::getAntivirusMaxSize, &CfgSettings::setAntivirusMaxSize, maxSize);
            change.set(&CfgSettings::getAntivirusEnabled, &CfgSettings::setAntivirusEnabled, enabled);
        });
        // The new scanner's check stands once it is the stored one.
        settings->setAntivirusValidated();
        tov_shared::IDeviceHost* host = getDeviceHost();
        // The host is asked only when scanning is enabled. A true result makes the answer ask for
        // a restart and carry the token for it.
        if (enabled && host && host->relaunchAntivirusDisabled(true)) {
            const std::string token = tov_shared::randomStrings(1, 16).front();
            // The token must be registered before the client sees it, because RestartCmd ends the
            // process only for a token in its set.
            RestartCmd::addToken(token);
            body = "{ \"result\":true, \"restart\":true, \"token\":\"" + token + "\"}";
        } else {
            body = "{ \"result\":true }";
        }
    } catch (...) {
        // A failed save ends up here too. An exception thrown after changeSettings has returned
        // gives the same answer although the new settings are already stored.
        body = messageAnswer("Unknown error");
    }
    ZLOG_INFO << "Set antivirus json=" << body;
    return reply::stock_reply(200);
}

reply GetAntivirusListCmd::execute(request_handler*, const request&, parameter_map params, std::string& body) {
    try {
        const std::string device = params["device"];
        // The shared pointer keeps the set alive while it is turned into JSON, even if the map is
        // cleared or reloaded meanwhile.
        const std::shared_ptr<AntivirusSet> set = AntivirusMap::getInstance().find(device);
        if (set) {
            body = set->toJSON();
        } else {
            // The code is a text here but a number in the set-antivirus answers. The device text
            // comes from the request, so it is escaped before it goes into the JSON string.
            body = "{ \"result\":false, \"code\":\"ERROR_NO_ANTIVIRUS\", \"msg\":\"There is no available antivirus "
                   "tool for this OS: " +
                   tov_shared::Json::escape(device) + "\" }";
        }
    } catch (...) {
        body = messageAnswer("Unknown error");
    }
    return reply::stock_reply(200);
}

}  // namespace server
}  // namespace http
