// The device's network manager as the resource layer sees it: cached
// servers, descriptions and listings of what has no mount, and shares
// "mounted" onto a local folder. Parses as the device's manager does.
// Each mount records the file-system uid of the thread that asked for it.
#pragma once

#include <sys/types.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/Exceptions.h"
#include "common/File.h"
#include "network/INetworkManager.h"
#include "network/SMBServerList.h"
#include "shared/lightAPI/LightResourceInfo.h"

namespace tov_shared {
namespace resource_test {

// The calling thread's file-system uid as the kernel reports it.
inline uid_t threadFsuid() {
    // File-system uids belong to threads, so thread-self is read: /proc/self would give the main
    // thread's even when another thread has switched identity.
    std::ifstream status("/proc/thread-self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Uid:", 0) != 0) continue;
        std::istringstream ids(line.substr(4));
        // The line lists the real, effective, saved and file-system uid in that order, so "Uid: 0
        // 0 0 1000" gives 1000.
        uid_t real = 0, effective = 0, saved = 0, fs = 0;
        if (ids >> real >> effective >> saved >> fs) return fs;
    }
    // Reached when the file can't be opened or has no readable Uid line; -1 is no valid uid, so it
    // can't pass for root's 0.
    return static_cast<uid_t>(-1);
}

class FakeNetwork : public INetworkManager {
public:
    void parsePath(const std::string& path, const std::string& displayPath, std::string& server,
                   std::string& share, std::string& location) override {
        if (path.rfind("smb://", 0) != 0) throw invalid_argument_exception("Invalid network path: " + displayPath);
        std::vector<std::string> parts;
        std::stringstream stream(path);
        for (std::string part; std::getline(stream, part, '/');)
            if (!part.empty()) parts.push_back(part);
        if (parts.size() < 2) throw invalid_argument_exception("Incomplete network path: " + displayPath);
        server = parts[1];
        share = parts.size() > 2 ? parts[2] : "";
        // The loop below appends, so what the caller's string held before must go first.
        location.clear();
        for (size_t i = 3; i < parts.size(); ++i) location += (location.empty() ? "" : "/") + parts[i];
    }
    void getCachedServers(SMBServerList& list) override {
        for (const std::string& name : servers) list.add(SMBServer("", name, "", ""));
    }
    void findServers(SMBServerList&) override {}
    void setListener(IDeviceListener*) override {}
    std::vector<CfgMount> getCredentials(const std::string&, const std::string&) override { return {}; }
    void mapShare(const std::string& server, const std::string& share, const std::string& location,
                  std::string& networkLocation) override {
        // Recorded before the failure check, so refused attempts count too, and with
        // networkLocation as the caller passed it in. The uid pushed next has the same index as
        // its mount.
        mounts.push_back(server + "|" + share + "|" + location + "|" + networkLocation);
        mountingUids.push_back(threadFsuid());
        if (!mountFailure.empty()) throw network_authentication_exception(mountFailure);
        // The same folder answers for every share and location; after a failure the caller's value
        // stays untouched.
        networkLocation = mountPoint;
    }
    void updateDevice() override {}
    LightResourceInfo getInfo(const std::string& path, const std::string& displayPath) override {
        // Shares one list with getChildren, which keeps the order of calls across both. Any path
        // gets an answer, known or not.
        asked.push_back(path + "|" + displayPath);
        return LightResourceInfo(File(path).getName(), "", true, -1, 0, "", {}, true, 0, false);
    }
    std::vector<std::string> getChildren(const std::string& path, const std::string& displayPath,
                                         std::vector<LightResourceInfo>& infos) override {
        asked.push_back(path + "|" + displayPath);
        // Every path has the same children; infos is appended to, in the order of the returned
        // names.
        for (const std::string& name : shareNames)
            infos.push_back(LightResourceInfo(name, "", true, -1, 0, "", {}, false, 0, false));
        return shareNames;
    }
    bool setCredentials(const std::string&, const GetResourceAuthorizeParams&) override { return true; }
    void startGet(const std::string&, const std::string&, const std::string&) override {}
    void removeTemporaryFile(const std::string&) override {}
    void close() override {}
    bool isClosed() override { return false; }

    std::vector<std::string> servers;
    std::vector<std::string> shareNames;
    std::string mountPoint;
    // While empty, mounts succeed; any text makes mapShare throw it as an authentication failure.
    std::string mountFailure;
    std::vector<std::string> mounts;
    std::vector<uid_t> mountingUids;
    std::vector<std::string> asked;
};

}  // namespace resource_test
}  // namespace tov_shared
