// The JPEG thumbnail codec on an image from outside (a user's file): opened
// from memory, then a scaled decode and encode, a trim and a lossless
// transform, each on a fresh handle and into memory. The first two bytes
// pick the sizes and the transform; the rest is the image. Checked: an
// encode that succeeds writes a JPEG.
#include <cstdint>
#include <cstdlib>

#include "FuzzSupport.h"
#include "thumbs/JThumb.h"

using namespace tov_shared;

namespace {

constexpr int64_t kMaxDecodedArea = 1 << 20;

struct Handle {
    explicit Handle(const uint8_t* data, size_t size) : im(jthumb_open_memory(data, static_cast<int>(size))) {}
    ~Handle() {
        if (im) jthumb_close(im);
        std::free(out);
    }
    JThumbImage* im;
    unsigned char* out = nullptr;
    int outSize = 0;
};

void checkJpeg(const Handle& h) {
    FUZZ_CHECK(h.out && h.outSize >= 4);
    FUZZ_CHECK(h.out[0] == 0xFF && h.out[1] == 0xD8);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3 || size > (1u << 20)) return 0;
    const int side = 1 + data[0] % 96;
    const int choice = data[1];
    data += 2;
    size -= 2;
    {
        Handle h(data, size);
        if (!h.im) return 0;
        int width = 0, height = 0, colorspace = 0;
        jthumb_get_size(h.im, &width, &height);
        // A decode costs time in proportion to the area the header declares
        // (a progressive one buffers every coefficient): a few bytes that
        // declare 235 x 65312 take over a second, and the fuzzer then spends
        // its run in libjpeg. Extreme sides stay in reach; only the area is
        // bounded, well above what every scale factor needs.
        if (static_cast<int64_t>(width) * height > kMaxDecodedArea) return 0;
        jthumb_get_colorspace(h.im, &colorspace);
        (void)jthumb_get_comment(h.im);
        JThumbInfo info{};
        jthumb_get_thumb_info(h.im, &info);
        const int orientation = jthumb_get_orientation(h.im);
        FUZZ_CHECK(orientation >= 0 && orientation <= 8);
        jthumb_set_decode_size(h.im, side, side + choice % 7);
        jthumb_set_colorspace(h.im, choice % 8);
        jthumb_set_quality(h.im, 50 + choice % 50);
        jthumb_enable_thumb_info(h.im, choice & 1);
        jthumb_set_comment(h.im, "fuzz");
        jthumb_set_memory_output(h.im, &h.out, &h.outSize);
        const int encoded = (choice & 2) ? jthumb_encode_upright(h.im, orientation) : jthumb_encode(h.im);
        if (encoded == 0) checkJpeg(h);
        if (unsigned char* pixels = jthumb_get_pixels(h.im, 0, 0, side, side)) jthumb_free_pixels(pixels);
    }
    {
        Handle h(data, size);
        if (!h.im) return 0;
        jthumb_set_decode_bounds(h.im, choice % 16, choice / 16, side, side);
        jthumb_set_memory_output(h.im, &h.out, &h.outSize);
        if (jthumb_trim(h.im) == 0) checkJpeg(h);
    }
    {
        Handle h(data, size);
        if (!h.im) return 0;
        jthumb_set_transform(h.im, choice % 8);
        jthumb_set_memory_output(h.im, &h.out, &h.outSize);
        if (jthumb_transform(h.im) == 0) checkJpeg(h);
    }
    return 0;
}
