// The session parameters of one WAKE notification: where the control and
// data connections go, for which device, and with which time-outs.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "shared/lightAPI/DeviceID.h"
#include "shared/lightAPI/JsonTree.h"

namespace tov_shared {

// Filled in two steps: the constructor takes the addresses, device and time-outs, then
// setAntivirusActive sets the two flags. Both steps must come before toJSON, or the line goes out
// with the flags still false.
class SessionParams {
public:
    SessionParams() = default;
    // Strings and the device ID are taken by value and moved into the members, so a caller passing
    // temporaries avoids a second copy. Neither hosts nor ports are checked here; isValid looks at
    // the hosts afterwards.
    SessionParams(std::string controlHost, int32_t controlPort, std::string dataHost, int32_t dataPort,
                  DeviceID deviceId, std::string deviceName, int32_t controlTimeOut,
                  int32_t dataTimeOut)
        : controlHost(std::move(controlHost)),
          controlPort(controlPort),
          dataHost(std::move(dataHost)),
          dataPort(dataPort),
          deviceId(std::move(deviceId)),
          deviceName(std::move(deviceName)),
          controlTimeOut(controlTimeOut),
          dataTimeOut(dataTimeOut) {}

    const std::string& getControlHost() const { return controlHost; }
    int32_t getControlPort() const { return controlPort; }
    const std::string& getDataHost() const { return dataHost; }
    int32_t getDataPort() const { return dataPort; }
    // Returns a copy, while the string getters return references that last only as long as this
    // object.
    DeviceID getDeviceID() const { return deviceId; }
    const std::string& getDeviceName() const { return deviceName; }
    int32_t getControlTimeOut() const { return controlTimeOut; }
    int32_t getDataTimeOut() const { return dataTimeOut; }
    bool isAvSendActive() const { return avSendActive; }
    bool isAvReceiveActive() const { return avReceiveActive; }
    // Send comes first, then receive. Both are plain bools, so swapped arguments would compile and
    // exchange the two flags unnoticed.
    void setAntivirusActive(bool send, bool receive) {
        avSendActive = send;
        avReceiveActive = receive;
    }
    // Only the two hosts count. Ports, device ID and time-outs are not looked at, so a port of 0
    // still passes; a default object fails because both hosts are empty.
    bool isValid() const { return !controlHost.empty() && !dataHost.empty(); }
    // The first line of every control and data connection, without its
    // "\n". The time-outs are not sent.
    std::string toJSON() const {
        // Members are added one by one to a tree instead of joining text, so quotes in a host or
        // device name are the JSON writer's concern and not this method's.
        JsonNode* object = Json::createObject();
        Json::addToObject(object, "controlHost", Json::createString(controlHost));
        Json::addToObject(object, "controlPort", Json::createNumber(controlPort));
        Json::addToObject(object, "dataHost", Json::createString(dataHost));
        Json::addToObject(object, "dataPort", Json::createNumber(dataPort));
        // The identifier's own object, attached as a subtree: no text in any
        // member can change the structure of the line.
        Json::addToObject(object, "deviceID", Json::parse(deviceId.toJSON()));
        Json::addToObject(object, "deviceName", Json::createString(deviceName));
        Json::addToObject(object, "avSendActive", Json::createBool(avSendActive));
        Json::addToObject(object, "avReceiveActive", Json::createBool(avReceiveActive));
        return printTree(object);
    }

private:
    std::string controlHost;
    int32_t controlPort = 0;
    std::string dataHost;
    int32_t dataPort = 0;
    DeviceID deviceId;
    std::string deviceName;
    // For this side's use: available through the getters and the log form, absent from the JSON
    // line.
    int32_t controlTimeOut = 0;
    int32_t dataTimeOut = 0;
    // Both flags stay false until setAntivirusActive is called, as no constructor takes them.
    bool avReceiveActive = false;
    bool avSendActive = false;
};

// Shows the time-outs, which toJSON leaves out, and prints the flags as 1 or 0.
inline std::ostream& operator<<(std::ostream& os, const SessionParams& p) {
    return os << "control host=" << p.getControlHost() << ", control port=" << p.getControlPort()
              << ", data host=" << p.getDataHost() << ", data port=" << p.getDataPort()
              << ", device ID= " << p.getDeviceID() << ", device name=" << p.getDeviceName()
              << ", control time out=" << p.getControlTimeOut()
              << ", data time out=" << p.getDataTimeOut()
              << ", av send active=" << (p.isAvSendActive() ? 1 : 0)
              << ", av receive active=" << (p.isAvReceiveActive() ? 1 : 0);
}

}  // namespace tov_shared
