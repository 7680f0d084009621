/*
 * Writes a request as one line of text for the log, field by field, with the token masked, and
 * with the report and the zip paths added only when the request has them.
 */
#include "data/DataRequest.h"

#include "shared/lightAPI/RequestParams.h"

namespace tov_shared {

namespace {
const char* flag(bool value) { return value ? "true" : "false"; }
}  // namespace

std::ostream& operator<<(std::ostream& os, const DataRequest& r) {
    // Read once and shown both as the number and bit by bit: 5 (0x01 and 0x04) gives use
    // encryption and client attestation true, tovane attestation false.
    const int32_t security = r.getSecurity();
    os << "DataRequest: command= " << r.getCommand() << ", resource=" << r.getResource()
       << ", range=" << r.getRange() << ", resource size=" << r.getSize()
       << ", thumbnail data=" << static_cast<const void*>(r.getThumbnailData().get()) << ", mode=" << revisionModeToName(r.getMode())
       << ", uidCreator=" << r.getUidCreator() << ", rvid=" << r.getRvid()
       << ", token=xxxxxxxx" << ", view only=" << flag(r.isViewOnly())
       << ", view only mime=" << r.getViewOnlyMime() << ", security=" << security
       << ", use encryption=" << flag(security & DataRequest::SECURITY_ENCRYPT)
       << ", client attestation=" << flag(security & DataRequest::SECURITY_CLIENT_ATTESTATION)
       << ", tovane attestation=" << flag(security & DataRequest::SECURITY_TOVANE_ATTESTATION)
       << ", server scanned=" << flag(r.isServerScanned());
    // Like the thumbnail above, the report appears as its address, not its content.
    if (r.getReport()) os << ", report generation=" << static_cast<const void*>(r.getReport().get());
    if (r.hasZipPaths()) {
        os << ", zip paths[";
        bool first = true;
        for (const auto& path : r.getZipPaths()) {
            os << (first ? " " : ", ") << path;
            first = false;
        }
        os << " ]";
    }
    return os;
}

}  // namespace tov_shared
