// Opening, settings, decoding and the scaler against libjpeg-turbo's djpeg.
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <thread>

#include "thumbs/tests/JThumbTestSupport.h"

namespace tov_shared {
namespace jthumb_testing {
namespace {

// The grey picture with an EXIF orientation in either byte order, and the
// orientation read back (0: none, for a value out of range).
struct ExifCase {
    // Value handed to the splicer for the EXIF tag. It may lie outside the valid 1..8, as the 9 in
    // the table does.
    int orientation;
    const char* order;
    int want;
};
// Covers both byte orders with valid values, plus 9, which is written to the file like the others
// but must read back as 0, the same as a file without the tag.
constexpr ExifCase kExifCases[] = {{1, "II", 1}, {3, "MM", 3}, {6, "II", 6}, {8, "MM", 8}, {9, "II", 0}};
// The name is the link between setup and test: SetUpTestSuite writes the spliced file under it and
// ExifOrientationReadAtOpen looks it up again. {3, "MM", 3} gives "exif3MM.jpg".
std::string exifName(const ExifCase& c) { return "exif" + std::to_string(c.orientation) + c.order + ".jpg"; }

// Holds the inputs shared by the tests as static members. The tests read the pictures under
// fixtures and put whatever they write into dir, so one test cannot spoil another's input. Files
// in dir are reused under fixed names, such as refused.jpg, and overwritten for each case.
class JThumbDecodeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new TempDir;
        // Plasma and the splicer's start take a while: made once per test binary.
        CommandStage splices;
        // These commands read grey.jpg, which the first stage produces, so they must stay in a
        // stage of their own behind it.
        for (const auto& c : kExifCases)
            splices.push_back({"python3", splicePath(), "grey.jpg", exifName(c), "--exif", std::to_string(c.orientation),
                               c.order});
        // The 2x2 sampling stores chroma at half resolution both ways, so the comparisons with
        // djpeg also cover chroma upsampling. The 640x480 and 170x128 sizes are relied on as plain
        // numbers throughout the tests.
        fixtures = sharedFixtures(
            "decode", {{plasmaJpeg("rgb.jpg", 640, 480, {"-sampling-factor", "2x2", "-quality", "85"}),
                        plasmaJpeg("grey.jpg", 170, 128, {"-colorspace", "Gray"}),
                        plasmaJpeg("cmyk.jpg", 170, 128, {"-colorspace", "CMYK"})},
                       splices});
        // Stops before paths such as "/rgb.jpg" are built from an empty directory name.
        ASSERT_FALSE(fixtures.empty());
        rgb = fixtures + "/rgb.jpg";
        grey = fixtures + "/grey.jpg";
        cmyk = fixtures + "/cmyk.jpg";
    }
    static void TearDownTestSuite() {
        // Deleted here because gtest does not own static members; the reset to null leaves no
        // dangling pointer if the suite is set up again in a repeated run.
        delete dir;
        dir = nullptr;
    }
    static TempDir* dir;
    static std::string fixtures, rgb, grey, cmyk;
};

TempDir* JThumbDecodeTest::dir = nullptr;
std::string JThumbDecodeTest::fixtures, JThumbDecodeTest::rgb, JThumbDecodeTest::grey, JThumbDecodeTest::cmyk;

// Rewrites the first SOF's height and width.
std::string withFrameSize(std::string data, int width, int height) {
    // Starts behind the two-byte SOI marker. The bound keeps i + 8, the last byte written below,
    // inside the data.
    for (size_t i = 2; i + 9 < data.size(); ++i) {
        const unsigned char m = static_cast<unsigned char>(data[i + 1]);
        // Accepts baseline, extended sequential and progressive frames. Without one of these
        // markers the data comes back unchanged.
        if (static_cast<unsigned char>(data[i]) == 0xFF && (m == 0xC0 || m == 0xC1 || m == 0xC2)) {
            // Behind the marker come two length bytes and one precision byte, so height sits at
            // offset 5 and width at 7, both high byte first. A height of 480 is 0x01E0 and is
            // stored as 01 E0. The length of the data stays the same, so nothing after the header
            // moves.
            data[i + 5] = static_cast<char>(height >> 8);
            data[i + 6] = static_cast<char>(height & 0xFF);
            data[i + 7] = static_cast<char>(width >> 8);
            data[i + 8] = static_cast<char>(width & 0xFF);
            return data;
        }
    }
    return data;
}

// A view, not a copy: the pointer holds only as long as the string lives and is not changed.
const unsigned char* bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

TEST_F(JThumbDecodeTest, RefusesWhatIsNoUsableJpeg) {
    const std::string data = readAll(rgb);
    struct Case {
        const char* name;
        std::string content;
    } cases[] = {
        {"not a JPEG", "plain text, certainly not an image\n"},
        {"empty", ""},
        {"truncated header", data.substr(0, 60)},
        {"zero height", withFrameSize(data, 640, 0)},
        {"zero width", withFrameSize(data, 0, 480)},
    };
    // Each content goes through both the file and the memory opener, as the two must refuse the
    // same input. For the empty case the memory opener gets a length of 0 together with a valid
    // pointer.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = *dir / "refused.jpg";
        writeText(path, c.content);
        EXPECT_EQ(jthumb_open_file(path.c_str()), nullptr);
        EXPECT_EQ(jthumb_open_memory(bytes(c.content), static_cast<int>(c.content.size())), nullptr);
    }
    // A missing file and a null path end in a null handle as well, and closing a null handle must
    // do nothing, so callers can close without checking first.
    EXPECT_EQ(jthumb_open_file((*dir / "missing.jpg").c_str()), nullptr);
    EXPECT_EQ(jthumb_open_file(nullptr), nullptr);
    jthumb_close(nullptr);
}

TEST_F(JThumbDecodeTest, ColourspaceComesFromTheFile) {
    struct Case {
        std::string path;
        int colorspace;
    } cases[] = {{rgb, JTHUMB_RGB8}, {grey, JTHUMB_GRAY8}, {cmyk, JTHUMB_CMYK}};
    for (const auto& c : cases) {
        ImagePtr im(jthumb_open_file(c.path.c_str()));
        ASSERT_TRUE(im) << c.path;
        // Starts at a value that is none of the expected ones, so a getter that left it untouched
        // would fail the comparison.
        int colorspace = -1;
        jthumb_get_colorspace(im.get(), &colorspace);
        EXPECT_EQ(colorspace, c.colorspace) << c.path;
    }
}

TEST_F(JThumbDecodeTest, SettersClampAndFreezeOnceDecoded) {
    ImagePtr im(jthumb_open_file(rgb.c_str()));
    ASSERT_TRUE(im);
    int w = 0, h = 0;
    jthumb_get_size(im.get(), &w, &h);
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 480);
    EXPECT_EQ(im->quality, 75);

    // Width is clamped to 1..640 and height to 1..480, each on its own: 641 x 1 becomes 640 x 1,
    // and 0 x -5 becomes 1 x 1.
    struct Size {
        int width, height, wantWidth, wantHeight;
    } sizes[] = {{0, -5, 1, 1}, {10000, 480, 640, 480}, {128, 96, 128, 96}, {641, 1, 640, 1}};
    for (const auto& s : sizes) {
        // Puts a non-zero origin in place first. Setting the size must drop it back to 0, 0, which
        // would go unnoticed if the origin were 0 already.
        jthumb_set_decode_bounds(im.get(), 5, 6, 7, 8);
        jthumb_set_decode_size(im.get(), s.width, s.height);
        EXPECT_EQ(im->output_width, s.wantWidth);
        EXPECT_EQ(im->output_height, s.wantHeight);
        EXPECT_EQ(im->output_x, 0);
        EXPECT_EQ(im->output_y, 0);
    }
    // Negative origins become 0, a width of 0 becomes 1 and a height of 9999 becomes the input's
    // 480.
    jthumb_set_decode_bounds(im.get(), -3, -9, 0, 9999);
    EXPECT_EQ(im->output_x, 0);
    EXPECT_EQ(im->output_y, 0);
    EXPECT_EQ(im->output_width, 1);
    EXPECT_EQ(im->output_height, 480);

    // Quality is clamped to 0..100 at both ends: -4 gives 0 and 101 gives 100.
    for (int q : {-4, 0, 55, 100, 101}) {
        jthumb_set_quality(im.get(), q);
        EXPECT_EQ(im->quality, q < 0 ? 0 : q > 100 ? 100 : q);
    }
    // Out-of-range colour spaces are ignored rather than clamped, so the value taken from the file
    // stays.
    jthumb_set_colorspace(im.get(), 8);
    jthumb_set_colorspace(im.get(), -1);
    EXPECT_EQ(im->colorspace, JTHUMB_RGB8);
    jthumb_set_colorspace(im.get(), JTHUMB_BGR8);
    EXPECT_EQ(im->colorspace, JTHUMB_BGR8);

    // From the first decode on the pixels exist in one size and layout, so later setter calls must
    // leave the fields alone; otherwise they would no longer describe the buffer. Each setter
    // below asks for something different from the current state, which makes a change visible.
    jthumb_set_decode_size(im.get(), 160, 120);
    ASSERT_EQ(jthumb_decode_scaled(im.get()), 0);
    jthumb_set_decode_size(im.get(), 20, 20);
    jthumb_set_decode_bounds(im.get(), 1, 1, 20, 20);
    jthumb_set_colorspace(im.get(), JTHUMB_GRAY8);
    jthumb_set_transform(im.get(), JTHUMB_ROT_90);
    EXPECT_EQ(im->output_width, 160);
    EXPECT_EQ(im->output_height, 120);
    EXPECT_EQ(im->colorspace, JTHUMB_BGR8);
    EXPECT_EQ(im->transform, 0);
    EXPECT_EQ(jthumb_decode_scaled(im.get()), 1);  // pixels already there
}

// The decode reduces by the integer ratio, limited to 1..8, and its pixels
// are djpeg's with the same scale, fast DCT and no fancy upsampling.
TEST_F(JThumbDecodeTest, ScaledDecodeMatchesDjpeg) {
    // The denominator is the whole part of input over target: 640/213 and 480/160 both give 3, and
    // 20 x 15 would give 32 but is held at 8. libjpeg-turbo scales in eighths and rounds up, so
    // the decoded size need not be the input divided by the denominator: 1/3 becomes 3/8, hence
    // 240 x 180, while 1/5 and 1/7 both become 2/8, hence 160 x 120.
    struct Case {
        int width, height, denominator, decodedWidth, decodedHeight;
    } cases[] = {
        {640, 480, 1, 640, 480}, {320, 240, 2, 320, 240}, {300, 200, 2, 320, 240}, {213, 160, 3, 240, 180},
        {160, 120, 4, 160, 120}, {128, 96, 5, 160, 120},  {91, 68, 7, 160, 120},    {80, 60, 8, 80, 60},
        {20, 15, 8, 80, 60},     {1, 1, 8, 80, 60},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        ImagePtr im(jthumb_open_file(rgb.c_str()));
        ASSERT_TRUE(im);
        jthumb_set_decode_size(im.get(), c.width, c.height);
        ASSERT_EQ(jthumb_decode_scaled(im.get()), 0);
        EXPECT_EQ(static_cast<int>(im->decompressor.output_width), c.decodedWidth);
        EXPECT_EQ(static_cast<int>(im->decompressor.output_height), c.decodedHeight);
        const std::string ppm = *dir / "scaled.ppm";
        mustRun({"djpeg", "-scale", "1/" + std::to_string(c.denominator), "-dct", "fast", "-nosmooth", "-rgb",
                 "-outfile", ppm, rgb});
        const Pnm ref = readPnm(ppm);
        // The size checks stop the test before memcmp could read past a shorter buffer. A single
        // memcmp is enough because the decoded rows lie back to back without padding.
        ASSERT_EQ(ref.width, c.decodedWidth);
        ASSERT_EQ(ref.height, c.decodedHeight);
        ASSERT_EQ(ref.pixels.size(), size_t(ref.width) * ref.height * 3);
        EXPECT_EQ(std::memcmp(im->pixels, ref.pixels.data(), ref.pixels.size()), 0);
    }
}

TEST_F(JThumbDecodeTest, FullDecodeMatchesDjpegAccurateDct) {
    struct Case {
        std::string path;
        std::vector<std::string> model;
    } cases[] = {{rgb, {"-rgb"}}, {grey, {"-grayscale"}}};
    // No -scale is passed to djpeg, so equal dimensions also show that the 10 x 10 target set
    // below did not reduce the decode.
    for (const auto& c : cases) {
        ImagePtr im(jthumb_open_file(c.path.c_str()));
        ASSERT_TRUE(im);
        jthumb_set_decode_size(im.get(), 10, 10);  // not looked at
        ASSERT_EQ(jthumb_decode_full(im.get()), 0);
        const std::string pnm = *dir / "full.pnm";
        // The full decode is held against the accurate integer DCT, unlike the scaled one, which
        // uses the fast DCT. Mixing the two up would give slightly different pixels and fail the
        // exact comparison.
        std::vector<std::string> argv{"djpeg", "-dct", "int", "-nosmooth"};
        argv.insert(argv.end(), c.model.begin(), c.model.end());
        argv.insert(argv.end(), {"-outfile", pnm, c.path});
        mustRun(argv);
        const Pnm ref = readPnm(pnm);
        ASSERT_EQ(static_cast<int>(im->decompressor.output_width), ref.width);
        ASSERT_EQ(static_cast<int>(im->decompressor.output_height), ref.height);
        ASSERT_EQ(im->decompressor.output_components, ref.channels);
        EXPECT_EQ(std::memcmp(im->pixels, ref.pixels.data(), ref.pixels.size()), 0) << c.path;
    }
}

// Area average of the box [x0, x1) x [y0, y1) of the decoded pixels, in
// floating point, as an independent reference for the fixed-point scaler.
double boxMean(const std::vector<unsigned char>& src, int W, int n, double x0, double x1, double y0, double y1, int k) {
    // Each source pixel counts by the part of it that lies inside the box. With 80 columns reduced
    // to 37, a box is about 2.162 wide; target column 1 covers 2.162 to 4.324, so columns 2, 3 and
    // 4 weigh about 0.838, 1 and 0.324.
    double sum = 0, weight = 0;
    for (int r = static_cast<int>(y0); r < std::ceil(y1); ++r) {
        const double wy = std::min<double>(r + 1, y1) - std::max<double>(r, y0);
        for (int c = static_cast<int>(x0); c < std::ceil(x1); ++c) {
            const double wx = std::min<double>(c + 1, x1) - std::max<double>(c, x0);
            sum += wx * wy * src[(size_t(r) * W + c) * n + k];
            weight += wx * wy;
        }
    }
    // Dividing by the summed weights rather than a computed area keeps the mean exact for the
    // pixels actually visited.
    return sum / weight;
}

TEST_F(JThumbDecodeTest, ScalerByQualityAndComponents) {
    // 74 and 75 lie on either side of the switch between picking one source pixel and averaging an
    // area. Each side is run with one, three and four components.
    struct Case {
        std::string path;
        int colorspace, quality;
    } cases[] = {
        {grey, JTHUMB_GRAY8, 74}, {grey, JTHUMB_GRAY8, 75}, {rgb, JTHUMB_RGB8, 74},
        {rgb, JTHUMB_RGB8, 75},   {cmyk, JTHUMB_CMYK, 74},  {cmyk, JTHUMB_CMYK, 75},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " quality " + std::to_string(c.quality));
        ImagePtr im(jthumb_open_file(c.path.c_str()));
        ASSERT_TRUE(im);
        jthumb_set_colorspace(im.get(), c.colorspace);
        jthumb_set_quality(im.get(), c.quality);
        jthumb_set_decode_size(im.get(), 37, 23);
        ASSERT_EQ(jthumb_decode_scaled(im.get()), 0);
        const int W = static_cast<int>(im->decompressor.output_width);
        const int H = static_cast<int>(im->decompressor.output_height);
        const int n = im->decompressor.output_components;
        ASSERT_EQ(n, c.colorspace == JTHUMB_GRAY8 ? 1 : c.colorspace == JTHUMB_CMYK ? 4 : 3);
        // The scaler works in the handle's own buffer, so the decoded pixels are copied first to
        // serve as its reference input.
        const std::vector<unsigned char> before(im->pixels, im->pixels + size_t(W) * H * n);
        jthumb_scale(im.get());
        EXPECT_TRUE(im->scaled);
        int worst = 0;
        for (int y = 0; y < 23; ++y) {
            for (int x = 0; x < 37; ++x) {
                for (int k = 0; k < n; ++k) {
                    const int got = im->lines[y][x * n + k];
                    if (c.quality <= 74) {
                        // Up to quality 74 the result is the source pixel at the rounded-down
                        // position, and must match exactly. With W = 80, target column 10 reads
                        // source column 800 / 37 = 21.
                        const int sy = H * y / 23, sx = W * x / 37;
                        ASSERT_EQ(got, before[(size_t(sy) * W + sx) * n + k]) << x << "," << y;
                    } else {
                        // The box edges are fractional, since neither side divides evenly in
                        // general; they go to boxMean unrounded.
                        const double xs = double(W) / 37, ys = double(H) / 23;
                        const double want = boxMean(before, W, n, x * xs, (x + 1) * xs, y * ys, (y + 1) * ys, k);
                        // The cast drops the fraction, so the limit of 2 below accepts differences
                        // of less than 3 levels. At quality 74 this line is not reached and worst
                        // stays 0.
                        worst = std::max(worst, static_cast<int>(std::fabs(got - want)));
                    }
                }
            }
        }
        EXPECT_LE(worst, 2);
        // Once scaled, a second call changes nothing.
        const std::vector<unsigned char> scaled(im->pixels, im->pixels + size_t(W) * H * n);
        jthumb_scale(im.get());
        EXPECT_EQ(std::memcmp(scaled.data(), im->pixels, scaled.size()), 0);
    }
}

// A decode already of the target size fills its buffer to the last byte, so
// a scaler writing more than n bytes per pixel would overrun it.
TEST_F(JThumbDecodeTest, ScalerLeavesADecodeOfTheTargetSizeUnchanged) {
    // Each target is exactly half the input, so the reduced decode hits it directly: 640 x 480
    // gives 320 x 240 and 170 x 128 gives 85 x 64.
    struct Case {
        std::string path;
        int width, height, components;
    } cases[] = {{rgb, 320, 240, 3}, {grey, 85, 64, 1}, {cmyk, 85, 64, 4}};
    for (const auto& c : cases) {
        for (int quality : {74, 75}) {
            ImagePtr im(jthumb_open_file(c.path.c_str()));
            ASSERT_TRUE(im);
            jthumb_set_quality(im.get(), quality);
            jthumb_set_decode_size(im.get(), c.width, c.height);
            ASSERT_EQ(jthumb_decode_scaled(im.get()), 0);
            const size_t size = size_t(c.width) * c.height * c.components;
            // Checks the premise of the test, that the decode has exactly the bytes of the target.
            // For the CMYK case that is 85 * 64 * 4 = 21760.
            ASSERT_EQ(size_t(im->decompressor.output_width) * im->decompressor.output_height *
                          im->decompressor.output_components,
                      size);
            const std::vector<unsigned char> before(im->pixels, im->pixels + size);
            jthumb_scale(im.get());
            // The handle still counts as scaled here, although the bytes are unchanged; compare
            // the untouched input size at the end of the test.
            EXPECT_TRUE(im->scaled);
            EXPECT_EQ(std::memcmp(before.data(), im->pixels, size), 0) << c.path << " " << quality;
        }
    }
    // At the input size the scaler does nothing at all.
    ImagePtr im(jthumb_open_file(rgb.c_str()));
    ASSERT_TRUE(im);
    ASSERT_EQ(jthumb_decode_scaled(im.get()), 0);
    jthumb_scale(im.get());
    EXPECT_FALSE(im->scaled);
}

TEST_F(JThumbDecodeTest, PixelLayouts) {
    ImagePtr ref(jthumb_open_file(rgb.c_str()));
    ASSERT_TRUE(ref);
    jthumb_set_decode_size(ref.get(), 40, 30);
    // Reference pixels in plain RGB. The other handles use the same size and default quality, so
    // their samples may differ from these in order and filler alone.
    PixelsPtr rgb8(jthumb_get_pixels(ref.get(), 0, 0, 40, 30));
    ASSERT_TRUE(rgb8);
    struct Case {
        int colorspace, bpp;
        std::vector<int> order;  // source component per byte, -1 for 255
    } cases[] = {
        {JTHUMB_RGB8, 3, {0, 1, 2}},
        {JTHUMB_BGR8, 3, {2, 1, 0}},
        {JTHUMB_RGBA8, 4, {0, 1, 2, -1}},
        {JTHUMB_ABGR8, 4, {-1, 2, 1, 0}},
    };
    for (const auto& c : cases) {
        ImagePtr im(jthumb_open_file(rgb.c_str()));
        ASSERT_TRUE(im);
        jthumb_set_colorspace(im.get(), c.colorspace);
        jthumb_set_decode_size(im.get(), 40, 30);
        PixelsPtr px(jthumb_get_pixels(im.get(), 0, 0, 40, 30));
        ASSERT_TRUE(px);
        // Walks the output byte by byte. For BGR8, byte 0 of a pixel must equal component 2 of the
        // reference; for ABGR8, byte 0 must be the opaque 255.
        for (int i = 0; i < 40 * 30; ++i)
            for (int b = 0; b < c.bpp; ++b)
                ASSERT_EQ(px.get()[i * c.bpp + b], c.order[b] < 0 ? 255 : rgb8.get()[i * 3 + c.order[b]])
                    << c.colorspace << " pixel " << i;
    }
    ImagePtr im(jthumb_open_file(rgb.c_str()));
    jthumb_set_colorspace(im.get(), JTHUMB_ARGB32);
    jthumb_set_decode_size(im.get(), 40, 30);
    // This layout is defined as a 32-bit word in the host's byte order, not as a byte sequence, so
    // whole words are compared. Red 10, green 20, blue 30 must give 0xFF0A141E. memcpy reads the
    // word without assuming alignment.
    PixelsPtr words(jthumb_get_pixels(im.get(), 0, 0, 40, 30));
    ASSERT_TRUE(words);
    for (int i = 0; i < 40 * 30; ++i) {
        uint32_t word;
        std::memcpy(&word, words.get() + i * 4, 4);
        const unsigned char* p = rgb8.get() + i * 3;
        ASSERT_EQ(word, 0xFF000000u | uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]);
    }
}

TEST_F(JThumbDecodeTest, RegionsOutsideTheImageAreZero) {
    ImagePtr im(jthumb_open_file(rgb.c_str()));
    ASSERT_TRUE(im);
    jthumb_set_colorspace(im.get(), JTHUMB_RGBA8);
    jthumb_set_decode_size(im.get(), 40, 30);
    PixelsPtr whole(jthumb_get_pixels(im.get(), 0, 0, 40, 30));
    // Hangs over the left and bottom edges: just its columns 5..9 and rows 0..4 fall on the
    // picture.
    PixelsPtr left(jthumb_get_pixels(im.get(), -5, 25, 10, 10));
    ASSERT_TRUE(whole && left);
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 10; ++x)
            for (int b = 0; b < 4; ++b) {
                const int sx = x - 5, sy = y + 25;
                // The other two edges need no test, as sx stays below 5 and sy starts at 25. RGBA8
                // makes the alpha byte tell the areas apart: 255 inside the image, 0 outside.
                const int want = sx >= 0 && sy < 30 ? whole.get()[(sy * 40 + sx) * 4 + b] : 0;
                ASSERT_EQ(left.get()[(y * 10 + x) * 4 + b], want) << x << "," << y;
            }
    // Regions without a single image pixel are refused rather than returned as zeros. The first
    // starts right at the edge, 40, and the second ends at 0, so both touch the image without
    // overlapping it.
    EXPECT_EQ(jthumb_get_pixels(im.get(), 40, 0, 5, 5), nullptr);
    EXPECT_EQ(jthumb_get_pixels(im.get(), -10, 0, 10, 5), nullptr);
    EXPECT_EQ(jthumb_get_pixels(im.get(), 0, 0, 0, 5), nullptr);
    // The area is 2^60 pixels, far beyond an int, so the size has to be rejected and not wrap to a
    // small allocation.
    EXPECT_EQ(jthumb_get_pixels(im.get(), 0, 0, 1 << 30, 1 << 30), nullptr);
}

TEST_F(JThumbDecodeTest, Rgb8FromGreyAndCmyk) {
    {
        ImagePtr im(jthumb_open_file(grey.c_str()));
        ASSERT_TRUE(im);
        PixelsPtr g(jthumb_get_pixels(im.get(), 0, 0, 170, 128));
        PixelsPtr c(jthumb_get_pixels_rgb8(im.get(), 0, 0, 170, 128));
        ASSERT_TRUE(g && c);
        // A grey sample is repeated in all three channels.
        for (int i = 0; i < 170 * 128; ++i)
            for (int k = 0; k < 3; ++k) ASSERT_EQ(c.get()[i * 3 + k], g.get()[i]);
    }
    ImagePtr im(jthumb_open_file(cmyk.c_str()));
    ASSERT_TRUE(im);
    PixelsPtr rgb8(jthumb_get_pixels_rgb8(im.get(), 0, 0, 170, 128));
    ASSERT_TRUE(rgb8);
    for (int i = 0; i < 170 * 128; ++i) {
        // No target size was set, so the decode has the full 170 x 128 and pixel i of the result
        // corresponds to pixel i of the raw buffer.
        const unsigned char* s = im->pixels + i * 4;
        // The samples are taken as inverted CMYK, where 255 means no ink, so a colour is
        // multiplied by the black channel and divided by 255, rounding down: 200 with black 128
        // gives 25600 / 255 = 100.
        for (int k = 0; k < 3; ++k) ASSERT_EQ(rgb8.get()[i * 3 + k], unsigned(s[k]) * s[3] / 255);
    }
    // The rgb8 copy does not scale: a target below the decode keeps the rows.
    ImagePtr yuv(jthumb_open_file(rgb.c_str()));
    jthumb_set_colorspace(yuv.get(), JTHUMB_YUV8);
    // YUV has no conversion to rgb8 and is answered with null.
    EXPECT_EQ(jthumb_get_pixels_rgb8(yuv.get(), 0, 0, 4, 4), nullptr);
    ImagePtr unscaled(jthumb_open_file(rgb.c_str()));
    jthumb_set_decode_size(unscaled.get(), 100, 100);
    PixelsPtr rows(jthumb_get_pixels_rgb8(unscaled.get(), 0, 0, 100, 100));
    ASSERT_TRUE(rows);
    EXPECT_FALSE(unscaled->scaled);
    // Just the first row is compared, because the strides differ: the decode is 160 pixels wide,
    // the copy 100. Its 300 bytes are the start of decoded row 0.
    EXPECT_EQ(std::memcmp(rows.get(), unscaled->pixels, 100 * 3), 0);
}

TEST_F(JThumbDecodeTest, CommentsAndThumbRecords) {
    const std::string once = *dir / "com1.jpg", twice = *dir / "com2.jpg", spliced = *dir / "app7.jpg";
    // wrjpgcom writes to standard output, hence the shell for the redirection. The paths are
    // passed as $1 and $2, with the second "sh" filling $0, so spaces in them do no harm.
    mustRun({"sh", "-c", "wrjpgcom -comment first \"$1\" > \"$2\"", "sh", grey, once});
    mustRun({"sh", "-c", "wrjpgcom -comment second \"$1\" > \"$2\"", "sh", once, twice});
    // A record is a key, a line feed and a value. The list mixes good ones with a missing line
    // feed, trailing letters after a number, a negative number, an unknown key and a repeated key;
    // the odd ones must not stop the rest from being read.
    mustRun({"python3", splicePath(), twice, spliced, "--app7", "Thumb::URI no line feed", "--app7",
             "Thumb::URI\nfile:///srv/photos/a b.jpg", "--app7", "Thumb::MTime\n1700000000", "--app7",
             "Thumb::Image::Width\n123abc", "--app7", "Thumb::Image::Height\n-77", "--app7",
             "Thumb::Mimetype\nimage/jpeg", "--app7", "Thumb::Other\nignored", "--app7", "Thumb::MTime\n42"});
    for (bool memory : {false, true}) {
        // Declared before the handle and therefore destroyed after it, so the memory input
        // outlives its reader.
        const std::string data = readAll(spliced);
        ImagePtr im(memory ? jthumb_open_memory(bytes(data), static_cast<int>(data.size()))
                           : jthumb_open_file(spliced.c_str()));
        ASSERT_TRUE(im);
        ASSERT_NE(jthumb_get_comment(im.get()), nullptr);
        // Of the two comments in the file, the one added last is returned.
        EXPECT_STREQ(jthumb_get_comment(im.get()), "second");
        JThumbInfo info{};
        jthumb_get_thumb_info(im.get(), &info);
        EXPECT_STREQ(info.uri, "file:///srv/photos/a b.jpg");
        EXPECT_EQ(info.mtime, 42u);  // a repeated key replaces the earlier value
        EXPECT_EQ(info.width, 123);
        EXPECT_EQ(info.height, -77);
        EXPECT_STREQ(info.mimetype, "image/jpeg");
        // A null target must be tolerated.
        jthumb_get_thumb_info(im.get(), nullptr);
    }
    ImagePtr plain(jthumb_open_file(grey.c_str()));
    EXPECT_EQ(jthumb_get_comment(plain.get()), nullptr);
    JThumbInfo info{};
    jthumb_get_thumb_info(plain.get(), &info);
    EXPECT_EQ(info.uri, nullptr);
    EXPECT_EQ(info.mtime, 0u);
}

TEST_F(JThumbDecodeTest, ExifOrientationReadAtOpen) {
    ImagePtr none(jthumb_open_file(rgb.c_str()));
    EXPECT_EQ(jthumb_get_orientation(none.get()), 0);
    for (const auto& c : kExifCases) {
        const std::string path = fixtures + "/" + exifName(c);
        ImagePtr im(jthumb_open_file(path.c_str()));
        ASSERT_TRUE(im);
        EXPECT_EQ(jthumb_get_orientation(im.get()), c.want) << c.orientation << c.order;
        // Lets ImageMagick confirm that the splicer really wrote the tag, so a wrong fixture is
        // not mistaken for a wrong reader. Left out for the out-of-range value.
        if (c.want) {
            EXPECT_EQ(identify("%[EXIF:Orientation]", path), std::to_string(c.orientation));
        }
    }
}

TEST_F(JThumbDecodeTest, TruncatedMemoryInputDecodesWithAWarning) {
    const std::string data = readAll(rgb);
    // Half the data still holds the complete header, so opening succeeds and the shortage shows up
    // during the decode.
    const std::string half = data.substr(0, data.size() / 2);
    ImagePtr im(jthumb_open_memory(bytes(half), static_cast<int>(half.size())));
    ASSERT_TRUE(im);
    jthumb_set_decode_size(im.get(), 160, 120);
    // libjpeg treats the early end as a warning and fills in the rest, so the call reports
    // success; the warning counter is what tells a caller that the picture is incomplete.
    ASSERT_EQ(jthumb_decode_scaled(im.get()), 0);
    EXPECT_GT(im->jerr.num_warnings, 0);
}

// A header may claim 65500 x 65500: it opens, but nothing is decoded or
// allocated for it (an allocation of that size would abort the sanitizer run).
TEST_F(JThumbDecodeTest, HugeHeaderRefusedBeforeAllocation) {
    // 65500 is the largest side libjpeg accepts. The product, 4290250000, is above the range of a
    // signed 32-bit int, so the size check has to work in a wider type.
    const std::string data = withFrameSize(readAll(grey), 65500, 65500);
    ImagePtr im(jthumb_open_memory(bytes(data), static_cast<int>(data.size())));
    ASSERT_TRUE(im);
    int w = 0, h = 0;
    jthumb_get_size(im.get(), &w, &h);
    EXPECT_EQ(w, 65500);
    EXPECT_EQ(h, 65500);
    EXPECT_EQ(jthumb_get_pixels(im.get(), 0, 0, 10, 10), nullptr);
    EXPECT_EQ(jthumb_decode_full(im.get()), 1);
    // A small target does not help: the reduction stops at 1/8, which still leaves 8188 x 8188
    // pixels.
    jthumb_set_decode_size(im.get(), 128, 128);
    unsigned char* out = nullptr;
    int size = 0;
    jthumb_set_memory_output(im.get(), &out, &size);
    EXPECT_EQ(jthumb_encode(im.get()), 3);
    // No pixel buffer may be left behind by any of the refused calls above.
    EXPECT_EQ(im->pixels, nullptr);
    EXPECT_EQ(jthumb_transform(im.get()), 1);
    std::free(out);
}

TEST_F(JThumbDecodeTest, OpensFromADescriptorTheCallerKeeps) {
    const int fd = ::open(grey.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ImagePtr im(jthumb_open_descriptor(fd, grey.c_str()));
    ASSERT_TRUE(im);
    PixelsPtr px(jthumb_get_pixels(im.get(), 0, 0, 170, 128));
    EXPECT_TRUE(px);
    EXPECT_STREQ(im->input_path, grey.c_str());
    // Releases the handle first, so the check that follows shows whether closing it also closed
    // the descriptor. F_GETFD would return -1 for a closed one.
    im.reset();
    EXPECT_EQ(::fcntl(fd, F_GETFD), FD_CLOEXEC);  // still open
    ::close(fd);
    EXPECT_EQ(jthumb_open_descriptor(-1, nullptr), nullptr);
}

// Handles share nothing: several threads decode and encode at once, each
// result equal to the same work done alone.
TEST_F(JThumbDecodeTest, HandlesOnSeveralThreads) {
    // Returns an empty string on failure, and copies the encoded bytes before freeing the buffer,
    // which belongs to the caller.
    auto thumbnail = [](const std::string& path) {
        ImagePtr im(jthumb_open_file(path.c_str()));
        if (!im) return std::string();
        jthumb_set_decode_size(im.get(), 50, 37);
        unsigned char* out = nullptr;
        int size = 0;
        jthumb_set_memory_output(im.get(), &out, &size);
        const int result = jthumb_encode(im.get());
        std::string bytes = result == 0 && out ? std::string(reinterpret_cast<char*>(out), size_t(size)) : "";
        std::free(out);
        return bytes;
    };
    const std::string want = thumbnail(rgb);
    // Needed because failures are empty strings too: with an empty reference, failing threads
    // would count as equal.
    ASSERT_FALSE(want.empty());
    // Sized before the threads start and not resized later, so each thread can write its own
    // element without a lock.
    std::vector<std::string> got(4);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < got.size(); ++t)
        threads.emplace_back([&, t] {
            // Stops at the first mismatch, so a later good round cannot overwrite it. Results are
            // recorded as strings and checked on the main thread.
            for (int i = 0; i < 5 && got[t] != "mismatch"; ++i) got[t] = thumbnail(rgb) == want ? "same" : "mismatch";
        });
    // Must come before got is read, and before the locals captured by reference go out of scope.
    for (auto& t : threads) t.join();
    for (const auto& g : got) EXPECT_EQ(g, "same");
}

TEST_F(JThumbDecodeTest, CloseAndReturnGivesTheResult) {
    // The second argument comes back unchanged, with or without a handle to close, so a caller can
    // clean up and return its status in one statement.
    EXPECT_EQ(jthumb_close_and_return(jthumb_open_file(grey.c_str()), 7), 7);
    EXPECT_EQ(jthumb_close_and_return(nullptr, 3), 3);
}

}  // namespace
}  // namespace jthumb_testing
}  // namespace tov_shared
