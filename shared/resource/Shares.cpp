#include "shared/resource/Shares.h"

#include <exception>
#include <map>

#include "device/IDeviceListener.h"
#include "common/File.h"
#include "common/ZLog.h"

namespace tov_shared {

Shares::Shares() { ZLOG_INFO << "Base share manager created"; }

Shares::~Shares() = default;

void Shares::setListener(IDeviceListener* device) {
    ZLOG_INFO << "Setting listener=" << static_cast<const void*>(device);
    std::lock_guard<std::recursive_mutex> lock(mtx);
    listener = device;
}

std::vector<Share> Shares::getShares() const {
    std::lock_guard<std::recursive_mutex> lock(mtx);
    return shares;
}

std::size_t Shares::size() const {
    std::lock_guard<std::recursive_mutex> lock(mtx);
    return shares.size();
}

std::optional<Share> Shares::getShare(int64_t index) const {
    std::lock_guard<std::recursive_mutex> lock(mtx);
    if (index < 0 || static_cast<uint64_t>(index) >= shares.size()) return std::nullopt;
    return shares[static_cast<size_t>(index)];
}

void Shares::regenerate() {
    ZLOG_INFO << "Regenerating mounted shares";
    std::lock_guard<std::recursive_mutex> lock(mtx);
    shares.clear();
    generateShares();
}

bool Shares::testShare(const std::string& path) {
    try {
        const File file(path);
        const bool exists = file.exists();
        const bool directory = exists && file.isDirectory();
        const bool absolute = file.isAbsolute();
        const bool readable = file.canRead();
        ZLOG_INFO << "Testing Share: " << path << ", exists: " << exists
                  << ", isDirectory: " << directory << ", isAbsolute: " << absolute
                  << ", canRead: " << readable;
        return exists && directory && absolute && readable;
    } catch (const std::exception& e) {
        ZLOG_WARNING << e.what();
    } catch (...) {
        ZLOG_WARNING << "File error accessing: " << path;
    }
    return false;
}

void Shares::generateShares() {
    ZLOG_INFO << "Generating base shares...";
    std::lock_guard<std::recursive_mutex> lock(mtx);
    if (!listener) return;
    const std::map<std::string, std::string> roots = listener->getDeviceRoots();
    for (const auto& root : roots) {
        ZLOG_INFO << "Checking device root: " << root.first << " = " << root.second;
        if (root.second.empty()) continue;
        const Share share(root.first.empty() ? root.second : root.first, root.second,
                          ResourceType::ROOT);
        if (testShare(share.getPath())) {
            ZLOG_INFO << "Adding " << share;
            shares.push_back(share);
        } else {
            ZLOG_WARNING << "Removing (!accessible/absolute) " << share;
        }
    }
}

}  // namespace tov_shared
