#include "common/MimeTypeMap.h"

#include <gtest/gtest.h>

#include <set>

#include "common/Exceptions.h"
#include "common/File.h"

namespace tov_shared {
namespace {

TEST(MimeTypeMapTest, TableIsFilledAtStartWithEveryEntry) {
    ASSERT_EQ(MimeTypeMap::mmap.size(), 137u);
    std::set<std::string> types;
    for (const auto& entry : MimeTypeMap::mmap) {
        types.insert(entry.second);
        for (char c : entry.first) EXPECT_FALSE(c >= 'A' && c <= 'Z') << entry.first;
        EXPECT_EQ(entry.first.find('.'), std::string::npos) << entry.first;
        // Lookups find every row of the table, as it stands.
        EXPECT_EQ(MimeTypeMap::getMimeType("x." + entry.first, ""), entry.second) << entry.first;
    }
    EXPECT_EQ(types.size(), 88u);
    // A second object leaves the table alone.
    MimeTypeMap again;
    EXPECT_EQ(MimeTypeMap::mmap.size(), 137u);
}

TEST(MimeTypeMapTest, TypeOfFileNames) {
    const std::string def = "application/octet-stream";
    struct Case {
        const char* name;
        const char* type;  // nullptr: the default
    } cases[] = {
        {"photo.JPG", "image/jpeg"},
        {"Movie.MKV", "video/x-matroska"},
        {"notes.TXT", "text/plain"},
        {"archive.tar.gz", "application/x-gzip"},
        {"deck.pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
        {"clip.3g2", "video/3gpp2"},
        {"song.Mp2a", "audio/mpeg"},
        {"Makefile.mf", "text/plain"},
        {"x.hh", "text/x-c"},
        {"a.properties", "text/plain"},
        {".bashrc", nullptr},
        {"README", nullptr},
        {"file.", nullptr},
        {"dir.d/readme", nullptr},
        {"image.webp", nullptr},
        {"name.jpeg ", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(MimeTypeMap::getMimeType(c.name, def), c.type ? c.type : def);
        EXPECT_EQ(MimeTypeMap::lookup(c.name), c.type ? c.type : "");
    }
    EXPECT_EQ(MimeTypeMap::lookupFile(File("/srv/share/Report.PDF")), "application/pdf");
}

TEST(MimeTypeMapTest, ExtensionIsTextAfterLastDot) {
    EXPECT_EQ(MimeTypeMap::getExtension(""), "");
    EXPECT_EQ(MimeTypeMap::getExtension("a.tar.gz"), "gz");
    EXPECT_EQ(MimeTypeMap::getExtension(".bashrc"), "bashrc");
    EXPECT_EQ(MimeTypeMap::getExtension("file."), "");
    EXPECT_EQ(MimeTypeMap::getExtension("dir.d/readme"), "d/readme");
    EXPECT_EQ(MimeTypeMap::getExtension("README"), "");
}

TEST(MimeTypeMapTest, EmptyNameIsRejected) {
    for (auto call : {+[] { MimeTypeMap::getMimeType("", "x"); }, +[] { MimeTypeMap::lookup(""); },
                      +[] { MimeTypeMap::lookupFile(File()); }}) {
        try {
            call();
            ADD_FAILURE() << "no exception";
        } catch (const invalid_argument_exception& e) {
            EXPECT_STREQ(e.what(), "fileName must not be empty");
        }
    }
}

TEST(MimeTypeMapTest, ReverseLookupTakesFirstExtensionInMapOrder) {
    struct Case {
        const char* type;
        const char* extension;
    } cases[] = {
        {"image/jpeg", "jfif"}, {"IMAGE/JPEG", "jfif"}, {"text/plain", "jsp"},     {"text/html", "htm"},
        {"application/pdf", "pdf"}, {"audio/mpeg", "m2a"}, {"video/mp4", "mp4"},  {"application/x-msdownload", "bat"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        std::string extension = "unchanged";
        ASSERT_TRUE(MimeTypeMap::getExtensionForType(c.type, extension));
        EXPECT_EQ(extension, c.extension);
    }
    std::string extension = "unchanged";
    EXPECT_FALSE(MimeTypeMap::getExtensionForType("image/webp", extension));
    EXPECT_FALSE(MimeTypeMap::getExtensionForType("image/jpe", extension));
    EXPECT_FALSE(MimeTypeMap::getExtensionForType("", extension));
    EXPECT_EQ(extension, "unchanged");
}

TEST(MimeTypeMapTest, TypeFamilies) {
    EXPECT_EQ(MimeTypeMap::getJpegType(), "image/jpeg");
    EXPECT_TRUE(MimeTypeMap::isImage("image/png"));
    EXPECT_FALSE(MimeTypeMap::isImage("Image/png"));
    EXPECT_FALSE(MimeTypeMap::isImage("image"));
    EXPECT_FALSE(MimeTypeMap::isImage(""));
    EXPECT_TRUE(MimeTypeMap::isVideo("video/webm"));
    EXPECT_FALSE(MimeTypeMap::isVideo("audio/ogg"));
    EXPECT_TRUE(MimeTypeMap::isAudio("audio/ogg"));
    EXPECT_FALSE(MimeTypeMap::isAudio("audio"));
}

}  // namespace
}  // namespace tov_shared
