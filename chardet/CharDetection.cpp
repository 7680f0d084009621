#include "chardet/CharDetection.h"

#include <chardet.h>

#include <memory>
#include <string>

#include "common/FileTools.h"
#include "common/ZLog.h"

namespace tov_shared {

namespace {

const char* const kDefaultCharset = "UTF-8";
const double kMinConfidence = 0.2;

// Owns one result object and frees it, with the name it holds, on every path.
class DetectResult {
public:
    DetectResult() : obj_(detect_obj_init()) {}
    ~DetectResult() {
        if (obj_) detect_obj_free(&obj_);
    }
    DetectResult(const DetectResult&) = delete;
    DetectResult& operator=(const DetectResult&) = delete;
    DetectObj* get() const { return obj_; }
    DetectObj** place() { return &obj_; }

private:
    DetectObj* obj_;
};

// Runs the detector over exactly length bytes. Releases without a binary-safe
// entry point (before 1.0.5) read up to a NUL only, so they get a terminated
// copy; an empty text is "no result" as in the binary-safe releases, which
// the older ones would call ASCII.
short runDetector(const char* data, uint64_t length, DetectObj** obj) {
    if (length == 0) return CHARDET_NO_RESULT;
#ifdef CHARDET_BINARY_SAFE
    return ::detect_r(data, static_cast<size_t>(length), obj);
#else
    std::string copy(data, static_cast<size_t>(length));
    return ::detect(copy.c_str(), obj);
#endif
}

}  // namespace

std::string CharDetection::detect(const char* data, uint64_t length) {
    std::string result = kDefaultCharset;
    ZLOG_INFO << "Checking data heuristically, data size = " << length << " ,default char set = " << result;

    DetectResult obj;
    if (!obj.get()) {
        ZLOG_WARNING << "Character encoding memory allocation failed";
        return result;
    }
    short status = runDetector(data, length, obj.place());
    switch (status) {
        case CHARDET_NO_RESULT:
            ZLOG_WARNING << "Failed to detect char set!";
            break;
        case CHARDET_NULL_OBJECT:
            ZLOG_WARNING << "Character encoding memory allocation failed during detect_obj_init";
            break;
        case CHARDET_OUT_OF_MEMORY:
            ZLOG_WARNING << "Character encoding memory allocation failed during processing";
            break;
        default: {
            ZLOG_INFO << "detected = true";
            const char* name = obj.get()->encoding;
            double confidence = obj.get()->confidence;
            if (confidence < kMinConfidence) {
                ZLOG_INFO << "Detected char set = " << (name ? name : "unknown") << " ,but obj->confidence = "
                          << confidence << " ,which is less than 0.2, setting detected = false";
            } else {
                if (name) result = name;
                ZLOG_INFO << "Encoding detected=" << result << ", confidence=" << static_cast<int>(confidence * 100)
                          << "%";
            }
            break;
        }
    }
    return result;
}

std::string CharDetection::detectFile(const std::string& path) {
    std::string result = kDefaultCharset;
    ZLOG_INFO << "Detecting character set, file=" << path;
    uint64_t length = 0;
    std::unique_ptr<char[]> head = FileTools::readFileRange(path, 0, kMaxFileBytes, length);
    if (head) result = detect(head.get(), length);
    ZLOG_INFO << "Detected character set=" << result;
    return result;
}

}  // namespace tov_shared
