// Decoding (DCT-scaled and full size), the in-place scaler and pixel regions.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "thumbs/JThumbInternal.h"

namespace tov_shared {

namespace {

// The library converts to one of these four models while it decodes. BGR8, RGBA8, ABGR8 and ARGB32
// take the default and arrive as RGB; put_pixel gives them their byte order and alpha afterwards.
J_COLOR_SPACE output_model(int colorspace) {
    switch (colorspace) {
    case JTHUMB_GRAY8:
        return JCS_GRAYSCALE;
    case JTHUMB_YUV8:
        return JCS_YCbCr;
    case JTHUMB_CMYK:
        return JCS_CMYK;
    default:
        return JCS_RGB;
    }
}

// Allocates pixels and rows for the computed output size, then reads every
// row. 1 for no memory or a stalled read (the sources here never stall).
int decode_body(JThumbImage* im, void*) {
    jpeg_decompress_struct* d = &im->decompressor;
    // Makes the scaled output size known before jpeg_start_decompress, so that both buffers can be
    // allocated before decoding begins.
    jpeg_calc_output_dimensions(d);
    const size_t width = d->output_width, height = d->output_height;
    const size_t n = static_cast<size_t>(d->output_components);
    size_t bytes = 0;
    if (!jthumb_checked_size(width, height, n, &bytes)) return 1;
    im->pixels = static_cast<unsigned char*>(std::malloc(bytes));
    if (!im->pixels) return 1;
    im->lines = static_cast<JSAMPROW*>(std::malloc(height * sizeof(JSAMPROW)));
    if (!im->lines) {
        std::free(im->pixels);
        im->pixels = nullptr;
        return 1;
    }
    // The rest of the code reaches pixels through lines, which lets jthumb_trim repoint rows at a
    // crop without moving a pixel.
    for (size_t i = 0; i < height; ++i) im->lines[i] = im->pixels + i * width * n;
    jpeg_start_decompress(d);
    while (d->output_scanline < d->output_height) {
        const JDIMENSION before = d->output_scanline;
        // Asks for no more rows than are left and no more than rec_outbuf_height, the number the
        // library can deliver in one call without extra copying.
        JDIMENSION rows = d->output_height - before;
        if (rows > static_cast<JDIMENSION>(d->rec_outbuf_height)) rows = d->rec_outbuf_height;
        jpeg_read_scanlines(d, im->lines + before, rows);
        if (d->output_scanline == before) {
            jpeg_abort_decompress(d);
            return 1;
        }
    }
    jpeg_finish_decompress(d);
    return 0;
}

// Checks shared by both decodes, before anything is allocated.
bool can_decode(const JThumbImage* im) {
    // Existing pixels mean the image was decoded already, and a null mem means the decompressor
    // was never created or was destroyed by run_output. The product is taken in long long because
    // two int sides can overflow an int.
    if (im->pixels || im->decompressor.mem == nullptr) return false;
    return static_cast<long long>(im->input_width) * im->input_height <= kJThumbMaxPixels;
}

// Sets the decompressor up, then runs decode_body under the jump context. on_error is the result
// for a library error, while decode_body's own refusals return 1, so a caller passing 2 can tell
// them apart.
int decode(JThumbImage* im, unsigned denominator, J_DCT_METHOD method, int on_error) {
    jpeg_decompress_struct* d = &im->decompressor;
    d->scale_num = 1;
    d->scale_denom = denominator;
    // Plain upsampling and no block smoothing cost less time and give coarser chroma edges; this
    // applies to the full-size decode as well.
    d->do_fancy_upsampling = FALSE;
    d->do_block_smoothing = FALSE;
    d->dct_method = method;
    d->out_color_space = output_model(im->colorspace);
    jthumb_reset_errors(im);
    const int result = jthumb_guarded(im, decode_body, nullptr, on_error);
    if (result != 0) {
        // Rows a failed decode never wrote must not be handed out later.
        std::free(im->pixels);
        std::free(im->lines);
        im->pixels = nullptr;
        im->lines = nullptr;
    }
    return result;
}

// The size of a delivered pixel, which can differ from the decoded one: RGBA8 decodes to 3 bytes
// and is handed out as 4. It must match what put_pixel writes, since copy_region steps by it.
int bytes_per_pixel(int colorspace) {
    switch (colorspace) {
    case JTHUMB_GRAY8:
        return 1;
    case JTHUMB_YUV8:
    case JTHUMB_RGB8:
    case JTHUMB_BGR8:
        return 3;
    default:
        return 4;
    }
}

void put_pixel(int colorspace, const unsigned char* s, unsigned char* d) {
    switch (colorspace) {
    case JTHUMB_GRAY8:
        d[0] = s[0];
        break;
    case JTHUMB_YUV8:
    case JTHUMB_RGB8:
        std::memcpy(d, s, 3);
        break;
    case JTHUMB_BGR8:
        d[0] = s[2], d[1] = s[1], d[2] = s[0];
        break;
    case JTHUMB_RGBA8:
        d[0] = s[0], d[1] = s[1], d[2] = s[2], d[3] = 255;
        break;
    case JTHUMB_ABGR8:
        d[0] = 255, d[1] = s[2], d[2] = s[1], d[3] = s[0];
        break;
    case JTHUMB_ARGB32: {
        // The word is built in the machine's own byte order, so a little-endian host stores B, G,
        // R, A. memcpy is used because d need not be aligned for a 32-bit store.
        const uint32_t word = 0xFF000000u | uint32_t(s[0]) << 16 | uint32_t(s[1]) << 8 | s[2];
        std::memcpy(d, &word, 4);
        break;
    }
    default:  // CMYK
        d[0] = s[0], d[1] = s[1], d[2] = s[2], d[3] = 255;
        break;
    }
}

// One decoded pixel to R, G, B.
using RgbConverter = void (*)(const unsigned char*, unsigned char*);

void gray_to_rgb(const unsigned char* s, unsigned char* d) { d[0] = d[1] = d[2] = s[0]; }
void rgb_to_rgb(const unsigned char* s, unsigned char* d) { std::memcpy(d, s, 3); }
void cmyk_to_rgb(const unsigned char* s, unsigned char* d) {
    // Treats the samples as inverted CMYK, where 255 means no ink, so each colour is simply dimmed
    // by the fourth sample: 200 with K at 128 gives 200 * 128 / 255 = 100.
    for (int k = 0; k < 3; ++k) d[k] = static_cast<unsigned char>(unsigned(s[k]) * s[3] / 255);
}

// Copies region (x, y, width, height) of the current rows through put, with
// the part outside the output size left zero. Absent when nothing overlaps.
template <typename Put>
unsigned char* copy_region(JThumbImage* im, int x, int y, int width, int height, int bpp, Put put) {
    if (width <= 0 || height <= 0) return nullptr;
    if (static_cast<long long>(width) * height > kJThumbMaxPixels) return nullptr;
    // The source range is clipped in long long, so x + width cannot overflow. With x = -2 and
    // width = 5, columns 0 to 2 are read and land at output columns 2 to 4; the first two stay
    // zero from calloc.
    const long long left = x < 0 ? 0 : x, top = y < 0 ? 0 : y;
    const long long right = std::min<long long>(static_cast<long long>(x) + width, im->output_width);
    const long long bottom = std::min<long long>(static_cast<long long>(y) + height, im->output_height);
    if (left >= right || top >= bottom) return nullptr;
    size_t bytes = 0;
    if (!jthumb_checked_size(size_t(width), size_t(height), size_t(bpp), &bytes)) return nullptr;
    unsigned char* out = static_cast<unsigned char*>(std::calloc(1, bytes));
    if (!out) return nullptr;
    const int n = im->decompressor.output_components;
    for (long long sy = top; sy < bottom; ++sy) {
        const unsigned char* row = im->lines[sy];
        for (long long sx = left; sx < right; ++sx)
            put(row + sx * n, out + ((sy - y) * width + (sx - x)) * bpp);
    }
    return out;
}

bool ensure_decoded(JThumbImage* im) {
    if (!im->pixels && jthumb_decode_scaled(im) != 0) return false;
    return im->pixels != nullptr;
}

// Works in place. As H >= h and W >= w, the source row and column are never before the ones being
// written, so no pixel is overwritten before it is read. Library dimensions stop at 65500, which
// keeps H * y and W * x inside 32 bits.
void scale_nearest(JThumbImage* im, uint32_t W, uint32_t H, uint32_t w, uint32_t h, int n) {
    for (uint32_t y = 0; y < h; ++y) {
        const unsigned char* src = im->lines[(H * y) / h];
        unsigned char* dst = im->lines[y];
        // memmove, because source and destination can be the same pixel, as at x = 0 of the first
        // row.
        for (uint32_t x = 0; x < w; ++x) std::memmove(dst + x * n, src + ((W * x) / w) * n, n);
    }
}

// Share of source cell pos, in 1/256, covered by the span p0 to p1 whose end cells are c0 and c1.
// For 10 columns shrunk to 4 the step is 640: the first span, 0 to 640, weighs columns 0, 1 and 2
// as 256, 256 and 128. A span inside one cell gets full weight, since a single cell needs no
// balance.
uint32_t edge_weight(int pos, int p0, int p1, int c0, int c1) {
    if (c0 == c1) return 256;
    if (pos == c0) return 256 - (p0 % 256);
    if (pos == c1) return p1 % 256;
    return 256;
}

// Box averaging in 1/256 source pixels over n components; the column table is
// the only allocation (nothing is done without it).
void scale_area(JThumbImage* im, int W, int H, int w, int h, int n) {
    // Estimates how far the largest weighted sum could pass 32 bits: cells touched, times 256 *
    // 256 for the weights, times 256 for the sample, over almost 2^32. The shift is its base-2
    // logarithm rounded up. A 19 to 1 shrink both ways gives 20 * 20 / 256 = 1.56, so one bit is
    // dropped from each weight.
    const float ratio = (float(W) / w + 1) * (float(H) / h + 1) * 256.0f * 256.0f * 256.0f / 4294967040.0f;
    int shift = 0;
    if (ratio > 1) {
        shift = static_cast<int>(std::ceil(std::log(ratio) / 0.693147182f));
        if (shift > 15) shift = 15;
    }
    int* columns = static_cast<int*>(std::malloc(sizeof(int) * 2 * size_t(w)));
    if (!columns) return;
    const float xstep = float(W * 256) / w;
    for (int i = 0; i < w; ++i) {
        columns[2 * i] = static_cast<int>(i * xstep);
        // Without the cap the last span would end exactly at W * 256, which is cell W, one past
        // the row.
        columns[2 * i + 1] = std::min(static_cast<int>((i + 1) * xstep), W * 256 - 1);
    }
    const float ystep = float(H * 256) / h;
    for (int y = 0; y < h; ++y) {
        const int y0 = static_cast<int>(y * ystep);
        const int y1 = std::min(static_cast<int>((y + 1) * ystep), H * 256 - 1);
        const int r0 = y0 / 256, r1 = y1 / 256;
        // Writing over the source rows is sound because row y reads from row y or later, and pixel
        // i is stored after its sums are complete, while pixel i + 1 starts at column i + 1 or
        // later.
        unsigned char* dst = im->lines[y];
        for (int i = 0; i < w; ++i) {
            const int x0 = columns[2 * i], x1 = columns[2 * i + 1];
            const int c0 = x0 / 256, c1 = x1 / 256;
            uint32_t acc[4] = {0, 0, 0, 0};
            uint32_t sum = 0;
            for (int r = r0; r <= r1; ++r) {
                const uint32_t wy = edge_weight(r, y0, y1, r0, r1);
                const unsigned char* row = im->lines[r];
                for (int c = c0; c <= c1; ++c) {
                    const uint32_t weight = (wy * edge_weight(c, x0, x1, c0, c1)) >> shift;
                    for (int k = 0; k < n; ++k) acc[k] += weight * row[c * n + k];
                    // Adds up the shifted weights, not the ideal area, so the division below stays
                    // a true average whatever the shift dropped.
                    sum += weight;
                }
            }
            for (int k = 0; k < n; ++k) dst[i * n + k] = static_cast<unsigned char>(sum ? acc[k] / sum : 0);
        }
    }
    std::free(columns);
}

}  // namespace

int jthumb_decode_scaled(JThumbImage* im) {
    if (im->output_width <= 0 || im->output_height <= 0 || !can_decode(im)) return 1;
    // Takes the smaller ratio so that neither side falls below the target, limited to 1 to 8. For
    // 1000x800 to 300x200 the ratios are 3 and 4, so 3 is asked for; the library rounds up to an
    // eighth, 3/8, and yields 375x300 for jthumb_scale to finish.
    int denominator = std::min(im->input_width / im->output_width, im->input_height / im->output_height);
    denominator = std::max(1, std::min(8, denominator));
    // The fast integer DCT is used here, and 2 marks a library error, which jthumb_encode reports
    // as 4 rather than 3.
    return decode(im, static_cast<unsigned>(denominator), JDCT_IFAST, 2);
}

int jthumb_decode_full(JThumbImage* im) {
    // Full size with the accurate DCT. Here a library error and a refusal both give 1.
    if (!can_decode(im)) return 1;
    return decode(im, 1, JDCT_ISLOW, 1);
}

void jthumb_scale(JThumbImage* im) {
    const int w = im->output_width, h = im->output_height;
    // The scaled flag matters because scaling overwrites the rows while W and H still come from
    // the decompressor; a second pass would shrink the picture again.
    if (!im->pixels || im->scaled || w <= 0 || h <= 0) return;
    if (w == im->input_width && h == im->input_height) return;
    im->scaled = 1;
    const int W = static_cast<int>(im->decompressor.output_width);
    const int H = static_cast<int>(im->decompressor.output_height);
    const int n = im->decompressor.output_components;
    if (W < w || H < h) return;  // never: the denominator keeps the decode at least the target
    // The quality setting also picks the filter: up to 74 takes the nearest pixel, while the
    // default of 75 averages areas.
    if (im->quality <= 74) {
        scale_nearest(im, uint32_t(W), uint32_t(H), uint32_t(w), uint32_t(h), n);
    } else {
        scale_area(im, W, H, w, h, n);
    }
}

unsigned char* jthumb_get_pixels(JThumbImage* im, int x, int y, int width, int height) {
    // The first request decodes and scales; later ones reuse the same rows, so several regions can
    // be fetched from one decode.
    if (!ensure_decoded(im)) return nullptr;
    if (im->output_width <= 0 || im->output_height <= 0) return nullptr;
    jthumb_scale(im);
    const int colorspace = im->colorspace;
    return copy_region(im, x, y, width, height, bytes_per_pixel(colorspace),
                       [colorspace](const unsigned char* s, unsigned char* d) { put_pixel(colorspace, s, d); });
}

unsigned char* jthumb_get_pixels_rgb8(JThumbImage* im, int x, int y, int width, int height) {
    if (!ensure_decoded(im)) return nullptr;
    RgbConverter convert;
    // Chooses by the model the rows were decoded to, not by the requested colour space, so BGR8
    // and RGBA8 rows pass as plain RGB. YCbCr rows have no converter and give null.
    switch (im->decompressor.out_color_space) {
    case JCS_GRAYSCALE:
        convert = gray_to_rgb;
        break;
    case JCS_RGB:
        convert = rgb_to_rgb;
        break;
    case JCS_CMYK:
        convert = cmyk_to_rgb;
        break;
    default:
        return nullptr;
    }
    return copy_region(im, x, y, width, height, 3, convert);
}

// Counterpart of the calloc in copy_region; the caller owns a returned region until it is passed
// here.
void jthumb_free_pixels(unsigned char* pixels) { std::free(pixels); }

}  // namespace tov_shared
