// One "res" element of a DIDL-Lite object: the media URL and the attributes
// the client reads, all as texts exactly as the server wrote them.
#pragma once

#include <ostream>
#include <string>

#include "DocumentWrapper.h"

namespace tov_shared {

class UPNPFileResource {
public:
    explicit UPNPFileResource(const DocumentWrapper::Tree& node);

    std::string getURL() const { return url; }
    std::string getSize() const { return size; }
    std::string getDuration() const { return duration; }
    std::string getBitrate() const { return bitrate; }
    std::string getSampleFrequency() const { return sampleFrequency; }
    std::string getAudioChannels() const { return audioChannels; }
    std::string getResolution() const { return resolution; }

private:
    std::string url;
    std::string size;
    std::string duration;
    std::string bitrate;
    std::string sampleFrequency;
    std::string audioChannels;
    std::string resolution;
};

std::ostream& operator<<(std::ostream& os, const UPNPFileResource& resource);

}  // namespace tov_shared
