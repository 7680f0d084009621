// What the Samba tools and arp-scan print, as the tool layer reads it: the
// input's lines (each with its "\n") as share list, listing, NetBIOS name
// table and arp-scan output. The parsers' promises are checked on every
// result.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "common/StringTools.h"
#include "common/ZLog.h"
#include "network/ARPCache.h"
#include "network/LinuxNetwork.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        tov_shared::ZLog::setReportingLevel(tov_shared::LOG_FATAL + 1);
        return true;
    }();
    (void)quiet;
    using tov_shared::LinuxNetwork;
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> lines;
    // The line keeps its "\n" because end points one past it: "a\nb" becomes "a\n" and "b". A last
    // line without a line break is taken up to the end of the text.
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        lines.push_back(text.substr(at, end - at));
        at = end;
    }

    for (const std::string& name : LinuxNetwork::parseShareList(lines)) {
        // The test for an empty name comes first because back() on an empty string is undefined.
        FUZZ_CHECK(!name.empty() && name.back() != '$');
        FUZZ_CHECK(name.find('|') == std::string::npos);
        FUZZ_CHECK(tov_shared::StringTools::isValidUtf8(name));
    }

    std::vector<tov_shared::LightResourceInfo> infos;
    LinuxNetwork::parseListing(lines, infos);
    for (const auto& info : infos) {
        FUZZ_CHECK(info.getName().empty() || info.getName()[0] != '.');
        // A size of -1 is reserved for entries that can be entered; any other entry must carry a
        // real size, zero included.
        FUZZ_CHECK(info.isTraversable() ? info.getSize() == -1 : info.getSize() >= 0);
    }

    std::string server, workgroup;
    // The two names are not checked; the call only has to return normally on any lines.
    LinuxNetwork::parseNameStatus(lines, server, workgroup);

    std::vector<std::string> addresses;
    const bool room = tov_shared::ARPCache::parseScanOutput(lines, addresses);
    FUZZ_CHECK(addresses.size() <= tov_shared::ARPCache::MAX_ADDRESSES);
    // The result must be false exactly when the list has reached MAX_ADDRESSES.
    FUZZ_CHECK(room == (addresses.size() < tov_shared::ARPCache::MAX_ADDRESSES));
    for (size_t i = 0; i < addresses.size(); ++i) {
        FUZZ_CHECK(LinuxNetwork::isExactIPv4(addresses[i]));
        // Searching from i + 1 compares each pair once, and for the last address the range is
        // empty.
        FUZZ_CHECK(std::find(addresses.begin() + static_cast<long>(i) + 1, addresses.end(), addresses[i]) ==
                   addresses.end());
    }
    return 0;
}
