/*
 * Builds the agent's host information as one line of JSON put together by hand, without a JSON
 * library. Scalar values pass through member(), which escapes them, so a quote in a host or
 * interface name cannot break the text. The process's own version and ports enter in
 * updateMulticastMessage, which also hands the result to the trigger logic; the builders
 * themselves store nothing.
 */
#include "agent/HostInfo.h"

#include "agent/ProcessState.h"
#include "common/FileTools.h"
#include "common/Utilities.h"
#include "config/CfgSettings.h"
#include "config/DataHandler.h"
#include "trigger/TriggerLogic.h"

namespace tov_shared {

namespace {

// "key": "value" with the value escaped.
std::string member(const char* key, const std::string& value) {
    return std::string("\"") + key + "\": \"" + escapeHostInfoValue(value) + "\"";
}

}  // namespace

std::string escapeHostInfoValue(const std::string& value) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(value.size());
    for (char ch : value) {
        // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and pass the test for
        // values below 0x20; the cast keeps it in the unchanged branch.
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xF];
        } else {
            out += ch;
        }
    }
    return out;
}

std::string buildMulticastMessage(const std::string& version, const std::string& port,
                                  const std::string& sslPort, const std::string& interfaceText,
                                  const std::vector<NetworkInterface>& interfaces) {
    std::string ip;
    for (const NetworkInterface& nic : interfaces) {
        // An interface text that matches no address leaves ip empty, and the message then carries
        // an empty list.
        if (!interfaceText.empty() && nic.getIP() != interfaceText) continue;
        if (!ip.empty()) ip += ",";
        ip += "{" + member("name", nic.getName()) + ", " + member("mask", nic.getMask()) + ", " +
              member("ip", nic.getIP()) + " }";
        if (!interfaceText.empty()) break;
    }
    CfgSettings* settings = DataHandler::getSettings();
    // The ip list is inserted as it stands because its values were escaped above; member() would
    // turn the array into a quoted string.
    return "{" + member("name", "vessolin") + ", " + member("version", version) + ", " +
           member("scheme", settings->getScheme()) + ", " +
           member("host", FileTools::getHostName()) + ", " +
           member("host-override", settings->getHostOverride()) + ", " + member("port", port) +
           ", " + member("ssl-port", sslPort) + ", " + member("device", "NQ") + ", " +
           member("os", Utilities::getOsDescription()) + ", \"ip\": [" + ip + "]," +
           member("agent", Utilities::getUserAgent()) + "}";
}

std::string buildMulticastMessage(const std::string& version, const std::string& port,
                                  const std::string& sslPort, const std::string& interfaceText) {
    return buildMulticastMessage(version, port, sslPort, interfaceText,
                                 Interface::getInterfaces(false));
}

std::string updateMulticastMessage(const std::string& interfaceText) {
    std::string message = buildMulticastMessage(_version, _port, _sslport, interfaceText);
    TriggerLogic::setHostInfo(message);
    return message;
}

}  // namespace tov_shared
