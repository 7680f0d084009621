// The thumbnail extension list and the extension tests.
#include <gtest/gtest.h>

#include "common/File.h"
#include "thumbs/Thumbnails.h"

using namespace tov_shared;

namespace {

// The list is process-wide: each test works on its own and puts the old back.
class ThumbnailsTest : public ::testing::Test {
protected:
    // The saved vector starts empty, so the swap both keeps the process's list and gives the test
    // an empty one.
    void SetUp() override { saved.swap(Thumbnails::list); }
    // The same swap back; whatever the test added ends up in saved and goes away with the fixture.
    void TearDown() override { saved.swap(Thumbnails::list); }
    std::vector<std::string> saved;
};

}  // namespace

TEST_F(ThumbnailsTest, AddExtensionLowerCasesAndKeepsDuplicates) {
    Thumbnails::addExtension("JPG");
    Thumbnails::addExtension("jpg");
    Thumbnails::addExtension("Tiff");
    // Exact equality also fixes the order of insertion and shows that a repeated extension is
    // stored twice.
    EXPECT_EQ(Thumbnails::list, (std::vector<std::string>{"jpg", "jpg", "tiff"}));
    EXPECT_TRUE(Thumbnails::isSupportedExtension("JpG"));
    EXPECT_TRUE(Thumbnails::isSupportedExtension("TIFF"));
    EXPECT_FALSE(Thumbnails::isSupportedExtension("png"));
    EXPECT_FALSE(Thumbnails::isSupportedExtension(""));
}

TEST_F(ThumbnailsTest, IsSupportedTakesTheTextAfterTheFileNamesLastDot) {
    Thumbnails::addExtension("jpg");
    Thumbnails::addExtension("gz");
    struct Case {
        const char* path;
        bool supported;
    };
    // Only the last component counts, so the dot in the folder "/photos.jpg" is ignored. A leading
    // dot still starts an extension, as in ".jpg", while a trailing dot leaves an empty one, which
    // is not supported.
    const Case cases[] = {
        {"/photos/a.JPG", true},     {"/photos/a.tar.gz", true},  {"/photos/a.jpg.txt", false},
        {"/photos.jpg/readme", false}, {"/photos/.jpg", true},      {"/photos/a.", false},
        {"/photos/jpg", false},       {"relative/b.jpg", true},
    };
    for (const Case& c : cases) EXPECT_EQ(Thumbnails::isSupported(c.path), c.supported) << c.path;
}

TEST(ThumbnailFileTypes, JpegAndGifByTheLastComponentsExtensionInAnyCase) {
    struct Case {
        const char* path;
        bool jpeg;
        bool gif;
    };
    // These checks do not depend on the registered list, so no fixture is used. Only the text
    // after the last dot decides: "b.jpeg.gif" is a GIF, and "bjpg" without a dot is neither.
    const Case cases[] = {
        {"/a/b.jpg", true, false},       {"/a/b.JPEG", true, false},     {"/a/b.Jpg", true, false},
        {"/a/b.gif", false, true},       {"/a/b.GIF", false, true},      {"/a.jpg/b", false, false},
        {"/a/b.jpeg.gif", false, true},  {"/a/b.gif.jpg", true, false},  {"/a/b.jpe", false, false},
        {"/a/b", false, false},          {"/a/bjpg", false, false},      {"", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isJpegFile(File(c.path)), c.jpeg) << c.path;
        EXPECT_EQ(isGifFile(File(c.path)), c.gif) << c.path;
    }
}
