// The configuration file ".vessolin-config": any text is read (or refused);
// what was read is written, and that file reads back and writes out the same.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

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
}  // namespace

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
    if (!DataHandler::readSettings(false)) return false;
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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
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
