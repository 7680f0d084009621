// Fixtures for the codec tests: images made by ImageMagick and libjpeg-turbo's
// tools once per test binary (FixtureCache.h), PNM reading, and a reader of
// JPEG marker segments written from the file format (not from the layer's
// code).
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/tests/FixtureCache.h"
#include "common/tests/TestSupport.h"
#include "common/tests/suite/TestPaths.h"
#include "thumbs/JThumb.h"

namespace tov_shared {
namespace jthumb_testing {

using testing_support::CommandStage;
using testing_support::readAll;
using testing_support::sharedFixtures;
using testing_support::TempDir;
using testing_support::writeText;

// ImageMagick by its full path: another "convert" may come first on PATH.
constexpr const char* kConvert = "/usr/bin/convert";
constexpr const char* kIdentify = "/usr/bin/identify";

// Runs argv without a shell; stdout into *out when given. The exit status.
inline int run(const std::vector<std::string>& argv, std::string* out = nullptr) {
    int pipefd[2];
    if (::pipe(pipefd) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        ::dup2(pipefd[1], 1);
        const int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, 2);
        ::close(pipefd[0]);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(pipefd[1]);
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(pipefd[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    ::close(pipefd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (out) *out = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline void mustRun(const std::vector<std::string>& argv, std::string* out = nullptr) {
    std::string line;
    for (const auto& a : argv) line += a + " ";
    ASSERT_EQ(run(argv, out), 0) << line;
}

// The command that writes a plasma picture (deterministic seed) of the given
// size as a JPEG to path.
inline std::vector<std::string> plasmaJpeg(const std::string& path, int width, int height,
                                           const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv{kConvert, "-seed", "7", "-size", std::to_string(width) + "x" + std::to_string(height),
                                  "plasma:"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(path);
    return argv;
}

inline std::string splicePath() { return std::string(TEST_SOURCE_DIR) + "/splice_segments.py"; }

struct Pnm {
    int width = 0, height = 0, channels = 0;
    std::string pixels;
};

// Binary PGM (P5) or PPM (P6) with maxval 255.
inline Pnm readPnm(const std::string& path) {
    const std::string data = readAll(path);
    Pnm pnm;
    size_t pos = 2;
    auto number = [&]() {
        while (pos < data.size() && (isspace(static_cast<unsigned char>(data[pos])) || data[pos] == '#')) {
            if (data[pos] == '#')
                while (pos < data.size() && data[pos] != '\n') ++pos;
            else
                ++pos;
        }
        int value = 0;
        while (pos < data.size() && isdigit(static_cast<unsigned char>(data[pos]))) value = value * 10 + (data[pos++] - '0');
        return value;
    };
    if (data.size() < 2 || data[0] != 'P' || (data[1] != '5' && data[1] != '6')) return pnm;
    pnm.channels = data[1] == '5' ? 1 : 3;
    pnm.width = number();
    pnm.height = number();
    number();
    pnm.pixels = data.substr(pos + 1);
    return pnm;
}

struct Segment {
    int marker;
    std::string payload;
};

// The marker segments before the first SOS, and the bytes from SOS to the end.
struct JpegLayout {
    std::vector<Segment> segments;
    std::string scan;
    bool valid = false;
};

inline JpegLayout parseJpeg(const std::string& data) {
    JpegLayout layout;
    if (data.size() < 4 || static_cast<unsigned char>(data[0]) != 0xFF || static_cast<unsigned char>(data[1]) != 0xD8)
        return layout;
    size_t pos = 2;
    while (pos + 4 <= data.size() && static_cast<unsigned char>(data[pos]) == 0xFF) {
        const int marker = static_cast<unsigned char>(data[pos + 1]);
        const size_t length = static_cast<unsigned char>(data[pos + 2]) << 8 | static_cast<unsigned char>(data[pos + 3]);
        if (marker == 0xDA) {
            layout.scan = data.substr(pos);
            layout.valid = true;
            return layout;
        }
        if (length < 2 || pos + 2 + length > data.size()) return layout;
        layout.segments.push_back({marker, data.substr(pos + 4, length - 2)});
        pos += 2 + length;
    }
    return layout;
}

// COM (0xFE) and APP7 (0xE7) segments in file order.
inline std::vector<Segment> commentAndApp7(const JpegLayout& layout) {
    std::vector<Segment> kept;
    for (const auto& s : layout.segments)
        if (s.marker == 0xFE || s.marker == 0xE7) kept.push_back(s);
    return kept;
}

struct CloseImage {
    void operator()(JThumbImage* im) const { jthumb_close(im); }
};
using ImagePtr = std::unique_ptr<JThumbImage, CloseImage>;

struct FreePixels {
    void operator()(unsigned char* p) const { jthumb_free_pixels(p); }
};
using PixelsPtr = std::unique_ptr<unsigned char, FreePixels>;

inline std::string identify(const std::string& format, const std::string& path) {
    std::string out;
    run({kIdentify, "-format", format, path}, &out);
    return out;
}

}  // namespace jthumb_testing
}  // namespace tov_shared
