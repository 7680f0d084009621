/*
 * Keeps a device's list of shares and builds it from the device's roots. A generation fetches the
 * listener, asks it for its roots, tests each folder and only then takes the mutex to store the
 * result, either appended or in place of the old list. The listener therefore has to be set before
 * the first generation, or nothing is found. Readers work on copies made under the same mutex.
 */
#include "shared/resource/Shares.h"

#include <exception>
#include <map>
#include <utility>

#include "device/IDeviceListener.h"
#include "common/File.h"
#include "common/ZLog.h"

namespace tov_shared {

Shares::Shares() { ZLOG_INFO << "Base share manager created"; }

Shares::~Shares() = default;

void Shares::setListener(IDeviceListener* device) {
    ZLOG_INFO << "Setting listener=" << static_cast<const void*>(device);
    std::lock_guard<std::mutex> lock(mtx);
    listener = device;
}

std::vector<Share> Shares::getShares() const {
    std::lock_guard<std::mutex> lock(mtx);
    return shares;
}

std::size_t Shares::size() const {
    std::lock_guard<std::mutex> lock(mtx);
    return shares.size();
}

std::optional<Share> Shares::getShare(int64_t index) const {
    std::lock_guard<std::mutex> lock(mtx);
    // The sign is tested first, since a negative index cast to unsigned would become a huge
    // number; with 3 shares, 0 to 2 are valid.
    if (index < 0 || static_cast<uint64_t>(index) >= shares.size()) return std::nullopt;
    return shares[static_cast<size_t>(index)];
}

IDeviceListener* Shares::getListener() const {
    std::lock_guard<std::mutex> lock(mtx);
    return listener;
}

void Shares::generateShares() {
    // Runs before the lock because buildShares calls getListener, which takes the same
    // non-recursive mutex. A second call appends the same roots again; regenerate replaces them.
    std::vector<Share> found = buildShares();
    std::lock_guard<std::mutex> lock(mtx);
    shares.insert(shares.end(), found.begin(), found.end());
}

void Shares::regenerate() {
    ZLOG_INFO << "Regenerating mounted shares";
    std::vector<Share> found = buildShares();
    std::lock_guard<std::mutex> lock(mtx);
    // The old list is dropped even when nothing was found, so without a listener the list ends up
    // empty.
    shares = std::move(found);
}

bool Shares::testShare(const std::string& path) {
    try {
        const File file(path);
        const bool exists = file.exists();
        // A missing path is not asked for its type; the other answers are still gathered so that
        // the log line shows why a share was refused.
        const bool directory = exists && file.isDirectory();
        const bool absolute = file.isAbsolute();
        const bool readable = file.canRead();
        ZLOG_INFO << "Testing Share: " << path << ", exists: " << exists
                  << ", isDirectory: " << directory << ", isAbsolute: " << absolute
                  << ", canRead: " << readable;
        return exists && directory && absolute && readable;
    } catch (const std::exception& e) {
        // An error while probing counts as a refusal, so one bad root does not end the generation
        // for the rest.
        ZLOG_WARNING << e.what();
    } catch (...) {
        ZLOG_WARNING << "File error accessing: " << path;
    }
    return false;
}

std::vector<Share> Shares::buildShares() {
    ZLOG_INFO << "Generating base shares...";
    std::vector<Share> found;
    IDeviceListener* const device = getListener();
    if (!device) return found;
    // The map hands out the roots sorted by key, and the shares take that order.
    const std::map<std::string, std::string> roots = device->getDeviceRoots();
    for (const auto& root : roots) {
        ZLOG_INFO << "Checking device root: " << root.first << " = " << root.second;
        if (root.second.empty()) continue;
        // A root with an empty key is labelled with its own path: "" = "/data" gives a share named
        // "/data".
        const Share share(root.first.empty() ? root.second : root.first, root.second,
                          ResourceType::ROOT);
        if (testShare(share.getPath())) {
            ZLOG_INFO << "Adding " << share;
            found.push_back(share);
        } else {
            ZLOG_WARNING << "Removing (!accessible/absolute) " << share;
        }
    }
    return found;
}

}  // namespace tov_shared
