// The configuration file ".vessolin-config": any text is read (or refused);
// what was read is written, and that file reads back and writes out the same.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include <dirent.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "common/FileTools.h"
#include "common/ZLog.h"
#include "config/DataHandler.h"
#include "fuzz/FuzzSupport.h"

using namespace tov_shared;

namespace {
fuzz_support::ScratchDir& scratch() {
    static fuzz_support::ScratchDir dir;
    return dir;
}

// The last limit of open files the code under test asked for.
struct rlimit openFilesAsked;
bool openFilesWereAsked = false;

int openDescriptors() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return -1;
    int count = 0;
    while (::readdir(dir)) ++count;
    ::closedir(dir);
    return count;
}
}  // namespace

// A file's "file-max" becomes the process's soft and hard limit of open
// files. Applied, a value as low as 3 would leave the fuzzer no descriptor
// for its corpus, and a lowered hard limit stays lowered without
// CAP_SYS_RESOURCE. So that limit is only kept here, and checked against
// the value read; any other limit is set.
extern "C" int setrlimit(int resource, const struct rlimit* limit) noexcept {
    if (resource != RLIMIT_NOFILE) return static_cast<int>(::syscall(SYS_prlimit64, 0, resource, limit, nullptr));
    openFilesAsked = *limit;
    openFilesWereAsked = true;
    return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Silent: with no log consumer running, every line would be kept.
    ZLog::setReportingLevel(LOG_FATAL + 1);
    FileTools::setPaths(scratch().file("vessolin.connector"), "vessolinapp");
    return 0;
}

// Reads the file into fresh settings and writes them back; false when the
// read or the write failed.
bool readAndWrite() {
    DataHandler::getSettings()->reset();
    openFilesWereAsked = false;
    if (!DataHandler::readSettings(false)) return false;
    const auto fileMax = static_cast<rlim_t>(static_cast<int64_t>(DataHandler::getSettings()->getFileMax()));
    FUZZ_CHECK(openFilesWereAsked && openFilesAsked.rlim_cur == fileMax && openFilesAsked.rlim_max == fileMax);
    try {
        DataHandler::writeSettings();
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

// Puts the settings back to their defaults when the input ends, so that an
// input frees what it allocated (else every input with more values than the
// one before costs a full leak scan).
struct DefaultsAtEnd {
    ~DefaultsAtEnd() { DataHandler::getSettings()->reset(); }
};

// An input, read and written three times, leaves no descriptor open.
struct NoDescriptorLeft {
    const int before = openDescriptors();
    ~NoDescriptorLeft() { FUZZ_CHECK(openDescriptors() == before); }
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const NoDescriptorLeft descriptors;
    const DefaultsAtEnd defaults;
    const std::string file = FileTools::getDefaultConfigFile();
    fuzz_support::writeFile(file, data, size);
    // The first write may normalise what was read (a value's surrounding
    // spaces, say); from then on a file reads back as what was written.
    if (!readAndWrite()) return 0;
    FUZZ_CHECK(readAndWrite());
    const std::string written = fuzz_support::readFile(file);
    FUZZ_CHECK(readAndWrite());
    const std::string rewritten = fuzz_support::readFile(file);
    if (rewritten != written)
        std::fprintf(stderr, "written:\n%s\nread back and written:\n%s\n", written.c_str(), rewritten.c_str());
    FUZZ_CHECK(rewritten == written);
    return 0;
}
