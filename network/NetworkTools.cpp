#include "network/NetworkTools.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "common/File.h"
#include "common/FileTools.h"
#include "common/ZLog.h"

namespace tov_shared {

namespace {

// The shell's fallback search path when PATH is not set.
const char* const kDefaultSearchPath = "/usr/local/bin:/usr/bin:/bin";

bool isExecutable(const std::string& path) {
    return !path.empty() && ::access(path.c_str(), X_OK) == 0 && !File(path).isDirectory();
}

// Looked up the way the shell's "hash" finds a command, without a shell.
bool onSearchPath(const std::string& tool) {
    const char* env = std::getenv("PATH");
    const std::string path = env ? env : kDefaultSearchPath;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        const std::string dir = path.substr(start, end - start);
        if (isExecutable(File::join(dir.empty() ? "." : dir, tool))) return true;
        start = end + 1;
    }
    return false;
}

bool probeTools() {
    if (!onSearchPath("smbclient")) return false;
    if (!onSearchPath("nmblookup")) return false;
    const std::string arpScan = File(FileTools::getAppPath()).getParent() + "/arp-scan";
    return isExecutable(arpScan);
}

}  // namespace

bool NetworkTools::isNetworkAvailable() {
    static std::once_flag probed;
    static bool available = false;
    std::call_once(probed, [] {
        available = probeTools();
        ZLOG_INFO << "Network browsing tools " << (available ? "available" : "not available");
    });
    return available;
}

}  // namespace tov_shared
