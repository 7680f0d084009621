// DIDL-Lite results of Browse and Search: parsed, split into objects and
// turned into resource entries as the resource layer asks for them.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "common/ZLog.h"
#include "upnp/DidlListing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // No logger runs here: lines would only pile up in its queue.
    static const bool quiet = (tov_shared::ZLog::setReportingLevel(tov_shared::LOG_FATAL + 1), true);
    (void)quiet;
    tov_shared::DocumentWrapper document(std::string(reinterpret_cast<const char*>(data), size));
    if (!document.isValid()) return 0;
    std::size_t seen = 0;
    for (const auto& file : tov_shared::DidlListing::readObjects(document)) {
        seen += file.getPrimaryURL().size() + tov_shared::UPNPFile::toDisplayName(file.getTitle()).size();
        try {
            seen += file.toResourceInfo(tov_shared::UPNPFile::THUMBNAILS_SUPPORTED).getProperties().size();
        } catch (const std::exception&) {
            // An object without an id makes no entry; the callers see why.
        }
    }
    return seen == static_cast<std::size_t>(-1);
}
