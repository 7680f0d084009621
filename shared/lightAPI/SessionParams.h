// The session parameters of one WAKE notification: where the control and
// data connections go, for which device, and with which time-outs.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "shared/lightAPI/DeviceID.h"

namespace tov_shared {

class SessionParams {
public:
    SessionParams() = default;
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
    DeviceID getDeviceID() const { return deviceId; }
    const std::string& getDeviceName() const { return deviceName; }
    int32_t getControlTimeOut() const { return controlTimeOut; }
    int32_t getDataTimeOut() const { return dataTimeOut; }
    bool isAntivirusSend() const { return antivirusSend; }
    bool isAntivirusReceive() const { return antivirusReceive; }
    void setAntivirus(bool send, bool receive) {
        antivirusSend = send;
        antivirusReceive = receive;
    }
    bool isValid() const { return !controlHost.empty() && !dataHost.empty(); }

private:
    std::string controlHost;
    int32_t controlPort = 0;
    std::string dataHost;
    int32_t dataPort = 0;
    DeviceID deviceId;
    std::string deviceName;
    int32_t controlTimeOut = 0;
    int32_t dataTimeOut = 0;
    bool antivirusSend = false;
    bool antivirusReceive = false;
};

inline std::ostream& operator<<(std::ostream& os, const SessionParams& p) {
    return os << "control host=" << p.getControlHost() << ", control port=" << p.getControlPort()
              << ", data host=" << p.getDataHost() << ", data port=" << p.getDataPort() << ", "
              << p.getDeviceID() << ", device name=" << p.getDeviceName()
              << ", control time out=" << p.getControlTimeOut()
              << ", data time out=" << p.getDataTimeOut();
}

}  // namespace tov_shared
