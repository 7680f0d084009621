// The PKI server's replies as the key exchange reads them, with the request
// handed in so that nothing leaves the process. The input's first byte picks
// whether the first key request is refused (401, so that the device
// registers and asks again); the rest holds the replies in order, separated
// by NUL bytes. Any failure must surface as an exception, never a crash.
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "common/FileTools.h"
#include "common/ZLog.h"
#include "data/PKIHandler.h"

using namespace tov_shared;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Whatever the settings write goes to a folder of the target's own.
    static fuzz_support::ScratchDir scratch;
    static const bool quiet = [] {
        ZLog::setReportingLevel(LOG_FATAL + 1);
        FileTools::setPaths(scratch.path + "/vessolin", "vessolinapp");
        return true;
    }();
    (void)quiet;
    if (size == 0) return 0;
    const bool refuseFirst = data[0] & 1;
    std::vector<std::string> replies;
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    for (size_t at = 0; at <= rest.size() && replies.size() < 3;) {
        size_t end = rest.find('\0', at);
        if (end == std::string::npos) end = rest.size();
        replies.push_back(rest.substr(at, end - at));
        at = end + 1;
    }
    size_t asked = 0;
    PKIHandler handler(nullptr, false,
                       [&](const std::string&, const std::string&, const std::string&, const std::string&,
                           int32_t& status, std::string& body) {
                           const size_t n = asked++;
                           body = n < replies.size() ? replies[n] : std::string();
                           status = (n == 0 && refuseFirst) ? 401 : 200;
                           return status == 200;
                       });
    std::string authorization = "auth-fuzz";
    bool renewed = false;
    try {
        handler.freeKey(handler.CmdGetKey("dG9rZW4tb2YtdHdlbHZlLWJ5dGVz", "https://pki.test/", authorization, 0x01,
                                          &renewed, false));
    } catch (const std::exception&) {
    }
    return 0;
}
