// JPEG to JPEG thumbnails with the internal codec (JThumb.h), no external
// tool. Stateless: requests may run at once on separate threads as long as
// each has its own output path (the ".scale" intermediate derives from it).
//
// bestfit: the thumbnail fits inside width x height, proportions kept.
// crop: it covers width x height and is then cut to it around the centre.
// An image is never enlarged. Sizes are of the image as shown: an EXIF
// orientation is applied, so the thumbnail is upright and carries no EXIF.
#pragma once

#include <cstdint>
#include <string>

namespace tov_shared {

class EpegThumbs {
public:
    EpegThumbs() = delete;

    // By the file name's extension ("jpg", "jpeg", any case); not opened.
    static bool isJpeg(const std::string& path);
    // True when output holds the thumbnail; false sends the caller to its
    // external tool. Sizes outside 1..INT32_MAX are refused. Errors removing
    // the intermediate or an old output reach the caller.
    static bool generateThumbnail(const std::string& source, const std::string& output,
                                  int64_t width, int64_t height, bool bestfit, int quality);
    // The same, decoding from sourceFd (read from its start; the caller keeps
    // it), so the caller can open the file under one identity and write the
    // thumbnail under another. source names the file in the log only.
    static bool generateThumbnail(int sourceFd, const std::string& source, const std::string& output,
                                  int64_t width, int64_t height, bool bestfit, int quality);
    // Scales source into destination; clears needTrim when the result needs
    // no cut (bestfit, or a crop that already fits).
    static bool scaleImage(const std::string& source, const std::string& destination,
                           bool bestfit, bool& needTrim, int width, int height, int quality);
    // Cuts the centre width x height (at most the source's size) out of source.
    static bool trimImage(const std::string& source, const std::string& destination, int width,
                          int height, int quality);
};

}  // namespace tov_shared
