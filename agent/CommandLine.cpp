/*
 * Turns the start arguments into process-wide settings: the server overrides, the forced
 * acceptance of SSL certificates and the switch for updates. One pass splits each argument into
 * key and value and acts on the key that matches. Since the arguments apply in order, a repeated
 * key ends with its last value.
 */
#include "agent/CommandLine.h"

#include <string>

#include <boost/algorithm/string/predicate.hpp>

#include "agent/UpdaterHandover.h"
#include "common/FileTools.h"
#include "common/HTTPSocket.h"
#include "common/ZLog.h"
#include "common/local_config.h"

namespace tov_shared {

namespace {

// Command-line keys, compared without regard to case.
const char* const ARG_DETACHED = "detached";
const char* const ARG_RSERVER = "rserver";
const char* const ARG_TSERVER = "tserver";
const char* const ARG_LSERVER = "lserver";
const char* const ARG_PKISERVER = "pkiserver";
const char* const ARG_SSL = "ssl";
const char* const ARG_UPDATE = "update";

const char* const VALUE_TRUE = "true";
const char* const VALUE_ACCEPT = "accept";

}  // namespace

void parseArguments(int argc, char** argv) {
    // Index 0 is the program name, so a start without arguments leaves the settings as they were.
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i] ? argv[i] : "";
        std::string key;
        std::string value;
        FileTools::splitKeyValue(argument, "=", "", true, key, value);

        if (boost::iequals(key, ARG_DETACHED)) {
            // "detached" with another value, such as "detached=false", is a known key with nothing
            // to do, so it is not logged as unknown.
            if (boost::iequals(value, VALUE_TRUE)) {
                ZLOG_INFO << "Detached process required: " << value;
                upgradeUpdater();
            }
        } else if (boost::iequals(key, ARG_RSERVER)) {
            local_config::OVERRIDE_REDIRECT_URL = value;
            ZLOG_INFO << "Redirect server override set: " << value;
        } else if (boost::iequals(key, ARG_TSERVER)) {
            local_config::OVERRIDE_TRANSLATE_URL = value;
            ZLOG_INFO << "Translation server override set: " << value;
        } else if (boost::iequals(key, ARG_LSERVER)) {
            local_config::OVERRIDE_LOOKUP_URL = value;
            ZLOG_INFO << "Lookup server override set: " << value;
        } else if (boost::iequals(key, ARG_PKISERVER)) {
            local_config::OVERRIDE_PKI_URL = value;
            ZLOG_INFO << "PKI server override set: " << value;
        } else if (boost::iequals(key, ARG_SSL)) {
            // Only "accept" turns this on: "ssl=true" sets it to false. HTTPSocket gets the same
            // value, so the two stay in step.
            local_config::sslAccept = boost::iequals(value, VALUE_ACCEPT);
            HTTPSocket::setForcedAccept(local_config::sslAccept);
            ZLOG_INFO << "SSL certificate forced accept set: " << (local_config::sslAccept ? 1 : 0);
        } else if (boost::iequals(key, ARG_UPDATE)) {
            // "update=TRUE" enables and "update=1" disables; without the key, canUpdate keeps the
            // value it had.
            local_config::canUpdate = boost::iequals(value, VALUE_TRUE);
            ZLOG_INFO << "Streaming updates: " << (local_config::canUpdate ? "enabled" : "disabled");
        } else {
            ZLOG_INFO << "Unknown argument: " << argument;
        }
    }
}

}  // namespace tov_shared
