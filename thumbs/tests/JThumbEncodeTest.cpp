// Encode, trim and transform outputs, checked with ImageMagick's identify and
// libjpeg-turbo's djpeg, jpegtran and rdjpgcom.
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "thumbs/tests/JThumbTestSupport.h"

namespace tov_shared {
namespace jthumb_testing {
namespace {

// Drives image handles through encode, trim and transform, and judges the files and buffers they
// write with outside tools and a separate marker reader. A test opens a handle on a shared source,
// sets size, quality, comment or output through the setters, calls one output function, then
// checks its return code and the result. The setters must come before that call, since a handle
// gives one output and refuses a second. The source paths are filled once, before the first test
// runs, and outputs go to one directory under fixed names, so loops overwrite their own files.
class JThumbEncodeTest : public ::testing::Test {
protected:
    // The commands come in stages because c1.jpg is made from photo.jpg, c2.jpg from c1.jpg and
    // marked.jpg from c2.jpg; a new derived source needs a stage after the one that makes its
    // input.
    static void SetUpTestSuite() {
        dir = new TempDir;
        // Plasma takes ImageMagick a while: made once per test binary, with
        // the transform's source markers (two comments, two APP7 records).
        const std::string fixtures = sharedFixtures(
            "encode", {{plasmaJpeg("photo.jpg", 170, 128, {"-sampling-factor", "2x2", "-quality", "85"}),
                        plasmaJpeg("noisy.jpg", 512, 512, {"+noise", "Random", "-quality", "95"}),
                        plasmaJpeg("cmyk-source.jpg", 64, 48, {"-colorspace", "CMYK"}),
                        plasmaJpeg("cmyk.jpg", 32, 32, {"-colorspace", "CMYK"})},
                       {{"sh", "-c", "wrjpgcom -comment 'first note' photo.jpg > c1.jpg"}},
                       {{"sh", "-c", "wrjpgcom -comment 'second note' c1.jpg > c2.jpg"}},
                       {{"python3", splicePath(), "c2.jpg", "marked.jpg", "--app7", "Thumb::URI\nfile:///x.jpg",
                         "--app7", "Thumb::Image::Width\n170"}}});
        // A failure here leaves the function at once, so the paths below stay empty.
        ASSERT_FALSE(fixtures.empty());
        photo = fixtures + "/photo.jpg";
        noisy = fixtures + "/noisy.jpg";
        marked = fixtures + "/marked.jpg";
        cmykSource = fixtures + "/cmyk-source.jpg";
        smallCmyk = fixtures + "/cmyk.jpg";
    }
    static void TearDownTestSuite() {
        delete dir;
        // Reset so that a second run of the suite in one process starts from a null pointer again.
        dir = nullptr;
    }
    // A static pointer, not a member: gtest builds a new fixture object per test, while the
    // directory must last for the whole suite.
    static TempDir* dir;
    static std::string photo, noisy, marked, cmykSource, smallCmyk;
};

TempDir* JThumbEncodeTest::dir = nullptr;
std::string JThumbEncodeTest::photo, JThumbEncodeTest::noisy, JThumbEncodeTest::marked,
    JThumbEncodeTest::cmykSource, JThumbEncodeTest::smallCmyk;

// The caller's memory output, freed at the end of the scope.
struct MemoryOutput {
    // The setters are given the addresses of buffer and size, so the object must stay in place
    // until the output call has returned.
    unsigned char* buffer = nullptr;
    int size = 0;
    // The buffer is released with free, which also accepts the null left when nothing was written.
    // A copy of this struct would free the same buffer twice, so pass it by reference.
    ~MemoryOutput() { std::free(buffer); }
    // Takes the length from size and not from a terminator, since JPEG data contains zero bytes. A
    // null buffer gives an empty string.
    std::string bytes() const { return buffer ? std::string(reinterpret_cast<char*>(buffer), size_t(size)) : ""; }
};

std::string imageSize(const std::string& path) { return identify("%wx%h", path); }

// One output uses up the handle: later calls are refused with codes of their own, 3 from encode
// and 1 from trim and transform.
TEST_F(JThumbEncodeTest, EncodeWritesTheTargetSizeOnce) {
    const std::string out = *dir / "thumb.jpg";
    ImagePtr im(jthumb_open_file(photo.c_str()));
    ASSERT_TRUE(im);
    jthumb_set_decode_size(im.get(), 64, 48);
    jthumb_set_file_output(im.get(), out.c_str());
    ASSERT_EQ(jthumb_encode(im.get()), 0);
    EXPECT_EQ(imageSize(out), "64x48");
    // The input is already closed after a successful encode, without waiting for jthumb_close.
    EXPECT_EQ(im->input_file, nullptr);
    EXPECT_EQ(jthumb_encode(im.get()), 3);
    EXPECT_EQ(jthumb_trim(im.get()), 1);
    EXPECT_EQ(jthumb_transform(im.get()), 1);
    // Pixels stay usable after the output.
    PixelsPtr px(jthumb_get_pixels(im.get(), 0, 0, 64, 48));
    EXPECT_TRUE(px);
    // The preset text must survive, which shows that the refused calls above recorded no library
    // error and that jthumb_get_error then leaves the caller's buffer alone.
    char message[JMSG_LENGTH_MAX] = "untouched";
    jthumb_get_error(im.get(), message);
    EXPECT_STREQ(message, "untouched");
}

// The output keeps the decoded colour model and component count.
TEST_F(JThumbEncodeTest, EncodesEveryColourModel) {
    const std::string& cmyk = cmykSource;
    struct Case {
        std::string source;
        int colorspace;
        const char* identified;
    } cases[] = {
        {photo, JTHUMB_GRAY8, "Gray"}, {photo, JTHUMB_YUV8, "sRGB"}, {photo, JTHUMB_BGR8, "sRGB"},
        {cmyk, JTHUMB_CMYK, "CMYK"},
    };
    // YUV and BGR both read back as sRGB, because identify names the colour space of the picture
    // and not the pixel layout it was encoded from.
    for (const auto& c : cases) {
        const std::string out = *dir / "model.jpg";
        ImagePtr im(jthumb_open_file(c.source.c_str()));
        jthumb_set_colorspace(im.get(), c.colorspace);
        jthumb_set_decode_size(im.get(), 30, 20);
        jthumb_set_file_output(im.get(), out.c_str());
        ASSERT_EQ(jthumb_encode(im.get()), 0) << c.colorspace;
        EXPECT_EQ(identify("%wx%h %[colorspace]", out), std::string("30x20 ") + c.identified) << c.colorspace;
    }
}

// The cases sit on both sides of the switch: 89 still halves the chroma in both directions (2x2),
// 90 stores it in full (1x1).
TEST_F(JThumbEncodeTest, SamplingByQuality) {
    struct Case {
        int quality;
        const char* sampling;
    } cases[] = {{89, "2x2,1x1,1x1"}, {90, "1x1,1x1,1x1"}, {100, "1x1,1x1,1x1"}, {20, "2x2,1x1,1x1"}};
    for (const auto& c : cases) {
        const std::string out = *dir / ("q" + std::to_string(c.quality) + ".jpg");
        ImagePtr im(jthumb_open_file(photo.c_str()));
        jthumb_set_quality(im.get(), c.quality);
        jthumb_set_decode_size(im.get(), 85, 64);
        jthumb_set_file_output(im.get(), out.c_str());
        ASSERT_EQ(jthumb_encode(im.get()), 0);
        EXPECT_EQ(identify("%[jpeg:sampling-factor]", out), c.sampling) << c.quality;
        // identify estimates the quality from the quantization tables, so an equal number shows
        // that the requested quality reached the tables.
        EXPECT_EQ(identify("%Q", out), std::to_string(c.quality));
    }
}

TEST_F(JThumbEncodeTest, CommentAndThumbRecordsRoundTrip) {
    // Supplies the modification time that the MTime record must repeat for file input.
    struct stat st;
    ASSERT_EQ(::stat(photo.c_str(), &st), 0);
    const std::string data = readAll(photo);
    // The same picture is read both ways, because the records depend on whether the handle knows a
    // path.
    for (bool memory : {false, true}) {
        SCOPED_TRACE(memory ? "memory input" : "file input");
        const std::string out = *dir / "records.jpg";
        ImagePtr im(memory ? jthumb_open_memory(reinterpret_cast<const unsigned char*>(data.data()),
                                                static_cast<int>(data.size()))
                           : jthumb_open_file(photo.c_str()));
        ASSERT_TRUE(im);
        jthumb_set_decode_size(im.get(), 40, 30);
        jthumb_set_comment(im.get(), "made by the tests");
        jthumb_enable_thumb_info(im.get(), 3);
        jthumb_set_file_output(im.get(), out.c_str());
        ASSERT_EQ(jthumb_encode(im.get()), 0);

        std::string comment;
        mustRun({"rdjpgcom", out}, &comment);
        // The final newline is added by rdjpgcom when it prints; the stored comment has none, as
        // the payload check below shows.
        EXPECT_EQ(comment, "made by the tests\n");

        const auto kept = commentAndApp7(parseJpeg(readAll(out)));
        std::vector<std::pair<int, std::string>> want{{0xFE, "made by the tests"}};
        if (memory) {
            // Memory input has no path, so one empty APP7 segment stands where the URI and MTime
            // records would be. That makes five expected segments here against six for file input.
            want.push_back({0xE7, ""});
        } else {
            want.push_back({0xE7, "Thumb::URI\nfile://" + photo});
            want.push_back({0xE7, "Thumb::MTime\n" + std::to_string(st.st_mtime)});
        }
        // Width and height are those of the source, 170x128, not of the 40x30 thumbnail being
        // written.
        want.push_back({0xE7, "Thumb::Image::Width\n170"});
        want.push_back({0xE7, "Thumb::Image::Height\n128"});
        want.push_back({0xE7, "Thumb::Mimetype\nimage/jpeg"});
        // Fatal on a mismatch, because the loop below indexes both lists by the size of want.
        ASSERT_EQ(kept.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(kept[i].marker, want[i].first) << i;
            EXPECT_EQ(kept[i].payload, want[i].second) << i;
        }
        // "Thumb::Mimetype" is 15 bytes, the newline 1 and "image/jpeg" 10, together 26: the
        // payload carries no terminating zero.
        EXPECT_EQ(kept.back().payload.size(), 26u);

        ImagePtr back(jthumb_open_file(out.c_str()));
        ASSERT_TRUE(back);
        EXPECT_STREQ(jthumb_get_comment(back.get()), "made by the tests");
        JThumbInfo info{};
        jthumb_get_thumb_info(back.get(), &info);
        EXPECT_EQ(info.width, 170);
        EXPECT_EQ(info.height, 128);
        EXPECT_STREQ(info.mimetype, "image/jpeg");
        // The URI and time are compared only for file input, since the memory case wrote neither.
        if (!memory) {
            EXPECT_EQ(info.uri, "file://" + photo);
            EXPECT_EQ(info.mtime, static_cast<unsigned long long>(st.st_mtime));
        }
    }
}

// Each block takes a fresh handle and pins one return code: 2 when the output side fails, 4 when
// decoding fails.
TEST_F(JThumbEncodeTest, WriteFailures) {
    // A comment longer than a marker holds fails through the library.
    {
        ImagePtr im(jthumb_open_file(photo.c_str()));
        MemoryOutput out;
        jthumb_set_decode_size(im.get(), 40, 30);
        // A segment's two-byte length counts itself, so a comment can hold at most 65535 - 2 =
        // 65533 bytes. This one would need a length of 65536.
        jthumb_set_comment(im.get(), std::string(65534, 'c').c_str());
        jthumb_set_memory_output(im.get(), &out.buffer, &out.size);
        EXPECT_EQ(jthumb_encode(im.get()), 2);
        char message[JMSG_LENGTH_MAX] = "";
        jthumb_get_error(im.get(), message);
        EXPECT_NE(std::string(message), "");
    }
    {
        ImagePtr im(jthumb_open_file(photo.c_str()));
        MemoryOutput out;
        jthumb_set_decode_size(im.get(), 40, 30);
        // The longest comment that fits: 65533 + 2 = 65535, the largest value of the length field.
        jthumb_set_comment(im.get(), std::string(65533, 'c').c_str());
        jthumb_set_memory_output(im.get(), &out.buffer, &out.size);
        EXPECT_EQ(jthumb_encode(im.get()), 0);
    }
    {  // a partly written file stays for the caller to remove
        const std::string path = *dir / "partial.jpg";
        ImagePtr im(jthumb_open_file(photo.c_str()));
        jthumb_set_decode_size(im.get(), 40, 30);
        jthumb_set_comment(im.get(), std::string(70000, 'c').c_str());
        jthumb_set_file_output(im.get(), path.c_str());
        EXPECT_EQ(jthumb_encode(im.get()), 2);
        EXPECT_TRUE(testing_support::pathExists(path));
        // The stream is closed even though the encode failed, so the caller can remove the file
        // straight away.
        EXPECT_EQ(im->output_file, nullptr);
    }
    {  // no output at all
        ImagePtr im(jthumb_open_file(photo.c_str()));
        jthumb_set_decode_size(im.get(), 40, 30);
        EXPECT_EQ(jthumb_encode(im.get()), 2);
        // Shares return code 2 with the other output failures but leaves the error flag clear; the
        // next block, where a file was named, sets it.
        EXPECT_EQ(im->error, 0);
    }
    {  // an output file that cannot be created
        ImagePtr im(jthumb_open_file(photo.c_str()));
        jthumb_set_decode_size(im.get(), 40, 30);
        jthumb_set_file_output(im.get(), (*dir / "no/such/dir/out.jpg").c_str());
        EXPECT_EQ(jthumb_encode(im.get()), 2);
        EXPECT_EQ(im->error, 1);
    }
    {  // a library error while decoding: no grey from CMYK
        ImagePtr im(jthumb_open_file(smallCmyk.c_str()));
        MemoryOutput out;
        jthumb_set_colorspace(im.get(), JTHUMB_GRAY8);
        jthumb_set_decode_size(im.get(), 16, 16);
        jthumb_set_memory_output(im.get(), &out.buffer, &out.size);
        EXPECT_EQ(jthumb_encode(im.get()), 4);
        EXPECT_NE(std::string(im->message), "");
    }
}

// Memory output holds exactly the bytes the same encode writes to a file.
TEST_F(JThumbEncodeTest, MemoryOutputBelowAndAbove64KiB) {
    // The two sizes fall on either side of 65536 bytes of output, and the large flag makes the
    // test fail if a case stops covering its side.
    struct Case {
        int width, height;
        bool large;
    } cases[] = {{64, 64, false}, {512, 512, true}};
    for (const auto& c : cases) {
        const std::string path = *dir / "same.jpg";
        // The noisy source matters: random noise compresses badly, which pushes the 512x512 output
        // at quality 100 past 64 KiB.
        ImagePtr toFile(jthumb_open_file(noisy.c_str()));
        jthumb_set_quality(toFile.get(), 100);
        jthumb_set_decode_size(toFile.get(), c.width, c.height);
        jthumb_set_file_output(toFile.get(), path.c_str());
        ASSERT_EQ(jthumb_encode(toFile.get()), 0);

        ImagePtr toMemory(jthumb_open_file(noisy.c_str()));
        MemoryOutput out;
        // A leftover value that the encode must replace with the real length.
        out.size = 12345;
        jthumb_set_quality(toMemory.get(), 100);
        jthumb_set_decode_size(toMemory.get(), c.width, c.height);
        // This path cannot be created, so the encode succeeds only if the memory output set
        // afterwards takes the place of the file output.
        jthumb_set_file_output(toMemory.get(), "/nonexistent/ignored.jpg");
        jthumb_set_memory_output(toMemory.get(), &out.buffer, &out.size);
        ASSERT_EQ(jthumb_encode(toMemory.get()), 0);
        EXPECT_EQ(out.size > 65536, c.large) << out.size;
        EXPECT_EQ(out.bytes(), readAll(path));
    }
}

TEST_F(JThumbEncodeTest, TrimWritesTheBoundsRectangle) {
    const std::string out = *dir / "trim.jpg";
    ImagePtr im(jthumb_open_file(photo.c_str()));
    jthumb_set_quality(im.get(), 100);
    // The rectangle is centred across the width: (170 - 128) / 2 = 21. It takes the full height of
    // 128 rows.
    jthumb_set_decode_bounds(im.get(), 21, 0, 128, 128);
    jthumb_set_file_output(im.get(), out.c_str());
    ASSERT_EQ(jthumb_trim(im.get()), 0);
    EXPECT_EQ(imageSize(out), "128x128");

    // The written rectangle is columns 21..148 of the source: compare with
    // djpeg's full decode, allowing for the second lossy pass.
    const std::string ref = *dir / "full.ppm", got = *dir / "trim.ppm";
    // The reference is decoded without smooth chroma upsampling (-nosmooth) and with the integer
    // DCT, and both pictures are forced to three channels to suit the indexing below.
    mustRun({"djpeg", "-dct", "int", "-nosmooth", "-rgb", "-outfile", ref, photo});
    mustRun({"djpeg", "-dct", "int", "-rgb", "-outfile", got, out});
    const Pnm full = readPnm(ref), trim = readPnm(got);
    ASSERT_EQ(trim.width, 128);
    // Mean absolute difference per sample when the trimmed picture is laid over the full one dx
    // columns from the left. Rows are 128 * 3 = 384 bytes in one and 170 * 3 = 510 in the other,
    // so with dx 21 the first sample of row 1 compares byte 384 with byte 510 + 63 = 573.
    auto meanError = [&](int dx) {
        double sum = 0;
        for (int y = 0; y < 128; ++y)
            for (int x = 0; x < 128 * 3; ++x)
                sum += std::abs(static_cast<unsigned char>(trim.pixels[size_t(y) * 128 * 3 + x]) -
                                static_cast<unsigned char>(full.pixels[size_t(y) * 170 * 3 + dx * 3 + x]));
        return sum / (128 * 128 * 3);
    };
    EXPECT_LT(meanError(21), 2.0);
    // A control: laid over the wrong columns the error must more than double, otherwise a small
    // error at 21 would prove nothing about the position.
    EXPECT_GT(meanError(0), meanError(21) * 2);
}

TEST_F(JThumbEncodeTest, TrimRefusals) {
    // The first rectangle leaves nothing to cut; the others run over an edge, 100 + 128 = 228
    // against a width of 170 and 10 + 128 = 138 against a height of 128.
    struct Case {
        const char* name;
        int x, y, width, height;
    } cases[] = {
        {"whole image", 0, 0, 170, 128},
        {"right of the image", 100, 0, 128, 128},
        {"below the image", 0, 10, 128, 128},
    };
    for (const auto& c : cases) {
        const std::string out = *dir / "refused.jpg";
        ::unlink(out.c_str());
        ImagePtr im(jthumb_open_file(photo.c_str()));
        jthumb_set_decode_bounds(im.get(), c.x, c.y, c.width, c.height);
        jthumb_set_file_output(im.get(), out.c_str());
        EXPECT_EQ(jthumb_trim(im.get()), 1) << c.name;
        // The refusal has to come before the output is opened, so not even an empty file may
        // appear. The unlink above keeps an old file from confusing this.
        EXPECT_FALSE(testing_support::pathExists(out)) << c.name;
    }
    // A handle already scaled cannot be trimmed.
    ImagePtr im(jthumb_open_file(photo.c_str()));
    jthumb_set_decode_bounds(im.get(), 0, 0, 64, 64);
    // Asking for a single pixel is enough to make the handle decode at its 64x64 size, which rules
    // out a later trim.
    PixelsPtr px(jthumb_get_pixels(im.get(), 0, 0, 1, 1));
    MemoryOutput out;
    jthumb_set_memory_output(im.get(), &out.buffer, &out.size);
    EXPECT_EQ(jthumb_trim(im.get()), 1);
}

// Rotation keeps the coefficients: the scan data equals jpegtran's. The
// output is SOI, an Adobe APP14 where jpegtran writes one (CMYK), the
// source's COM and APP7 segments in their order, then jpegtran's tables: no
// JFIF APP0 anywhere.
TEST_F(JThumbEncodeTest, TransformMatchesJpegtranAndKeepsMarkers) {
    // Checks the source itself, two comments and two APP7 records, since without them the marker
    // comparison would pass with nothing to keep.
    ASSERT_EQ(commentAndApp7(parseJpeg(readAll(marked))).size(), 4u);
    struct Case {
        const std::string& source;
        int transform;
        const char* jpegtran;
        // With 2x2 sampling a block unit is 16 pixels. Mirroring the width drops its incomplete
        // last unit, 170 to 10 * 16 = 160, while 128 is already whole; rotating by 90 mirrors only
        // that side, and transposing mirrors nothing, so 170 survives there.
        const char* size;
    } cases[] = {
        {marked, JTHUMB_ROT_180, "-rotate 180", "160x128"}, {marked, JTHUMB_ROT_90, "-rotate 90", "128x170"},
        {marked, JTHUMB_FLIP_H, "-flip horizontal", "160x128"}, {marked, JTHUMB_TRANSPOSE, "-transpose", "128x170"},
        {marked, JTHUMB_TRANSFORM_NONE, "", "170x128"}, {cmykSource, JTHUMB_ROT_180, "-rotate 180", "64x48"},
    };
    for (bool memory : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.source + " " + c.jpegtran + (memory ? " to memory" : " to a file"));
            const auto sourceMarkers = commentAndApp7(parseJpeg(readAll(c.source)));
            const std::string ours = *dir / "ours.jpg", theirs = *dir / "theirs.jpg";
            ImagePtr im(jthumb_open_file(c.source.c_str()));
            ASSERT_TRUE(im);
            jthumb_set_transform(im.get(), c.transform);
            // This text is missing from the expected segments built below, so the comparison fails
            // if a transform writes it.
            jthumb_set_comment(im.get(), "not used by transforms");
            MemoryOutput out;
            if (memory)
                jthumb_set_memory_output(im.get(), &out.buffer, &out.size);
            else
                jthumb_set_file_output(im.get(), ours.c_str());
            ASSERT_EQ(jthumb_transform(im.get()), 0);
            // Stored under the file name of the other mode, so that both modes go through the same
            // checks.
            if (memory) writeText(ours, out.bytes());
            std::vector<std::string> argv{"jpegtran", "-copy", "none"};
            std::string options = c.jpegtran;
            // Splits the options at spaces, since the command runs without a shell: "-rotate 180"
            // becomes two arguments, and an empty string adds none.
            for (size_t p = 0; !options.empty();) {
                p = options.find(' ');
                argv.push_back(options.substr(0, p));
                options = p == std::string::npos ? "" : options.substr(p + 1);
            }
            // -trim makes jpegtran drop the incomplete edge units too; without it the scans could
            // not be equal.
            argv.insert(argv.end(), {"-trim", "-outfile", theirs, c.source});
            mustRun(argv);
            const JpegLayout a = parseJpeg(readAll(ours)), b = parseJpeg(readAll(theirs));
            ASSERT_TRUE(a.valid && b.valid);
            EXPECT_EQ(a.scan, b.scan);
            std::vector<Segment> expected;
            size_t next = 0;
            // Moves past the leading APP14 segments only. If jpegtran's output starts with another
            // marker, the loop ends at once and the source's segments come first.
            for (; next < b.segments.size() && b.segments[next].marker == 0xEE; ++next)
                expected.push_back(b.segments[next]);
            expected.insert(expected.end(), sourceMarkers.begin(), sourceMarkers.end());
            for (; next < b.segments.size(); ++next)
                if (b.segments[next].marker != 0xE0) expected.push_back(b.segments[next]);
            std::string markers, expectedMarkers;
            for (const Segment& s : a.segments) markers += std::to_string(s.marker) + " ";
            for (const Segment& s : expected) expectedMarkers += std::to_string(s.marker) + " ";
            // The marker numbers are compared as one string first, so a failure shows the whole
            // order before the payloads are compared one by one.
            EXPECT_EQ(markers, expectedMarkers);
            ASSERT_EQ(a.segments.size(), expected.size());
            for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(a.segments[i].payload, expected[i].payload) << i;
            EXPECT_EQ(imageSize(ours), c.size);
        }
    }
}

TEST_F(JThumbEncodeTest, TransformRefusals) {
    for (int transform : {-1, 8}) {
        ImagePtr im(jthumb_open_file(photo.c_str()));
        MemoryOutput out;
        jthumb_set_transform(im.get(), transform);
        jthumb_set_memory_output(im.get(), &out.buffer, &out.size);
        EXPECT_EQ(jthumb_transform(im.get()), 1) << transform;
    }
    // From memory input, then a second output on the same handle.
    const std::string data = readAll(photo);
    ImagePtr im(jthumb_open_memory(reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size())));
    MemoryOutput out;
    jthumb_set_transform(im.get(), JTHUMB_FLIP_V);
    jthumb_set_memory_output(im.get(), &out.buffer, &out.size);
    ASSERT_EQ(jthumb_transform(im.get()), 0);
    EXPECT_TRUE(parseJpeg(out.bytes()).valid);
    EXPECT_EQ(jthumb_transform(im.get()), 1);
    // The codes match those after an encode: whichever output came first, a further encode answers
    // 3.
    EXPECT_EQ(jthumb_encode(im.get()), 3);
}

}  // namespace
}  // namespace jthumb_testing
}  // namespace tov_shared
