/*
 * Produces thumbnails for an account's files, from a cache, a built-in JPEG scaler or an external
 * image tool. Construction probes which tool exists and whether the processor is fast enough for
 * it, and leaves the result in static state shared by all instances. A request opens the source as
 * the calling account, then continues with the process's identity and reads the source through
 * that descriptor. A cache miss goes to the JPEG scaler where it applies and then to the tool,
 * which runs as the account in a separate folder. Whatever was made is read back, cached as raw
 * bytes, encoded for the request and removed from the temporary folder.
 */
#include "agent/DesktopThumbnails.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <locale>
#include <map>
#include <sstream>
#include <stdexcept>

#include "common/Base64.h"
#include "common/File.h"
#include "common/FileTools.h"
#include "common/RegularFile.h"
#include "common/User.h"
#include "common/ZLog.h"
#include "thumbs/EpegThumbs.h"
#include "thumbs/PrivateFolder.h"
#include "thumbs/Thumbnails.h"
#include "thumbs/ThumbsCache.h"

namespace tov_shared {

// Guards imageTool and systemImageTool, which have to be read as a pair. The flags below are
// atomic and are read without it.
std::mutex DesktopThumbnails::probeMtx;
std::string DesktopThumbnails::imageTool = "convert";
// False means that imageTool is a name inside the install folder; true means that it is a program
// to run as it stands.
bool DesktopThumbnails::systemImageTool = false;
std::atomic<bool> DesktopThumbnails::externalThumbnails{false};
// Shared by all instances and not set back by resetProbe, so temporary names keep differing.
std::atomic<int> DesktopThumbnails::thumbnailCounter{0};
std::atomic<bool> DesktopThumbnails::jpegThumbnails{false};
std::atomic<bool> DesktopThumbnails::reportedThumbnails{false};

namespace {

const char* const TEMP_PREFIX = ".vessolin.thumbnail.";
const char* const WORK_FOLDER_PREFIX = "vessolin.thumbnail.";
const char* const ACCOUNT_FOLDER_PREFIX = "vessolin.thumbnail.work.";
const char* const SOURCE_NAME = "source";
const char* const BOGOMIPS_KEY = "bogomips";
// The comparison is strict: 800.00 leaves the external tool off, 800.01 turns it on.
const double FAST_BOGOMIPS = 800.0;
const int LINE_BUFFER = 4096;

// The source as the caller's identity may read it: a regular file only, so
// a FIFO or a device never blocks or feeds the generators. -1 when refused.
int openSource(const std::string& path) { return openRegularFile(path, O_RDONLY, true); }

// Compares as 64-bit before any narrowing: 0 and 2147483648 are refused, 1 and 2147483647 pass.
bool inSizeRange(int64_t value) { return value >= 1 && value <= INT32_MAX; }

// Missing, unreadable and empty files all give null with size 0, so callers need a single test.
// The size is cleared again at the end because a failed read may have changed it.
std::unique_ptr<char[]> readWhole(const std::string& path, uint64_t& size) {
    size = 0;
    try {
        std::unique_ptr<char[]> data = FileTools::readFile(path, size);
        if (data && size > 0) return data;
    } catch (const std::exception&) {
    }
    size = 0;
    return nullptr;
}

}  // namespace

DesktopThumbnails::DesktopThumbnails() : DesktopThumbnails(Options()) {}

// The cache is chosen from options, not from opts, which has already been moved from. This needs
// options to be declared before cache in the class, as members are initialised in declaration
// order.
DesktopThumbnails::DesktopThumbnails(Options opts)
    : options(std::move(opts)),
      cache(options.cache ? *options.cache : ThumbsCache::getInstance()) {
    // Each construction probes again and may therefore start external programs.
    mode = initThumbnailGeneration();
}

// Returns the shared state to its initial values, so the next probe tries the install folder
// again. The mode held by existing objects does not change.
void DesktopThumbnails::resetProbe() {
    std::lock_guard<std::mutex> lock(probeMtx);
    imageTool = "convert";
    systemImageTool = false;
    externalThumbnails = false;
    jpegThumbnails = false;
    reportedThumbnails = false;
}

// ".../.vessolin.thumbnail.7.jpg" with index 0 gives ".../.vessolin.thumbnail.7-0.jpg", the form
// in which the tool numbers the frames of an animation. A dot counts as the start of an extension
// only behind the first character of the file name: "/a.b/file" gives "/a.b/file-0.jpg" and
// "/a/.hidden" gives "/a/.hidden-0.jpg".
std::string DesktopThumbnails::animationFrameName(const std::string& tempPath, int index) {
    const size_t slash = tempPath.rfind('/');
    const size_t dot = tempPath.rfind('.');
    const size_t end = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1)
                           ? dot
                           : tempPath.size();
    return tempPath.substr(0, end) + "-" + std::to_string(index) + ".jpg";
}

// The probe runs with the process's identity, and the caller's returns when callerIdentity goes
// out of scope. Failure of the probe only switches the external tool off; JPEG support is reported
// in either case.
int DesktopThumbnails::initThumbnailGeneration() {
    ScopedIdentity callerIdentity;
    User::revertThreadIdentity();
    int result = 0;
    try {
        result = detectThumbnailCapability();
    } catch (...) {
        result = 0;
    }
    externalThumbnails = result != 0;
    jpegThumbnails = true;
    ZLOG_INFO << "Internal thumbnail generation (jpeg only) activated.";
    return result != 0 ? result : MODE_JPEG;
}

// Returns MODE_ALL when a tool answers and the processor is fast enough or its speed is unknown,
// else 0. The lock is held throughout, including while the candidate programs run, so a concurrent
// toolProgram waits for the outcome.
int DesktopThumbnails::detectThumbnailCapability() {
    std::lock_guard<std::mutex> lock(probeMtx);
    ZLOG_INFO << "Testing external thumbnail generation";
    try {
        const std::string folder =
            options.installFolder.empty() ? FileTools::getDataDir() : options.installFolder;
        // Once a probe has fallen back to the system's tools, later probes skip the install folder
        // until resetProbe.
        if (!systemImageTool) {
            // A working convert ends the test, so magick is tried only after convert has failed.
            // The successful call has already stored the name in imageTool.
            if (!testImageGenerator(folder + "/convert", "convert") &&
                !testImageGenerator(folder + "/magick", "magick"))
                systemImageTool = true;
        }
        ZLOG_INFO << "System convert = " << (systemImageTool ? 1 : 0);
        // Holds as it stands when the install folder supplied the tool; only the system's tools
        // still have to be tried.
        bool found = true;
        if (systemImageTool) {
            const std::string convert = systemToolProgram("convert");
            const std::string magick = systemToolProgram("magick");
            // The full program is passed as the name too, because toolProgram returns a system
            // tool without putting a folder in front.
            found = testImageGenerator(convert, convert) || testImageGenerator(magick, magick);
        }
        if (!found) {
            ZLOG_INFO << "No external image processor found";
            ZLOG_INFO << "imagemagick not detected.";
        } else {
            ZLOG_INFO << "External image processor detected";
            const std::map<std::string, std::string> cpu =
                FileTools::readKeyValueFile(options.cpuInfo, ":", "#", true);
            const auto bogomips = cpu.find(BOGOMIPS_KEY);
            // Stays true when the processor reports no value, so an unknown speed does not disable
            // the tool.
            bool active = true;
            if (bogomips == cpu.end() || bogomips->second.empty()) {
                ZLOG_INFO << "CPU BogoMIPs reports: Unknown";
            } else {
                // Read as /proc writes it, whatever the process's locale.
                std::istringstream in(bogomips->second);
                in.imbue(std::locale::classic());
                double value = 0;
                in >> value;
                // Caught at the end of this method, so a value that is present but unreadable
                // disables the tool, unlike a missing one.
                if (in.fail()) throw std::runtime_error("unreadable bogomips: " + bogomips->second);
                ZLOG_INFO << "CPU BogoMIPs reports: " << value;
                active = value > FAST_BOGOMIPS;
            }
            ZLOG_INFO << "External thumbnail generation active: " << (active ? 1 : 0);
            reportedThumbnails = active;
            return active ? MODE_ALL : 0;
        }
    } catch (...) {
        ZLOG_INFO << "Error during thumbnail capability detection";
    }
    ZLOG_INFO << "External thumbnail generation deactivated.";
    reportedThumbnails = false;
    return 0;
}

// With folder "/usr/bin" and tool "convert" this gives "/usr/bin/convert" if that can be executed.
// Otherwise the bare name is returned and the search path decides.
std::string DesktopThumbnails::systemToolProgram(const std::string& tool) const {
    // The system's own copy comes before whatever else PATH names first.
    if (!options.systemToolFolder.empty()) {
        const std::string program = options.systemToolFolder + "/" + tool;
        if (::access(program.c_str(), X_OK) == 0) return program;
    }
    return tool;
}

// On success this also records tool in imageTool, so probeMtx must be held by the caller. A
// failure leaves the previous name in place.
bool DesktopThumbnails::testImageGenerator(const std::string& program, const std::string& tool) {
    const CommandLine command = CommandLine(program).arg("-version");
    ZLOG_INFO << "Testing image generator: " << command.toString();
    char buffer[LINE_BUFFER];
    const int status = FileTools::runCommand(command, buffer, sizeof buffer, nullptr, std::string(),
                                             true, nullptr, options.probeTimeoutMillis);
    // Exit codes 0 and 1 both count as proof that the program exists and runs; anything else, a
    // timeout included, rejects it.
    if (status != 0 && status != 1) return false;
    imageTool = tool;
    return true;
}

// Copies the name under the lock because another instance's probe may be changing it. With install
// folder "/opt/app" and tool "magick" the result is "/opt/app/magick".
std::string DesktopThumbnails::toolProgram() const {
    std::lock_guard<std::mutex> lock(probeMtx);
    if (systemImageTool) return imageTool;
    const std::string folder =
        options.installFolder.empty() ? FileTools::getDataDir() : options.installFolder;
    return folder + "/" + imageTool;
}

std::unique_ptr<std::string> DesktopThumbnails::getThumbnail(const std::string& path,
                                                             const GetResourceParams& params) {
    // The account's identity opens the source and is back on every way out.
    ScopedIdentity callerIdentity;
    // Must happen before the identity is reverted: this open is what tests the account's right to
    // read the file.
    const Descriptor source(openSource(path));
    if (source.fd < 0) {
        ZLOG_INFO << "Thumbnail source cannot be read: " << path;
        return nullptr;
    }
    // Recorded while the thread still acts as the account. After the next line it would describe
    // the process instead, and the image tool would run with the wrong identity.
    const AccountIdentity account = AccountIdentity::ofCallingThread();
    User::revertThreadIdentity();
    return elevatedGetThumbnail(path, source.fd, account, params);
}

// Runs with the process's identity. The image content should be taken from sourceFd only, since
// reopening path here would bypass the account's permissions. Null means a bad size, no suitable
// generator or a failed generation.
std::unique_ptr<std::string> DesktopThumbnails::elevatedGetThumbnail(
    const std::string& path, int sourceFd, const AccountIdentity& account,
    const GetResourceParams& params) {
    const int64_t width = params.getWidth();
    const int64_t height = params.getHeight();
    const bool bestFit = params.isBestFit();
    // Sizes reach the scaler and the tool's geometry as 32-bit numbers.
    if (!inSizeRange(width) || !inSizeRange(height)) {
        ZLOG_INFO << "Invalid thumbnail size " << width << "x" << height << ": " << path;
        return nullptr;
    }
    int counter = 0;
    {
        // Covers the lookup and the counter but not the generation, so slow images do not block
        // other requests. Two requests that miss the same entry both generate it, each with its
        // own counter and folder.
        std::lock_guard<std::mutex> lock(thumbnailMtx);
        uint64_t size = 0;
        const std::unique_ptr<char[]> cached = cache.getThumbnail(path, width, height, bestFit, size);
        if (cached) {
            ZLOG_INFO << "Desktop::elevatedGetThumbnail():Successfully got thumbnail data from thumb cache for input file: "
                      << path;
            return encodeThumbnail(cached.get(), size, params);
        }
        counter = thumbnailCounter++;
    }
    // Every temporary file of this request lives in a folder of its own.
    const PrivateFolder work(WORK_FOLDER_PREFIX);
    const std::string temp = work.file(TEMP_PREFIX + std::to_string(counter) + ".jpg");

    // Stays false when the scaler refuses or throws, and a JPEG then gets a second chance with the
    // external tool.
    bool internal = false;
    if (EpegThumbs::isJpeg(path)) {
        try {
            internal = EpegThumbs::generateThumbnail(sourceFd, path, temp, width, height, bestFit,
                                                     params.getQuality());
        } catch (const std::exception& e) {
            ZLOG_INFO << "Internal thumbnail generation failed: " << e.what();
        }
    }
    if (internal) return finishThumbnail(temp, path, params);
    if (!externalThumbnails) {
        ZLOG_INFO << "No thumbnail generator for file type:  " << path;
        return nullptr;
    }
    bool made = false;
    try {
        made = runImageTool(path, sourceFd, account, temp, params);
    } catch (const std::exception& e) {
        ZLOG_WARNING << "Error processing thumbnail: " << e.what();
    } catch (...) {
        ZLOG_WARNING << "Unknown error processing thumbnail";
    }
    if (made) return finishThumbnail(temp, path, params);
    File(temp).remove();
    ZLOG_INFO << "Unable to generate thumbnail:  " << path;
    return nullptr;
}

// True means that finishThumbnail should look for a result, not that tempPath exists: an animation
// may have left only numbered frames. Exceptions from the folder or the copying are handled by the
// caller.
bool DesktopThumbnails::runImageTool(const std::string& path, int sourceFd,
                                     const AccountIdentity& account, const std::string& tempPath,
                                     const GetResourceParams& params) {
    // The coder comes from the registered type: a name or content the
    // account chose never picks one that reads other files.
    const std::string coder = Thumbnails::imageCoder(path);
    if (coder.empty()) {
        ZLOG_INFO << "No image coder for file type: " << path;
        return false;
    }
    // The tool runs as the account, in a folder of the account's that also
    // takes its temporary files; only its output is copied out.
    const AccountFolder work(ACCOUNT_FOLDER_PREFIX, account);
    work.copyIn(sourceFd, SOURCE_NAME);
    // The same base name is used in both folders, so the frame names derived from tempPath also
    // match what the tool writes.
    const std::string output = File(tempPath).getName();
    CommandLine command(toolProgram());
    // The ">" lets the tool shrink but not enlarge: 1600x1200 with "200x200>" becomes 200x150,
    // while 100x80 keeps its size. Orientation is applied before scaling, so a 4000x3000 picture
    // marked as turned by a quarter is fitted as 3000x4000 and becomes 150x200.
    command.args({"-define", "registry:temporary-path=" + work.path(), "-quiet",
                  coder + ":" + work.file(SOURCE_NAME), "-auto-orient", "-thumbnail",
                  std::to_string(params.getWidth()) + "x" + std::to_string(params.getHeight()) + ">",
                  "-quality", std::to_string(params.getQuality()), work.file(output)});
    ZLOG_INFO << "Generating thumbnail using: " << command.toString();
    char buffer[LINE_BUFFER];
    const int status = FileTools::runCommandAs(command, account, work.path(), buffer, sizeof buffer,
                                               nullptr, std::string(), options.toolTimeoutMillis);
    // Tested before anything is copied out, so a partial image cannot reach the cache.
    if (status == FileTools::COMMAND_TIMED_OUT) {
        // A killed tool's output is cut short.
        ZLOG_INFO << "Error generating thumbnail, result=" << status;
        return false;
    }
    // What finishing reads: the image, else an animation's first frame.
    if (!work.copyOut(output, tempPath)) {
        const std::string firstFrame = animationFrameName(tempPath, 0);
        work.copyOut(File(firstFrame).getName(), firstFrame);
    }
    // Success is accepted without checking tempPath, because for an animation only the first frame
    // may have been copied.
    if (status == 0) return true;
    // The tool may report an error and still have written an image. That image is used if it is
    // there under its main name; a first frame alone is not enough after an error.
    if (!File(tempPath).exists()) {
        ZLOG_INFO << "Error generating thumbnail, result=" << status;
        return false;
    }
    ZLOG_INFO << "Error returned generating thumbnail but destination detected, result=" << status;
    ZLOG_INFO << "Attempting to use data in destination file";
    return true;
}

// Reads the result, caches it and cleans up. The files are removed whether or not anything could
// be read, and null is returned when there was no data.
std::unique_ptr<std::string> DesktopThumbnails::finishThumbnail(const std::string& tempPath,
                                                                const std::string& path,
                                                                const GetResourceParams& params) {
    uint64_t size = 0;
    std::unique_ptr<char[]> data = readWhole(tempPath, size);
    // Remembered separately because data may be filled from a frame below, and the cleanup needs
    // to know whether the main file was usable.
    const bool firstRead = data != nullptr;
    const bool gif = isGifFile(File(path));
    std::string read = tempPath;
    if (!data && gif) {
        ZLOG_INFO << "GIF thumbnail not found, looking for first frame of animation";
        read = animationFrameName(tempPath, 0);
        data = readWhole(read, size);
    }
    std::unique_ptr<std::string> result;
    if (data) {
        ZLOG_INFO << "Read temp file " << read << ", size=" << size;
        try {
            // The unencoded bytes are stored, so one entry serves both immediate and raw requests.
            // A failure to store costs only the caching, and the thumbnail is still returned.
            cache.putThumbnail(path, params.getWidth(), params.getHeight(), params.isBestFit(),
                               data.get(), size);
        } catch (const std::exception&) {
            ZLOG_INFO << "Unable to cache thumbnail: " << path;
        }
        result = encodeThumbnail(data.get(), size, params);
    }
    ZLOG_INFO << "Removing temporary file: " << tempPath;
    File(tempPath).remove();
    // Frames can exist for a GIF even when the main file was read, and for other types when it was
    // not, since runImageTool then copies a first frame. The loop stops at the first missing
    // index.
    if (gif || !firstRead) {
        for (int index = 0;; ++index) {
            const std::string frame = animationFrameName(tempPath, index);
            if (!File(frame).exists()) break;
            ZLOG_INFO << "Removing temporary gif animation file: " << frame;
            File(frame).remove();
        }
    }
    if (result) ZLOG_INFO << "Generated thumbnail:  " << result->size() << " bytes";
    return result;
}

// Immediate requests get base64 text, others the image bytes unchanged. The size is passed
// explicitly because image data may contain zero bytes.
std::unique_ptr<std::string> DesktopThumbnails::encodeThumbnail(const char* bytes, uint64_t size,
                                                                const GetResourceParams& params) {
    auto out = std::make_unique<std::string>();
    if (params.isImmediate()) {
        base64Encode(bytes, size, *out, true);
        ZLOG_INFO << "Encoded " << size << " bytes into " << out->size()
                  << " bytes base 64 encoded text";
    } else {
        out->assign(bytes, static_cast<size_t>(size));
    }
    return out;
}

}  // namespace tov_shared
