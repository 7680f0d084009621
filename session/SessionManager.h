// The control sessions of one device. The trigger manager hands every
// connected control connection here; the launcher closes the manager when the
// device stops and deletes it afterwards.
//
// Until control sessions exist this is the manager's least form: it takes
// over each connection, keeps it open and listed, and closes every one of
// them when the manager closes.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "shared/lightAPI/SessionParams.h"

namespace tov_shared {

class DeviceSettings;
class HTTPSocket;

class SessionManager {
public:
    explicit SessionManager(DeviceSettings* settings);
    // Closes what is still held.
    ~SessionManager();
    SessionManager(const SessionManager&) = delete;
    SessionManager& operator=(const SessionManager&) = delete;

    // Takes over the connected socket when it returns. Once the manager is
    // closed it throws io_exception "Session manager closed. New session
    // blocked." without touching the socket, which then stays the caller's.
    void createSession(HTTPSocket* connection, const SessionParams& params);
    // Refuses new sessions from now on and closes every held connection;
    // later calls do nothing.
    void close();

    bool isClosed();
    // The connections taken over and still held.
    std::size_t getSessionCount();
    DeviceSettings* getDeviceSettings() const { return settings; }

private:
    struct HeldConnection {
        std::unique_ptr<HTTPSocket> socket;
        SessionParams params;
    };

    std::vector<HeldConnection> sessions;
    bool closed = false;
    DeviceSettings* const settings;
    std::recursive_mutex mtx;  // sessions, closed
};

}  // namespace tov_shared
