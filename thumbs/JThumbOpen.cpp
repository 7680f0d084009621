// Opening a JThumbImage, its settings, release, and the error plumbing.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <jerror.h>

#include "thumbs/JThumbInternal.h"

namespace tov_shared {

// The library's source manager over the caller's block.
struct JThumbMemorySource {
    jpeg_source_mgr pub;
};

namespace {

constexpr int kApp1 = JPEG_APP0 + 1;
constexpr int kApp7 = JPEG_APP0 + 7;
constexpr const char* kThumbPrefix = "Thumb::";

// Replaces the library's default handler, which would exit the process. The cast works because err
// points at the handle's jerr, which must therefore stay the first member of JThumbImage. The jump
// needs a live jthumb_guarded frame, so library calls that can fail belong inside one.
void jthumb_fatal_error(j_common_ptr cinfo) {
    JThumbImage* im = reinterpret_cast<JThumbImage*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, im->message);
    std::longjmp(im->jump, 1);
}

// Warnings (a truncated memory block) are expected and counted; a daemon's
// stderr is no place for them.
void jthumb_quiet_message(j_common_ptr) {}

const JOCTET kEndOfImage[2] = {0xFF, JPEG_EOI};

// Used for both init and term: the block is attached whole, so there is nothing to prepare or
// release.
void memory_noop(j_decompress_ptr) {}

// The source starts with the whole block, so a call here means the data has run out. A made-up
// end-of-image marker lets the library finish a cut image with a warning, and returning TRUE means
// reading is never suspended.
boolean memory_fill(j_decompress_ptr cinfo) {
    WARNMS(cinfo, JWRN_JPEG_EOF);
    cinfo->src->next_input_byte = kEndOfImage;
    cinfo->src->bytes_in_buffer = sizeof kEndOfImage;
    return TRUE;
}

// Unlike running out while reading, skipping past the end is fatal: a segment that claims more
// bytes than the block holds fails the operation. A count of zero or less is ignored, as the
// library's contract asks.
void memory_skip(j_decompress_ptr cinfo, long count) {
    if (count <= 0) return;
    if (static_cast<size_t>(count) > cinfo->src->bytes_in_buffer) ERREXIT(cinfo, JERR_INPUT_EOF);
    cinfo->src->next_input_byte += count;
    cinfo->src->bytes_in_buffer -= static_cast<size_t>(count);
}

uint16_t exif16(const unsigned char* p, bool little) {
    return little ? static_cast<uint16_t>(p[0] | p[1] << 8) : static_cast<uint16_t>(p[0] << 8 | p[1]);
}

uint32_t exif32(const unsigned char* p, bool little) {
    // Each byte is widened to unsigned before shifting, as moving an int byte of 128 or more up by
    // 24 bits would reach the sign bit.
    return little ? (uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24)
                  : (uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]));
}

// Orientation (tag 0x0112, SHORT) from IFD0 of an APP1 "Exif" payload; every
// offset is checked against the saved length. 0 when absent or invalid.
int exif_orientation(const unsigned char* data, size_t length) {
    // 14 bytes are the 6 byte Exif tag plus the 8 byte TIFF header. From here on offsets count
    // from the TIFF header, not from the payload.
    if (length < 14 || std::memcmp(data, "Exif\0\0", 6) != 0) return 0;
    const unsigned char* tiff = data + 6;
    const size_t size = length - 6;
    bool little;
    if (std::memcmp(tiff, "II*\0", 4) == 0) {
        little = true;
    } else if (std::memcmp(tiff, "MM\0*", 4) == 0) {
        little = false;
    } else {
        return 0;
    }
    const uint32_t ifd = exif32(tiff + 4, little);
    // The first test keeps size - ifd from wrapping around; the second leaves room for the entry
    // count.
    if (ifd > size || size - ifd < 2) return 0;
    const unsigned count = exif16(tiff + ifd, little);
    for (unsigned i = 0; i < count; ++i) {
        // Entries are 12 bytes: tag 2, type 2, count 4, value 4. An entry beyond the saved data
        // ends the search with 0.
        const size_t entry = ifd + 2 + size_t(i) * 12;
        if (entry + 12 > size) return 0;
        if (exif16(tiff + entry, little) != 0x0112) continue;
        if (exif16(tiff + entry + 2, little) != 3 || exif32(tiff + entry + 4, little) != 1) return 0;
        // A SHORT sits in the first two bytes of the value field in both byte orders.
        // Little-endian bytes 12 01 03 00 01 00 00 00 06 00 00 00 give orientation 6.
        const int value = exif16(tiff + entry + 8, little);
        return value >= 1 && value <= 8 ? value : 0;
    }
    return 0;
}

// Takes ownership of value, which must come from malloc or be null; null just clears the field.
void replace_text(char** field, char* value) {
    std::free(*field);
    *field = value;
}

// One "Thumb::" record: key, line feed, value.
void read_thumb_record(JThumbImage* im, const jpeg_saved_marker_ptr marker) {
    // Requires something after the 7 byte prefix, so empty APP7 segments and those of other
    // programs are ignored.
    if (marker->data_length <= 7 || std::memcmp(marker->data, kThumbPrefix, 7) != 0) return;
    // Marker data has no terminating zero, so the string functions below need a copy that has one.
    char* text = static_cast<char*>(std::malloc(marker->data_length + 1));
    if (!text) return;
    std::memcpy(text, marker->data, marker->data_length);
    text[marker->data_length] = '\0';
    // Splits the copy at the first line feed, so "Thumb::Image::Width\n640" becomes the key and
    // the value 640. A record without one is ignored, and a repeated key overwrites the earlier
    // value.
    char* value = std::strchr(text, '\n');
    if (value) {
        *value++ = '\0';
        if (std::strcmp(text, "Thumb::URI") == 0) {
            replace_text(&im->thumb_uri, jthumb_strdup(value));
        } else if (std::strcmp(text, "Thumb::Mimetype") == 0) {
            replace_text(&im->thumb_mimetype, jthumb_strdup(value));
        } else if (std::strcmp(text, "Thumb::MTime") == 0) {
            im->thumb_mtime = std::strtoull(value, nullptr, 10);
        } else if (std::strcmp(text, "Thumb::Image::Width") == 0) {
            im->thumb_width = static_cast<int>(std::strtol(value, nullptr, 10));
        } else if (std::strcmp(text, "Thumb::Image::Height") == 0) {
            im->thumb_height = static_cast<int>(std::strtol(value, nullptr, 10));
        }
    }
    std::free(text);
}

// Runs under jthumb_guarded and fills the handle from the header alone; no pixel is decoded until
// one is asked for.
int read_header_body(JThumbImage* im, void*) {
    jpeg_decompress_struct* d = &im->decompressor;
    jpeg_CreateDecompress(d, JPEG_LIB_VERSION, sizeof(jpeg_decompress_struct));
    // The library discards markers unless told beforehand to save them, so these calls precede
    // jpeg_read_header. The last argument caps the bytes kept: an APP7 payload over 1024 bytes
    // arrives cut to that length.
    jpeg_save_markers(d, kApp7, 1024);
    jpeg_save_markers(d, JPEG_COM, 65535);
    jpeg_save_markers(d, kApp1, 65535);
    if (im->input_file) {
        jpeg_stdio_src(d, im->input_file);
    } else {
        auto* source = static_cast<JThumbMemorySource*>(std::calloc(1, sizeof(JThumbMemorySource)));
        if (!source) return 1;
        // Stored in the handle at once, so jthumb_close can free it even if the header read jumps
        // out.
        im->memory_source = source;
        source->pub.next_input_byte = im->input_memory;
        source->pub.bytes_in_buffer = static_cast<size_t>(im->input_memory_size);
        source->pub.init_source = memory_noop;
        source->pub.fill_input_buffer = memory_fill;
        source->pub.skip_input_data = memory_skip;
        source->pub.resync_to_restart = jpeg_resync_to_restart;
        source->pub.term_source = memory_noop;
        d->src = &source->pub;
    }
    // TRUE makes a stream that holds tables but no image an error.
    jpeg_read_header(d, TRUE);
    if (d->image_width == 0 || d->image_height == 0 || d->image_width > JPEG_MAX_DIMENSION ||
        d->image_height > JPEG_MAX_DIMENSION)
        return 1;
    // Output starts at the full size, so an image that gets no decode size is encoded unscaled.
    im->input_width = im->output_width = static_cast<int>(d->image_width);
    im->input_height = im->output_height = static_cast<int>(d->image_height);
    // Follows the library's default choice for the file: gray stays gray, CMYK and YCCK become
    // CMYK, and the rest become RGB.
    im->colorspace = d->out_color_space == JCS_GRAYSCALE ? JTHUMB_GRAY8
                     : d->out_color_space == JCS_CMYK    ? JTHUMB_CMYK
                                                         : JTHUMB_RGB8;
    // The list is in file order. With several comments the last one wins, whereas for orientation
    // the first valid value does, since an APP1 segment without one returns 0 and leaves the
    // search open.
    for (jpeg_saved_marker_ptr m = d->marker_list; m; m = m->next) {
        if (m->marker == JPEG_COM) {
            char* comment = static_cast<char*>(std::malloc(m->data_length + 1));
            if (comment) {
                std::memcpy(comment, m->data, m->data_length);
                comment[m->data_length] = '\0';
            }
            replace_text(&im->input_comment, comment);
        } else if (m->marker == kApp7) {
            read_thumb_record(im, m);
        } else if (m->marker == kApp1 && im->orientation == 0) {
            im->orientation = exif_orientation(m->data, m->data_length);
        }
    }
    return 0;
}

// A failure closes the handle, so the open functions must not touch im after a null result.
JThumbImage* jthumb_read_header(JThumbImage* im) {
    jthumb_reset_errors(im);
    if (jthumb_guarded(im, read_header_body, nullptr, 1) != 0) {
        jthumb_close(im);
        return nullptr;
    }
    return im;
}

JThumbImage* new_image() {
    // Zeroed memory makes each pointer null, which lets jthumb_close run at whatever point an open
    // fails.
    JThumbImage* im = static_cast<JThumbImage*>(std::calloc(1, sizeof(JThumbImage)));
    if (im) im->quality = 75;
    return im;
}

// Common end of the file and descriptor opens; takes the stream.
JThumbImage* open_stream(FILE* file, const char* path) {
    JThumbImage* im = new_image();
    if (!im) {
        std::fclose(file);
        return nullptr;
    }
    // From here the handle owns the stream, so the later failures go through jthumb_close instead
    // of closing it directly.
    im->input_file = file;
    if (path && !(im->input_path = jthumb_strdup(path))) {
        jthumb_close(im);
        return nullptr;
    }
    // The file's modification time is kept for the Thumb::MTime record written by
    // write_thumb_records.
    if (::fstat(::fileno(file), &im->input_stat) != 0) {
        jthumb_close(im);
        return nullptr;
    }
    return jthumb_read_header(im);
}

// Once pixels exist, settings that shaped the decode are ignored; otherwise size or colour space
// would no longer describe the rows.
bool frozen(const JThumbImage* im) { return im->pixels != nullptr; }

// Output can shrink but not grow. With a limit of 4000, 5000 becomes 4000, and 0 or a negative
// value becomes 1, so the sizes set through it stay positive.
int lower_to(int value, int limit) {
    if (value <= 0) return 1;
    return value > limit ? limit : value;
}

}  // namespace

void jthumb_reset_errors(JThumbImage* im) {
    // Fills in the defaults first, so the two replacements must follow it. Both codec structs need
    // err before they are created, because creation itself can report an error.
    jpeg_std_error(&im->jerr);
    im->jerr.error_exit = jthumb_fatal_error;
    im->jerr.output_message = jthumb_quiet_message;
    im->decompressor.err = &im->jerr;
    im->compressor.err = &im->jerr;
}

int jthumb_guarded(JThumbImage* im, int (*body)(JThumbImage*, void*), void* arg, int on_error) {
    // The jump target is valid only while this frame is alive, so body has to run from here. There
    // is one jump buffer per handle, so a nested call would overwrite the outer target.
    if (setjmp(im->jump)) return on_error;
    return body(im, arg);
}

bool jthumb_checked_size(size_t a, size_t b, size_t c, size_t* out) {
    size_t ab;
    return !__builtin_mul_overflow(a, b, &ab) && !__builtin_mul_overflow(ab, c, out);
}

// Agrees with output_model: RGBA8 and ARGB32 count as 3 here because they are decoded as RGB and
// get alpha in put_pixel.
int jthumb_decoded_components(int colorspace) {
    if (colorspace == JTHUMB_GRAY8) return 1;
    if (colorspace == JTHUMB_CMYK) return 4;
    return 3;
}

char* jthumb_strdup(const char* text) { return text ? ::strdup(text) : nullptr; }

JThumbImage* jthumb_open_file(const char* path) {
    if (!path) return nullptr;
    FILE* file = std::fopen(path, "rb");
    if (!file) return nullptr;
    return open_stream(file, path);
}

JThumbImage* jthumb_open_descriptor(int fd, const char* path) {
    // Works on a duplicate, so closing the handle leaves the caller's descriptor open. The two
    // share one file offset, so reading here moves the caller's position too.
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return nullptr;
    FILE* file = ::fdopen(copy, "rb");
    // The duplicate belongs to no stream if fdopen fails and has to be closed by itself.
    if (!file) {
        ::close(copy);
        return nullptr;
    }
    return open_stream(file, path);
}

JThumbImage* jthumb_open_memory(const unsigned char* data, int size) {
    if (!data || size <= 0) return nullptr;
    JThumbImage* im = new_image();
    if (!im) return nullptr;
    // The block is not copied. It must stay valid and unchanged until the image has been decoded
    // or transformed, since the header read consumes just its beginning.
    im->input_memory = data;
    im->input_memory_size = size;
    return jthumb_read_header(im);
}

void jthumb_get_size(const JThumbImage* im, int* width, int* height) {
    if (width) *width = im->input_width;
    if (height) *height = im->input_height;
}

void jthumb_get_colorspace(const JThumbImage* im, int* colorspace) {
    if (colorspace) *colorspace = im->colorspace;
}

// The string belongs to the handle and ends with it; null when the file has no comment.
const char* jthumb_get_comment(const JThumbImage* im) { return im->input_comment; }

// The two strings are borrowed from the handle and become invalid at jthumb_close. Values the file
// does not carry are null or 0.
void jthumb_get_thumb_info(const JThumbImage* im, JThumbInfo* info) {
    if (!info) return;
    info->uri = im->thumb_uri;
    info->mtime = im->thumb_mtime;
    info->width = im->thumb_width;
    info->height = im->thumb_height;
    info->mimetype = im->thumb_mimetype;
}

int jthumb_get_orientation(const JThumbImage* im) { return im->orientation; }

// Also clears the offset, so bounds set earlier do not linger.
void jthumb_set_decode_size(JThumbImage* im, int width, int height) {
    if (frozen(im)) return;
    im->output_x = 0;
    im->output_y = 0;
    im->output_width = lower_to(width, im->input_width);
    im->output_height = lower_to(height, im->input_height);
}

void jthumb_set_decode_bounds(JThumbImage* im, int x, int y, int width, int height) {
    if (frozen(im)) return;
    // A negative origin moves to 0 without narrowing the width. The far edge is not checked here;
    // jthumb_trim refuses bounds that reach outside the image.
    im->output_x = x < 0 ? 0 : x;
    im->output_y = y < 0 ? 0 : y;
    im->output_width = lower_to(width, im->input_width);
    im->output_height = lower_to(height, im->input_height);
}

void jthumb_set_colorspace(JThumbImage* im, int colorspace) {
    if (frozen(im) || colorspace < JTHUMB_GRAY8 || colorspace > JTHUMB_CMYK) return;
    im->colorspace = colorspace;
}

// Still accepted after decoding, as it affects the encoder. The choice of scaling filter is fixed
// once jthumb_scale has run.
void jthumb_set_quality(JThumbImage* im, int quality) {
    im->quality = quality < 0 ? 0 : quality > 100 ? 100 : quality;
}

void jthumb_set_transform(JThumbImage* im, int transform) {
    // The value is stored unchecked; jthumb_transform tests its range before use.
    if (!frozen(im)) im->transform = transform;
}

void jthumb_set_comment(JThumbImage* im, const char* comment) {
    replace_text(&im->output_comment, jthumb_strdup(comment));
}

// Only the lowest bit counts, so 1 turns the records on and 2 leaves them off.
void jthumb_enable_thumb_info(JThumbImage* im, int flag) { im->thumb_info = flag & 1; }

void jthumb_set_file_output(JThumbImage* im, const char* path) {
    replace_text(&im->output_path, jthumb_strdup(path));
}

void jthumb_set_memory_output(JThumbImage* im, unsigned char** buffer, int* size) {
    // Both pointers are written during the output, so the variables they name must outlive it. The
    // buffer grows by realloc and belongs to the caller, also after a failed output.
    im->output_memory = buffer;
    im->output_memory_size = size;
    // Clears an earlier path, because run_output would otherwise prefer the file.
    replace_text(&im->output_path, nullptr);
}

void jthumb_get_error(const JThumbImage* im, char* message) {
    // message must have room for the handle's whole message array, as the copy is of fixed size.
    // With no error recorded it is left untouched.
    if (im->error && message) std::memcpy(message, im->message, sizeof im->message);
}

// Releases what the handle owns, at whatever stage it is. The caller's input block and output
// buffer are not freed here.
void jthumb_close(JThumbImage* im) {
    if (!im) return;
    std::free(im->pixels);
    std::free(im->lines);
    std::free(im->input_path);
    std::free(im->memory_source);
    // Destroying an object never created or already destroyed does nothing.
    jpeg_destroy_decompress(&im->decompressor);
    // Null after an output, since run_output has closed the stream and cleared the field, so it is
    // not closed twice.
    if (im->input_file) std::fclose(im->input_file);
    std::free(im->input_comment);
    std::free(im->thumb_uri);
    std::free(im->thumb_mimetype);
    std::free(im->output_path);
    jpeg_destroy_compress(&im->compressor);
    if (im->output_file) std::fclose(im->output_file);
    std::free(im->output_comment);
    std::free(im);
}

// Passes result through, so a caller can close the handle and return a status in one expression.
int jthumb_close_and_return(JThumbImage* im, int result) {
    jthumb_close(im);
    return result;
}

}  // namespace tov_shared
