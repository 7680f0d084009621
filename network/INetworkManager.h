// Everything a device does below the network root "smb://": path parsing,
// server lists, credentials, mounts, listings and downloads. The device's
// NetworkManager is the one implementation; the resource layer, searches, the
// service connection and the server and share caches reach it only through
// this interface.
//
// A network path is "smb://", a server, optionally "/" and a share, and
// optionally "/" and a location inside the share (which may hold "/").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/CfgMount.h"
#include "shared/lightAPI/LightResourceInfo.h"
#include "shared/lightAPI/RequestParams.h"

namespace tov_shared {

class IDeviceListener;
class SMBServerList;

class INetworkManager {
public:
    // Deletes the manager's copy of the account.
    virtual ~INetworkManager() = default;

    // invalid_argument_exception "Invalid network path: " or "Incomplete
    // network path: " followed by displayPath.
    virtual void parsePath(const std::string& path, const std::string& displayPath,
                           std::string& server, std::string& share, std::string& location) = 0;
    virtual void getCachedServers(SMBServerList& servers) = 0;
    // A plain std::exception when the search failed.
    virtual void findServers(SMBServerList& servers) = 0;
    virtual void setListener(IDeviceListener* listener) = 0;
    // The candidate credentials for the path, in the order they are tried.
    virtual std::vector<CfgMount> getCredentials(const std::string& path,
                                                 const std::string& displayPath) = 0;
    // networkLocation: in "//server/share", out the local mount path.
    virtual void mapShare(const std::string& server, const std::string& share,
                          const std::string& location, std::string& networkLocation) = 0;
    virtual void updateDevice() = 0;
    virtual LightResourceInfo getInfo(const std::string& path, const std::string& displayPath) = 0;
    // Appends the children to infos; returns their names.
    virtual std::vector<std::string> getChildren(const std::string& path,
                                                 const std::string& displayPath,
                                                 std::vector<LightResourceInfo>& infos) = 0;
    // Whether the credentials were stored.
    virtual bool setCredentials(const std::string& path,
                                const GetResourceAuthorizeParams& params) = 0;
    // Downloads the file at path to localPath.
    virtual void startGet(const std::string& path, const std::string& displayPath,
                          const std::string& localPath) = 0;
    virtual void removeTemporaryFile(const std::string& localPath) = 0;
    virtual void close() = 0;
    virtual bool isClosed() = 0;
};

}  // namespace tov_shared
