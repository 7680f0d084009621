// Unpacking of a downloaded update archive: the input as the zip, unpacked
// as a core archive and again as an optional module. Checked: the archive
// file is gone afterwards, a refused archive leaves no staging or module
// folder, and nothing unpacked is a link or lies outside its folder.
#include <sys/stat.h>

#include <boost/filesystem.hpp>

#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "common/FileTools.h"
#include "common/ZLog.h"
#include "updater/ArchiveExtractor.h"

namespace {

bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// Every entry below folder is a plain file or folder.
bool plainTree(const std::string& folder) {
    boost::system::error_code ec;
    for (boost::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const auto status = it->symlink_status(ec);
        if (ec || boost::filesystem::is_symlink(status)) return false;
        if (!boost::filesystem::is_regular_file(status) && !boost::filesystem::is_directory(status)) return false;
    }
    return !ec;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz_support::ScratchDir scratch;
    static const bool ready = [] {
        tov_shared::ZLog::setReportingLevel(tov_shared::LOG_FATAL + 1);
        ::mkdir((scratch.path + "/vessolinapp").c_str(), 0755);
        tov_shared::FileTools::setPaths(scratch.path + "/vessolin", "vessolinapp");
        return true;
    }();
    (void)ready;
    const std::string archive = scratch.file("update.zip");
    boost::system::error_code ec;
    for (const bool optional : {false, true}) {
        fuzz_support::writeFile(archive, data, size);
        const std::string target = optional ? scratch.file("module") : tov_shared::coreStagingFolder(archive);
        std::string agent;
        const bool unpacked = tov_shared::extractArchive(archive, "2.0.0", agent, optional, target);
        FUZZ_CHECK(!exists(archive));
        if (unpacked) {
            FUZZ_CHECK(plainTree(target));
        } else {
            FUZZ_CHECK(!exists(target));
        }
        boost::filesystem::remove_all(target, ec);
    }
    // Nothing beside the scratch folder's own entries.
    int entries = 0;
    for (boost::filesystem::directory_iterator it(scratch.path, ec), end; !ec && it != end; it.increment(ec)) ++entries;
    FUZZ_CHECK(entries == 1);
    return 0;
}
