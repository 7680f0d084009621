// The update server's manifest reply: the input as the manifest, with the
// archive download handed in so that no request is made (it fetches
// nothing). Checked: a download only ever goes to the optional archive's
// place in the installation.
#include <boost/algorithm/string/predicate.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "common/FileTools.h"
#include "common/ZLog.h"
#include "updater/UpdateManifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz_support::ScratchDir scratch;
    static const bool ready = [] {
        tov_shared::ZLog::setReportingLevel(tov_shared::LOG_FATAL + 1);
        tov_shared::FileTools::setPaths(scratch.path + "/vessolin", "vessolinapp");
        return true;
    }();
    (void)ready;
    const std::string manifest(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> asked;
    const std::string core = tov_shared::processUpdateReport(
        manifest, [&asked](const tov_shared::URL& url, const std::string& path) {
            FUZZ_CHECK(boost::algorithm::ends_with(path, "/optional.zip"));
            asked.push_back(url.getText());
            return std::string();
        });
    (void)core;
    return 0;
}
