/*
 * Runs the thumbnail generator on real JPEG files and checks what it leaves on disk and in the
 * log. The source pictures are made once for the suite and only read, while each test writes into
 * a temporary folder of its own. Results are measured with ImageMagick, so the generator is not
 * judged by its own figures. The log text shows which path was taken where the size alone could
 * not, and the tests also look for a leftover \".scale\" working file.
 */
#include "thumbs/EpegThumbs.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "common/tests/FixtureCache.h"
#include "common/tests/LogCapture.h"
#include "thumbs/tests/JThumbTestSupport.h"

namespace tov_shared {
namespace {

using jthumb_testing::identify;
using jthumb_testing::kConvert;
using jthumb_testing::mustRun;
using jthumb_testing::readPnm;
using jthumb_testing::splicePath;
using testing_support::pathExists;
using testing_support::readAll;
using testing_support::sharedFixtures;
using testing_support::TempDir;
using testing_support::writeText;
using testing_support::LogCapture;

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// The pictures take ImageMagick seconds of CPU (the 4000x3000 one most):
// made once per test binary, not once per test.
class EpegThumbsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Stored 256x128, left half red and right half blue; shown turned a
        // quarter clockwise (EXIF 6): 128x256, red on top. The pictures at
        // once, then the turned copies of two of them.
        const std::string dir = sharedFixtures(
            "epeg", {{
                        {kConvert, "-size", "4000x3000", "gradient:red-blue", "large.jpg"},
                        {kConvert, "-size", "100x80", "gradient:red-blue", "small.jpg"},
                        {kConvert, "-size", "100x1000", "gradient:red-blue", "tall.jpg"},
                        {kConvert, "-size", "128x128", "xc:red", "-size", "128x128", "xc:blue", "+append", "plain.jpg"},
                        {kConvert, "-size", "48x48", "xc:red", "-size", "48x48", "xc:blue", "+append",
                         "plain-small.jpg"},
                        {kConvert, "-size", "400x300", "gradient:red-blue", "-colorspace", "CMYK", "cmyk.jpg"},
                    },
                     {
                         {"python3", splicePath(), "plain.jpg", "sideways.jpg", "--exif", "6", "II"},
                         {"python3", splicePath(), "plain-small.jpg", "sideways-small.jpg", "--exif", "6", "II"},
                     }});
        // A fatal failure here returns at once and leaves the paths below empty.
        ASSERT_FALSE(dir.empty());
        large = dir + "/large.jpg";
        small = dir + "/small.jpg";
        tall = dir + "/tall.jpg";
        sideways = dir + "/sideways.jpg";
        sidewaysSmall = dir + "/sideways-small.jpg";
        cmyk = dir + "/cmyk.jpg";
    }
    void SetUp() override {
        out = std::make_unique<TempDir>();
        // The log capture is one shared object, so each test marks its own starting point before
        // looking for lines.
        log.mark();
    }

    // Upper and lower thirds of a thumbnail, as the colour dominating each.
    static std::string topAndBottom(const std::string& path) {
        const std::string ppm = path + ".ppm";
        mustRun({kConvert, path, ppm});
        const auto pnm = readPnm(ppm);
        auto colour = [&](int y) {
            const size_t at = (static_cast<size_t>(y) * pnm.width + pnm.width / 2) * 3;
            const auto r = static_cast<unsigned char>(pnm.pixels[at]);
            const auto b = static_cast<unsigned char>(pnm.pixels[at + 2]);
            return r > 200 && b < 60 ? "red" : b > 200 && r < 60 ? "blue" : "other";
        };
        return std::string(colour(pnm.height / 6)) + "/" + colour(pnm.height * 5 / 6);
    }

    static std::string large, small, tall, sideways, sidewaysSmall, cmyk;
    std::unique_ptr<TempDir> out;
    LogCapture& log = LogCapture::instance();
};

std::string EpegThumbsTest::large, EpegThumbsTest::small, EpegThumbsTest::tall,
    EpegThumbsTest::sideways, EpegThumbsTest::sidewaysSmall, EpegThumbsTest::cmyk;

// Best fit takes the smaller of the two scale factors, crop the larger, and neither enlarges. For
// 4000x3000 into 128x128, best fit uses 128/4000 and gives 128x96; crop uses 128/3000, gives
// 170x128 and cuts (170 - 128) / 2 = 21 columns from the left. The 100x1000 picture would need
// enlarging to fill the width, so crop keeps it at 100% and only trims, from row (1000 - 128) / 2
// = 436.
TEST_F(EpegThumbsTest, GeometryCases) {
    struct Case {
        const std::string* source;
        bool bestfit;
        const char* size;
        std::vector<std::string> logged;
    } cases[] = {
        {&large, true, "128x96",
         {"Image scale source width=4000, height=3000",
          "Image scale encoding width=128, height=96, scaling factor=3%",
          "Thumbnail resultant bounds requires no trim, signaling trim bypass", "Renaming "}},
        {&large, false, "128x128",
         {"Image scale encoding width=170, height=128", "Image trim source width=170, height=128",
          "Image trim bounds: x=21, y=0, w=128, h=128", "Image trim encoding complete: "}},
        {&tall, false, "100x128",
         {"Image scale encoding width=100, height=1000, scaling factor=100%",
          "Image trim bounds: x=0, y=436, w=100, h=128"}},
        {&tall, true, "12x128", {"Image scale encoding width=12, height=128, scaling factor=12%", "Renaming "}},
        {&small, false, "100x80", {"No scale required", "Copying  ", "No trim required: Renaming "}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(*c.source + (c.bestfit ? " bestfit" : " crop"));
        // Marked again for each case, or a line logged by an earlier case could satisfy a later
        // one.
        log.mark();
        // The same name serves every case, so from the second on the generator also has to replace
        // an existing thumbnail.
        const std::string output = *out / "thumb.jpg";
        ASSERT_TRUE(EpegThumbs::generateThumbnail(*c.source, output, 128, 128, c.bestfit, 75));
        EXPECT_EQ(identify("%wx%h", output), c.size);
        EXPECT_FALSE(pathExists(output + ".scale"));
        const std::string text = log.text();
        for (const auto& line : c.logged) EXPECT_TRUE(has(text, line)) << line << "\n" << text;
        EXPECT_TRUE(has(text, "(TIME) Thumbnail creation ="));
    }
}

TEST_F(EpegThumbsTest, SourceSmallerThanTargetIsCopiedUnchanged) {
    const std::string output = *out / "thumb.jpg";
    // An existing file at the target shows that the result replaces it. The byte comparison below
    // then rules out a re-encoded picture, which could have the same size in pixels.
    writeText(output, "an older thumbnail");
    ASSERT_TRUE(EpegThumbs::generateThumbnail(small, output, 128, 128, true, 75));
    EXPECT_EQ(readAll(output), readAll(small));
    EXPECT_TRUE(has(log.text(), "Renaming " + output + ".scale to " + output));
}

// The caller opens the source under one identity and writes under another:
// the descriptor alone is read, from its start, whatever its offset.
TEST_F(EpegThumbsTest, DescriptorSourceIsReadFromItsStart) {
    struct Case {
        const std::string* source;
        bool bestfit;
        const char* size;
    } cases[] = {{&large, true, "128x96"}, {&large, false, "128x128"}, {&small, true, "100x80"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(*c.source + (c.bestfit ? " bestfit" : " crop"));
        const std::string moved = *out / "moved.jpg";
        writeText(moved, readAll(*c.source));
        const int fd = ::open(moved.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // With the name gone, only the descriptor can still supply the picture; the path is passed
        // along but opens nothing.
        ASSERT_EQ(::unlink(moved.c_str()), 0);
        // An offset of 100 lies past the start of the JPEG data, so reading on from the current
        // position would not give a valid picture.
        ASSERT_EQ(::lseek(fd, 100, SEEK_SET), 100);
        const std::string output = *out / "thumb.jpg";
        // The result is kept in a variable so that the descriptor is closed before an assertion
        // can leave the test.
        const bool made = EpegThumbs::generateThumbnail(fd, moved, output, 128, 128, c.bestfit, 75);
        ::close(fd);
        ASSERT_TRUE(made);
        EXPECT_EQ(identify("%wx%h", output), c.size);
        if (c.source == &small) {
            EXPECT_EQ(readAll(output), readAll(small));
        }
        EXPECT_FALSE(pathExists(output + ".scale"));
    }
    // The path names a readable picture, so this fails only if a bad descriptor is refused without
    // falling back to the name.
    EXPECT_FALSE(EpegThumbs::generateThumbnail(-1, large, *out / "none.jpg", 128, 128, true, 75));
}

TEST_F(EpegThumbsTest, RefusedSizesRunNothing) {
    struct Case {
        int64_t width, height;
    } cases[] = {{0, 128}, {128, -1}, {(int64_t(1) << 32) + 64, 128}, {128, int64_t(1) << 31}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        log.mark();
        const std::string output = *out / "thumb.jpg";
        EXPECT_FALSE(EpegThumbs::generateThumbnail(large, output, c.width, c.height, true, 75));
        EXPECT_FALSE(pathExists(output));
        EXPECT_FALSE(pathExists(output + ".scale"));
        EXPECT_TRUE(has(log.text(), "Image scale destination size in invalid: " + large));
    }
}

TEST_F(EpegThumbsTest, OrientationSixIsUprightLikeImageMagick) {
    // ImageMagick's answer for the same request is the reference.
    const std::string reference = *out / "reference.jpg";
    // The \">\" only allows shrinking: the upright 128x256 picture becomes 64x128. Checking the
    // reference first separates a tool that behaves differently from a wrong thumbnail.
    mustRun({kConvert, "-quiet", sideways, "-auto-orient", "-thumbnail", "128x128>", reference});
    ASSERT_EQ(identify("%wx%h", reference), "64x128");
    ASSERT_EQ(topAndBottom(reference), "red/blue");

    struct Case {
        const std::string* source;
        bool bestfit;
        const char* size;
    } cases[] = {{&sideways, true, "64x128"}, {&sideways, false, "128x128"}, {&sidewaysSmall, true, "48x96"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(*c.source + (c.bestfit ? " bestfit" : " crop"));
        const std::string output = *out / "thumb.jpg";
        ASSERT_TRUE(EpegThumbs::generateThumbnail(*c.source, output, 128, 128, c.bestfit, 75));
        EXPECT_EQ(identify("%wx%h", output), c.size);
        EXPECT_EQ(topAndBottom(output), "red/blue");
        // Nothing left that would make a viewer turn it again.
        EXPECT_EQ(identify("%[EXIF:Orientation]", output), "");
    }
}

TEST_F(EpegThumbsTest, FourComponentJpegFailsSoTheCallerFallsBack) {
    // Makes sure the fixture really has four components; an RGB file would make the refusal below
    // meaningless.
    ASSERT_EQ(identify("%[colorspace]", cmyk), "CMYK");
    const std::string output = *out / "thumb.jpg";
    EXPECT_FALSE(EpegThumbs::generateThumbnail(cmyk, output, 128, 128, true, 75));
    EXPECT_TRUE(has(log.text(), "Image scale encoding failed: " + output + ".scale"));
    // After a failure neither the target nor the working file may exist, so a caller cannot
    // mistake a partial file for a thumbnail.
    EXPECT_FALSE(pathExists(output));
    EXPECT_FALSE(pathExists(output + ".scale"));
}

TEST_F(EpegThumbsTest, UnreadableSourceAndBadTrimInputFail) {
    const std::string output = *out / "thumb.jpg";
    EXPECT_FALSE(EpegThumbs::generateThumbnail(*out / "missing.jpg", output, 128, 128, true, 75));
    EXPECT_TRUE(has(log.text(), "Could not open scale image: " + *out / "missing.jpg"));
    EXPECT_FALSE(pathExists(output + ".scale"));
    // The source is readable here, so the refusal comes from the zero width alone.
    EXPECT_FALSE(EpegThumbs::trimImage(large, output, 0, 128, 75));
    EXPECT_TRUE(has(log.text(), "Image trim destination size in invalid: " + large));
}

// Letter case is ignored and only the extension of the last path component counts: a folder called
// \"a.jpg\" does not make the file \"b\" a JPEG.
TEST(EpegThumbsNames, IsJpegByExtension) {
    EXPECT_TRUE(EpegThumbs::isJpeg("/a/b.jpg"));
    EXPECT_TRUE(EpegThumbs::isJpeg("/a/B.JPEG"));
    EXPECT_FALSE(EpegThumbs::isJpeg("/a/b.jpe"));
    EXPECT_FALSE(EpegThumbs::isJpeg("/a.jpg/b"));
}

}  // namespace
}  // namespace tov_shared
