// The thumbnails of one desktop device: what its resource handler gets
// through IDeviceThumbnails. A thumbnail comes from the process's thumbnail
// cache, else from the internal JPEG scaler (JPEG sources) or ImageMagick
// ("convert" or "magick", any other image type), and is cached; an immediate
// request gets its base64 text.
//
// Built once per device, it decides which generators exist: mode 2 (every
// supported image type) when the image tool answers and the machine is fast
// enough, else mode 1 (JPEG only). The probe's findings are process-wide and
// kept across devices: once the installation folder held no tool, it is not
// probed again.
//
// Identity: the caller's thread holds the account's identity. The source is
// opened with it and decoded from that descriptor; the cache and the
// temporary files run with the process's identity, and the caller's identity
// is back on every way out. The tool runs as the account (never as root),
// told the coder of the file's registered type, on a copy of the source in
// a 0700 work folder of the account's, which also takes its output and
// temporary files; the output is read from there with the account's
// identity. The tool is killed with its process group after its time-out.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "device/IDeviceThumbnails.h"

namespace tov_shared {

class CommandLine;
class ThumbsCache;
struct AccountIdentity;

class DesktopThumbnails : public IDeviceThumbnails {
public:
    static constexpr int MODE_JPEG = 1;
    static constexpr int MODE_ALL = 2;

    // What a device takes from the process; tests give their own.
    struct Options {
        ThumbsCache* cache = nullptr;          // none: ThumbsCache::getInstance
        std::string installFolder;             // none: FileTools::getDataDir
        std::string systemToolFolder = "/usr/bin";  // tried before PATH
        std::string cpuInfo = "/proc/cpuinfo";
        int64_t probeTimeoutMillis = 30000;
        int64_t toolTimeoutMillis = 300000;
    };

    DesktopThumbnails();
    explicit DesktopThumbnails(Options options);
    DesktopThumbnails(const DesktopThumbnails&) = delete;
    DesktopThumbnails& operator=(const DesktopThumbnails&) = delete;

    // MODE_ALL or MODE_JPEG, decided at construction.
    int getMode() const { return mode; }

    // Null when the account cannot read path as a regular file, or no
    // generator made a thumbnail. Cache errors reach the caller.
    std::unique_ptr<std::string> getThumbnail(const std::string& path,
                                              const GetResourceParams& params) override;

    // What the status command reports: internal JPEG thumbnails (always once
    // a device exists) and external generation.
    static bool jpegThumbnailsReported() { return jpegThumbnails.load(); }
    static bool thumbnailsReported() { return reportedThumbnails.load(); }
    // Tests: forget the probe's findings, as in a new process.
    static void resetProbe();

    // The frame file the tool writes for frame index of an animation:
    // ".../x.jpg" gives ".../x-<index>.jpg".
    static std::string animationFrameName(const std::string& tempPath, int index);

private:
    int initThumbnailGeneration();
    int detectThumbnailCapability();
    bool testImageGenerator(const std::string& program, const std::string& tool);
    // The probe's command for a tool found through the system folders.
    std::string systemToolProgram(const std::string& tool) const;
    std::string toolProgram() const;

    std::unique_ptr<std::string> elevatedGetThumbnail(const std::string& path, int sourceFd,
                                                      const AccountIdentity& account,
                                                      const GetResourceParams& params);
    // Runs the tool as the account on a copy of its own; true when the
    // output copied out to tempPath is to be read.
    bool runImageTool(const std::string& path, int sourceFd, const AccountIdentity& account,
                      const std::string& tempPath, const GetResourceParams& params);
    std::unique_ptr<std::string> finishThumbnail(const std::string& tempPath,
                                                 const std::string& path,
                                                 const GetResourceParams& params);
    static std::unique_ptr<std::string> encodeThumbnail(const char* bytes, uint64_t size,
                                                        const GetResourceParams& params);

    const Options options;
    ThumbsCache& cache;
    std::mutex thumbnailMtx;  // the cache lookup and the taking of a temporary name
    int mode = MODE_JPEG;

    // The probe's findings; probeMtx guards the tool's name and place.
    static std::mutex probeMtx;
    static std::string imageTool;
    static bool systemImageTool;
    static std::atomic<bool> externalThumbnails;
    static std::atomic<int> thumbnailCounter;
    static std::atomic<bool> jpegThumbnails;
    static std::atomic<bool> reportedThumbnails;
};

}  // namespace tov_shared
