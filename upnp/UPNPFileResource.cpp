/*
 * Copies one resource element's URL and attributes into texts, then traces them. Nothing is
 * converted or checked here, so a missing attribute is not reported and a caller wanting a number
 * must parse it, as UPNPFile::sizeOf does.
 */
#include "UPNPFileResource.h"

#include "common/ZLog.h"

namespace tov_shared {

// The channel count is the one attribute whose name differs from its field: it is read from
// "nrAudioChannels".
UPNPFileResource::UPNPFileResource(const DocumentWrapper::Tree& node)
    : url(DocumentWrapper::getString(node, "")),
      size(DocumentWrapper::getString(node, "<xmlattr>.size")),
      duration(DocumentWrapper::getString(node, "<xmlattr>.duration")),
      bitrate(DocumentWrapper::getString(node, "<xmlattr>.bitrate")),
      sampleFrequency(DocumentWrapper::getString(node, "<xmlattr>.sampleFrequency")),
      audioChannels(DocumentWrapper::getString(node, "<xmlattr>.nrAudioChannels")),
      resolution(DocumentWrapper::getString(node, "<xmlattr>.resolution")) {
    ZLOG_TRACE << "Processing " << *this;
}

std::ostream& operator<<(std::ostream& os, const UPNPFileResource& r) {
    return os << "file resource: res=" << r.getURL() << ", size=" << r.getSize() << ", duration=" << r.getDuration()
              << ", bitrate=" << r.getBitrate() << ", sample frequency=" << r.getSampleFrequency()
              << ", audio channels=" << r.getAudioChannels() << ", resolution=" << r.getResolution();
}

}  // namespace tov_shared
