/*
 * Makes a JPEG thumbnail in up to two passes over the codec handle. The generateThumbnail
 * overloads both enter generateFrom, which has scaleFrom write a scaled, upright image to output +
 * ".scale" and then either renames that file to output or lets trimImage cut it into output. The
 * needTrim flag, cleared by scaleFrom, decides between the two. Sizes up to the scaled file are
 * those of the image as shown, and encodeShown turns them back into the stored axes for the codec.
 * Failures of the codec end as false, with the handle closed on each return path.
 */
#include "thumbs/EpegThumbs.h"

#include <unistd.h>

#include <climits>
#include <cmath>
#include <exception>
#include <memory>

#include "common/File.h"
#include "common/TimeTools.h"
#include "common/ZLog.h"
#include "thumbs/JThumb.h"
#include "thumbs/PrivateFolder.h"
#include "thumbs/Thumbnails.h"

namespace tov_shared {

namespace {

// Closes the handle on each way out of a function, early returns and exceptions included.
// unique_ptr skips the deleter for a null pointer, so a failed open needs no special case.
struct HandleCloser {
    void operator()(JThumbImage* im) const { jthumb_close(im); }
};
using Handle = std::unique_ptr<JThumbImage, HandleCloser>;

// EXIF orientations 5 to 8 include a quarter turn or a transposition, so width and height trade
// places; 2 to 4 only mirror or turn by 180 degrees. 0 (none in the file) and 1 need nothing.
bool swapsAxes(int orientation) { return orientation >= 5 && orientation <= 8; }
bool needsTurning(int orientation) { return orientation >= 2 && orientation <= 8; }

// The source's size as shown, after its EXIF orientation.
void shownSize(const JThumbImage* im, int& width, int& height) {
    jthumb_get_size(im, &width, &height);
    // An image stored as 4000x3000 with orientation 6 is reported as 3000x4000.
    if (swapsAxes(jthumb_get_orientation(im))) std::swap(width, height);
}

// Encodes the upright image of shown size nw x nh into destination.
bool encodeShown(JThumbImage* im, const std::string& destination, int nw, int nh, int quality) {
    const int orientation = jthumb_get_orientation(im);
    if (swapsAxes(orientation)) {
        // The codec takes the decode size in stored axes and turns the pixels afterwards. A shown
        // size of 100x200 with orientation 6 is therefore decoded to 200x100; passing 100x200
        // would distort the picture.
        jthumb_set_decode_size(im, nh, nw);
    } else {
        jthumb_set_decode_size(im, nw, nh);
    }
    // The output, size and colour space have to be set before the encode call, since the decode it
    // starts fixes size and colour space.
    jthumb_set_quality(im, quality);
    jthumb_set_file_output(im, destination.c_str());
    jthumb_set_colorspace(im, JTHUMB_RGB8);
    return jthumb_encode_upright(im, orientation) == 0;
}

// Tested on the 64-bit value: 4294967396 cast to a 32-bit int would typically pass as 100.
bool inIntRange(int64_t value) { return value >= 1 && value <= INT_MAX; }

// The source is a path, or a descriptor (fd >= 0) with path naming it.
JThumbImage* openSource(const std::string& path, int fd) {
    if (fd < 0) return jthumb_open_file(path.c_str());
    // The codec reads through a duplicate that shares this descriptor's offset, so a position left
    // by earlier reading would hide the JPEG header. A descriptor that can't seek, such as a pipe,
    // counts as a failed open.
    if (::lseek(fd, 0, SEEK_SET) != 0) return nullptr;
    return jthumb_open_descriptor(fd, path.c_str());
}

// With a descriptor the bytes come from that descriptor and path is not reopened, so the copy
// doesn't depend on the current identity being able to read path.
void copySource(const std::string& path, int fd, const std::string& destination) {
    if (fd < 0) {
        File(path).copy(destination, 1);
    } else {
        copyFromDescriptor(fd, destination, true);
    }
}

// Declared early because the public methods call it before its definition. Both unnamed namespace
// blocks are the same namespace within this source file.
bool scaleFrom(const std::string& source, int fd, const std::string& destination, bool bestfit,
               bool& needTrim, int width, int height, int quality);

bool generateFrom(const std::string& source, int fd, const std::string& output, int64_t width,
                  int64_t height, bool bestfit, int quality);

}  // namespace

bool EpegThumbs::isJpeg(const std::string& path) { return isJpegFile(File(path)); }

bool EpegThumbs::generateThumbnail(const std::string& source, const std::string& output,
                                   int64_t width, int64_t height, bool bestfit, int quality) {
    return generateFrom(source, -1, output, width, height, bestfit, quality);
}

bool EpegThumbs::generateThumbnail(int sourceFd, const std::string& source, const std::string& output,
                                   int64_t width, int64_t height, bool bestfit, int quality) {
    // Inside generateFrom a negative descriptor means "open the path", so a caller's failed open
    // has to stop here or source would be opened under the current identity.
    if (sourceFd < 0) return false;
    return generateFrom(source, sourceFd, output, width, height, bestfit, quality);
}

// needTrim is only ever cleared, so the caller sets it to true first. It can be cleared before an
// encode that then fails, so read it only after a true result.
bool EpegThumbs::scaleImage(const std::string& source, const std::string& destination,
                            bool bestfit, bool& needTrim, int width, int height, int quality) {
    return scaleFrom(source, -1, destination, bestfit, needTrim, width, height, quality);
}

namespace {

bool generateFrom(const std::string& source, int fd, const std::string& output, int64_t width,
                  int64_t height, bool bestfit, int quality) {
    const std::string intermediate = output + ".scale";
    ZLOG_INFO << "Generate thumbnail request name=" << source << ", width=" << width
              << ", height=" << height << ", bestfit=" << (bestfit ? 1 : 0);
    // Checked before narrowing: a wrapped value would ask for another size.
    if (!inIntRange(width) || !inIntRange(height)) {
        ZLOG_INFO << "Image scale destination size in invalid: " << source;
        return false;
    }
    const int64_t start = TimeTools::nowMillis();
    // Starts true because scaleFrom only clears it. A failed scale returns before output is
    // touched, leaving an earlier thumbnail in place.
    bool needTrim = true;
    if (!scaleFrom(source, fd, intermediate, bestfit, needTrim, static_cast<int>(width),
                   static_cast<int>(height), quality)) {
        // A failed encode may have left part of the intermediate behind.
        File(intermediate).remove();
        return false;
    }
    bool result = false;
    if (needTrim) {
        result = EpegThumbs::trimImage(intermediate, output, static_cast<int>(width),
                                       static_cast<int>(height), quality);
        // Runs whether or not the trim succeeded, as trimImage reports its failures as false. This
        // removal and the one of the old output sit outside any try block, so what they throw
        // reaches the caller.
        File(intermediate).remove(true);
    } else {
        File(output).remove(true);
        ZLOG_INFO << (bestfit ? "Renaming " : "No trim required: Renaming ") << intermediate
                  << " to " << output;
        const int error = File(intermediate).rename(output);
        result = error == 0;
        if (!result) {
            ZLOG_INFO << "Thumbnail rename failed, error=" << error << ": " << intermediate;
            File(intermediate).remove();
        }
    }
    ZLOG_TRACE << "(TIME) Thumbnail creation =" << (TimeTools::nowMillis() - start) / 1000.0
               << " seconds, image=" << source;
    return result;
}

bool scaleFrom(const std::string& source, int fd, const std::string& destination, bool bestfit,
               bool& needTrim, int width, int height, int quality) {
    Handle im(openSource(source, fd));
    if (!im) {
        ZLOG_INFO << "Could not open scale image: " << source;
        return false;
    }
    try {
        // Repeated here because scaleImage arrives without generateFrom's range check.
        if (width <= 0 || height <= 0) {
            ZLOG_INFO << "Image scale destination size in invalid: " << source;
            return false;
        }
        int sw = 0, sh = 0;
        shownSize(im.get(), sw, sh);
        // Also guards the divisions below against a zero source side.
        if (sw <= 0 || sh <= 0) {
            ZLOG_INFO << "Image scale source size in invalid: " << source;
            return false;
        }
        ZLOG_INFO << "Image scale source width=" << sw << ", height=" << sh;
        const int orientation = jthumb_get_orientation(im.get());
        // Both sides must be large enough. For a 1600x800 source, 2000x900 ends here, while
        // 2000x200 goes on to be scaled or cut.
        if (width >= sw && height >= sh) {
            ZLOG_INFO << "No scale required";
            needTrim = false;
            if (!needsTurning(orientation)) {
                ZLOG_INFO << "Copying  " << source << " to " << destination;
                // Nothing is re-encoded on this path, so quality has no effect.
                copySource(source, fd, destination);
                return true;
            }
            // A copy would keep the stored, sideways pixels.
            ZLOG_INFO << "Image orientation=" << orientation << ", encoding upright: " << destination;
            // Passing the shown size itself means the pixels are turned but not resized.
            if (!encodeShown(im.get(), destination, sw, sh, quality)) {
                ZLOG_INFO << "Image scale encoding failed: " << destination;
                return false;
            }
            ZLOG_INFO << "Image scale encoding complete: " << destination;
            return true;
        }
        const double sx = static_cast<double>(width) / sw;
        const double sy = static_cast<double>(height) / sh;
        // A 1600x800 source asked for 200x200 gives sx 0.125 and sy 0.25. bestfit takes 0.125 and
        // yields 200x100; crop takes 0.25 and yields 400x200, which still has to be cut.
        double factor = bestfit ? std::min(sx, sy) : std::max(sx, sy);
        // Prevents enlarging in crop mode: 2000x200 from 1600x800 gives a maximum of 1.25, held to
        // 1.0, so only the height is cut later.
        factor = std::min(factor, 1.0);
        const int nw = static_cast<int>(std::trunc(sw * factor));
        const int nh = static_cast<int>(std::trunc(sh * factor));
        ZLOG_INFO << "Image scale encoding width=" << nw << ", height=" << nh
                  << ", scaling factor=" << static_cast<int>(std::trunc(factor * 100)) << "%";
        if (!encodeShown(im.get(), destination, nw, nh, quality)) {
            ZLOG_INFO << "Image scale encoding failed: " << destination;
            return false;
        }
        // A bestfit result always passes. A crop passes when the proportions match the request,
        // otherwise one side sticks out and needTrim stays as the caller set it.
        if (width >= nw && height >= nh) {
            ZLOG_INFO << "Thumbnail resultant bounds requires no trim, signaling trim bypass";
            needTrim = false;
        }
        ZLOG_INFO << "Image scale encoding complete: " << destination;
        return true;
    } catch (const std::exception& e) {
        // Ending as false instead of throwing lets generateFrom go on to remove the intermediate.
        ZLOG_INFO << "Image scale exception caught: " << e.what();
    } catch (...) {
        ZLOG_INFO << "Image scale unknown exception caught";
    }
    return false;
}

}  // namespace

// Works in stored axes and ignores orientation, which suits generateFrom's intermediate:
// encodeShown has already turned it upright and written no EXIF.
bool EpegThumbs::trimImage(const std::string& source, const std::string& destination, int width,
                           int height, int quality) {
    Handle im(jthumb_open_file(source.c_str()));
    if (!im) {
        ZLOG_INFO << "Could not open trim image: " << source;
        return false;
    }
    try {
        if (width <= 0 || height <= 0) {
            ZLOG_INFO << "Image trim destination size in invalid: " << source;
            return false;
        }
        int sw = 0, sh = 0;
        jthumb_get_size(im.get(), &sw, &sh);
        if (sw <= 0 || sh <= 0) {
            ZLOG_INFO << "Image trim source size in invalid: " << source;
            return false;
        }
        ZLOG_INFO << "Image trim source width=" << sw << ", height=" << sh;
        if (width >= sw && height >= sh) {
            ZLOG_INFO << "No trim required";
            ZLOG_INFO << "Copying  " << source << " to " << destination;
            File(source).copy(destination, 1);
            return true;
        }
        // Half of the surplus is skipped on the left and top: 400 cut to 200 starts at x=100. With
        // an odd surplus the extra pixel is lost on the right or bottom, as 401 also starts at
        // 100.
        const int x = width < sw ? (sw - width) / 2 : 0;
        const int y = height < sh ? (sh - height) / 2 : 0;
        // A side shorter than requested is kept whole, so the result may be smaller than width x
        // height: 1600x800 cut to 2000x200 gives 1600x200 from y=300.
        const int bw = std::min(width, sw), bh = std::min(height, sh);
        ZLOG_INFO << "Image trim bounds: x=" << x << ", y=" << y << ", w=" << bw << ", h=" << bh;
        jthumb_set_decode_bounds(im.get(), x, y, bw, bh);
        jthumb_set_quality(im.get(), quality);
        jthumb_set_file_output(im.get(), destination.c_str());
        jthumb_set_colorspace(im.get(), JTHUMB_RGB8);
        // Decodes the whole image and encodes the rectangle anew, so a cropped thumbnail goes
        // through lossy encoding at this quality a second time.
        if (jthumb_trim(im.get()) != 0) {
            ZLOG_INFO << "Image trim encoding failed: " << destination;
            return false;
        }
        ZLOG_INFO << "Image trim encoding complete: " << destination;
        return true;
    } catch (const std::exception& e) {
        ZLOG_INFO << "Image trim exception caught: " << e.what();
    } catch (...) {
        ZLOG_INFO << "Image trim unknown exception caught";
    }
    return false;
}

}  // namespace tov_shared
