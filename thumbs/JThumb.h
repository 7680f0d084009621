// The JPEG thumbnail codec: a procedural layer over libjpeg-turbo (libjpeg
// API 62 and TurboJPEG's lossless transform). A `JThumbImage` handle opens one
// JPEG (file, descriptor or caller's memory), decodes it reduced in the DCT
// domain, scales the pixels in place to an exact size and writes one output
// (encode, trim or lossless transform) to a file or a growing memory buffer.
//
// No exceptions and no global state: results are int codes (0 success) or
// absent pointers, and library errors return to the running operation
// through the jump context kept in the handle. A handle is used by one
// thread at a time; separate handles may run on separate threads.
#pragma once

#include <stddef.h>
#include <stdio.h>
#include <sys/stat.h>

#include <csetjmp>
#include <cstdio>
#include <cstdint>

#include <jpeglib.h>

namespace tov_shared {

enum JThumbColorspace {
    JTHUMB_GRAY8 = 0,
    JTHUMB_YUV8 = 1,
    JTHUMB_RGB8 = 2,
    JTHUMB_BGR8 = 3,
    JTHUMB_RGBA8 = 4,
    JTHUMB_ABGR8 = 5,
    JTHUMB_ARGB32 = 6,  // one 32-bit word in host byte order: 0xFFRRGGBB
    JTHUMB_CMYK = 7,
};

// Passed to the transform as its operation code.
enum JThumbTransform {
    JTHUMB_TRANSFORM_NONE = 0,
    JTHUMB_FLIP_H = 1,
    JTHUMB_FLIP_V = 2,
    JTHUMB_TRANSPOSE = 3,
    JTHUMB_TRANSVERSE = 4,
    JTHUMB_ROT_90 = 5,
    JTHUMB_ROT_180 = 6,
    JTHUMB_ROT_270 = 7,
};

// Thumbnail records found in the input's APP7 markers; texts belong to the
// handle and live until it is closed.
struct JThumbInfo {
    const char* uri;
    unsigned long long mtime;
    int width;
    int height;
    const char* mimetype;
};

// Images whose header declares more pixels than this are never decoded: the
// check comes before any allocation, as a header alone may claim 65500x65500.
constexpr long long kJThumbMaxPixels = 1LL << 27;

struct JThumbMemorySource;

// The handle. The error manager comes first so the library's fatal-error exit
// finds the handle from the error-manager pointer it is given.
struct JThumbImage {
    jpeg_error_mgr jerr;
    std::jmp_buf jump;
    struct stat input_stat;
    unsigned char* pixels;
    JSAMPROW* lines;
    unsigned scaled : 1;
    int error;
    char message[JMSG_LENGTH_MAX];
    int colorspace;
    char* input_path;
    const unsigned char* input_memory;
    int input_memory_size;
    JThumbMemorySource* memory_source;
    int input_width;
    int input_height;
    char* input_comment;
    FILE* input_file;
    jpeg_decompress_struct decompressor;
    char* thumb_uri;
    unsigned long long thumb_mtime;
    int thumb_width;
    int thumb_height;
    char* thumb_mimetype;
    int orientation;  // EXIF IFD0 orientation 1..8, 0 when the file has none
    char* output_path;
    unsigned char** output_memory;
    int* output_memory_size;
    int output_x;
    int output_y;
    int output_width;
    int output_height;
    int transform;
    char* output_comment;
    FILE* output_file;
    jpeg_compress_struct compressor;
    int quality;
    unsigned thumb_info : 1;
};

// Opening: the header, COM (last one wins), APP7 "Thumb::" records and the
// EXIF orientation are read; absent on any failure, with nothing left held.
JThumbImage* jthumb_open_file(const char* path);
// The block must stay valid until the handle is closed; it is not copied.
JThumbImage* jthumb_open_memory(const unsigned char* data, int size);
// Reads a duplicate of fd (the caller keeps fd), so the caller can open the
// file under one identity and decode under another. The duplicate shares the
// file offset: reading moves it, and a transform reads from offset 0. path names the source in
// the "Thumb::URI" record and may be absent (then written as memory input is).
JThumbImage* jthumb_open_descriptor(int fd, const char* path);

void jthumb_get_size(const JThumbImage* im, int* width, int* height);
void jthumb_get_colorspace(const JThumbImage* im, int* colorspace);
const char* jthumb_get_comment(const JThumbImage* im);
void jthumb_get_thumb_info(const JThumbImage* im, JThumbInfo* info);
// 1..8 as EXIF counts them; 0 when the file carries no valid orientation.
int jthumb_get_orientation(const JThumbImage* im);

// Setters of size, bounds, colour space and transform change nothing once
// pixels have been decoded.
void jthumb_set_decode_size(JThumbImage* im, int width, int height);
void jthumb_set_decode_bounds(JThumbImage* im, int x, int y, int width, int height);
void jthumb_set_colorspace(JThumbImage* im, int colorspace);
void jthumb_set_quality(JThumbImage* im, int quality);
void jthumb_set_transform(JThumbImage* im, int transform);
void jthumb_set_comment(JThumbImage* im, const char* comment);
void jthumb_enable_thumb_info(JThumbImage* im, int flag);
void jthumb_set_file_output(JThumbImage* im, const char* path);
// The layer sets *buffer to absent and *size to 0 when an output starts and
// grows *buffer with realloc; the caller frees it, also after a failure.
void jthumb_set_memory_output(JThumbImage* im, unsigned char** buffer, int* size);

// A region of the scaled image in the colour space's layout (decoding and
// scaling first if needed). Pixels of the region outside the image are zero.
unsigned char* jthumb_get_pixels(JThumbImage* im, int x, int y, int width, int height);
// The same region as R, G, B from the decoded rows as they are (no scaling).
unsigned char* jthumb_get_pixels_rgb8(JThumbImage* im, int x, int y, int width, int height);
void jthumb_free_pixels(unsigned char* pixels);

// 0 written; 2 the write failed; 3 decoding did not run; 4 a decoding error.
int jthumb_encode(JThumbImage* im);
// jthumb_encode with the scaled pixels first turned upright for an EXIF
// orientation (2..8; anything else writes them as they are). The decode size
// is given in the stored image's axes; orientations 5..8 write it with width
// and height exchanged. No EXIF is written, so the output shows as encoded.
int jthumb_encode_upright(JThumbImage* im, int orientation);
// Full decode, then the bounds' rectangle written: 0 or 1.
int jthumb_trim(JThumbImage* im);
// Lossless transform of the coefficients, partial edge blocks dropped: 0 or 1.
int jthumb_transform(JThumbImage* im);
// Copies the message (up to JMSG_LENGTH_MAX bytes) only when an output failed.
void jthumb_get_error(const JThumbImage* im, char* message);

void jthumb_close(JThumbImage* im);
int jthumb_close_and_return(JThumbImage* im, int result);

// Steps of the operations above, for the thumbnail generator.
int jthumb_decode_scaled(JThumbImage* im);  // 0; 1 not run or no memory; 2 library error
int jthumb_decode_full(JThumbImage* im);    // 0; 1 any failure
void jthumb_scale(JThumbImage* im);

}  // namespace tov_shared
