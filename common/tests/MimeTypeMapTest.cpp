/*
 * Checks the table from file extension to MIME type and the lookups built on it, in both
 * directions. A name's type is found from the text after its last dot, without regard to case; a
 * miss gives the caller's default or an empty string. The way back from a type goes by extension
 * order, so the spelling of the extensions decides which one is answered. The tests share the
 * static map and only read it, so they can run in any order. A change to the table needs the
 * matching row here and, where entries or types are added, new counts.
 */
#include "common/MimeTypeMap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/Exceptions.h"
#include "common/File.h"

namespace tov_shared {
namespace {

// The whole table, by type, each type's extensions in map order: the map
// holds exactly these 137 entries, and the reverse lookup of a type answers
// its first extension.
TEST(MimeTypeMapTest, TableHoldsEveryExtensionOfEveryType) {
    // Extensions within a row must stand in ascending order, since the first is compared with the
    // reverse lookup. An addition that sorts ahead of it changes that answer: "asc" under
    // text/plain would replace "jsp".
    const struct Row {
        const char* type;
        const char* extensions;  // separated by ", "
    } table[] = {
        {"application/java-archive", "jar"},
        {"application/java-vm", "class"},
        {"application/javascript", "js"},
        {"application/json", "json"},
        {"application/msword", "doc, dot"},
        {"application/pdf", "pdf"},
        {"application/postscript", "eps, ps"},
        {"application/rtf", "rtf"},
        {"application/vnd.ms-excel", "xla, xls, xlt"},
        {"application/vnd.ms-outlook", "msg"},
        {"application/vnd.ms-powerpoint", "pps, ppt"},
        {"application/vnd.ms-project", "mpp, mpt"},
        {"application/vnd.openofficeorg.extension", "oxt"},
        {"application/vnd.openxmlformats-officedocument.presentationml.presentation", "pptx"},
        {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "xlsx"},
        {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", "docx"},
        {"application/vnd.openxmlformats-officedocument.wordprocessingml.template", "dotx"},
        {"application/vnd.visio", "vsd"},
        {"application/winhlp", "hlp"},
        {"application/x-bittorrent", "torrent"},
        {"application/x-bzip", "bz, tbz"},
        {"application/x-bzip2", "bz2, tbz2"},
        {"application/x-cdlink", "vcd"},
        {"application/x-gzip", "gz, tgz"},
        {"application/x-iwork-keynote-sffkey", "key"},
        {"application/x-iwork-numbers-sffnumbers", "numbers"},
        {"application/x-iwork-pages-sffpages", "pages"},
        {"application/x-msdownload", "bat, com, dll, exe"},
        {"application/x-msmetafile", "emf"},
        {"application/x-rar-compressed", "rar"},
        {"application/x-sh", "sh"},
        {"application/x-shockwave-flash", "swf"},
        {"application/x-tar", "tar"},
        {"application/xhtml+xml", "xhtml"},
        {"application/xml", "xml, xsd, xsl"},
        {"application/xml-dtd", "dtd"},
        {"application/xslt+xml", "xslt"},
        {"application/zip", "zip"},
        {"audio/basic", "au, snd"},
        {"audio/m4a", "m4a"},
        {"audio/midi", "mid, midi"},
        {"audio/mp4", "mp4a"},
        {"audio/mpeg", "m2a, m3a, mp2, mp2a, mp3, mpga"},
        {"audio/ogg", "oga, ogg"},
        {"audio/x-aac", "aac"},
        {"audio/x-aiff", "aif, aifc, aiff"},
        {"audio/x-flac", "flac"},
        {"audio/x-mpegurl", "m3u"},
        {"audio/x-ms-wma", "wma"},
        {"audio/x-wav", "wav"},
        {"image/gif", "gif"},
        {"image/jpeg", "jfif, jif, jpeg, jpg"},
        {"image/png", "png"},
        {"image/svg+xml", "svg"},
        {"image/tiff", "tif, tiff"},
        {"image/vnd.adobe.photoshop", "psd"},
        {"image/vnd.adobe.premiere", "ppj"},
        {"image/vnd.fpx", "fpx"},
        {"image/vnd.wap.wbmp", "wbmp"},
        {"image/x-icon", "ico"},
        {"image/x-ms-bmp", "bmp"},
        {"image/x-pcx", "pcx"},
        {"image/x-pict", "pct, pic"},
        {"image/x-portable-bitmap", "pbm"},
        {"model/vrml", "vrml"},
        {"text/css", "css"},
        {"text/csv", "csv"},
        {"text/html", "htm, html"},
        {"text/plain", "jsp, log, mf, pl, pm, properties, py, sql, txt"},
        {"text/x-c", "c, cc, cpp, h, hh"},
        {"text/x-diff", "diff"},
        {"text/x-java-source", "java"},
        {"text/x-vcard", "vcf"},
        {"video/3gpp", "3gp"},
        {"video/3gpp2", "3g2"},
        {"video/m4v", "m4v"},
        {"video/mp4", "mp4, mp4v, mpg4"},
        {"video/mpeg", "m1v, m2v, mpeg, mpg"},
        {"video/ogg", "ogv"},
        {"video/quicktime", "mov, qt"},
        {"video/webm", "webm"},
        {"video/x-flc", "flc"},
        {"video/x-fli", "fli"},
        {"video/x-flv", "flv"},
        {"video/x-matroska", "mkv"},
        {"video/x-ms-asf", "asf, asx"},
        {"video/x-ms-wmv", "wmv"},
        {"video/x-msvideo", "avi"},
    };
    // The rows turned round, from extension to type, to have the same shape as the map under test.
    std::map<std::string, std::string> expected;
    for (const Row& row : table) {
        SCOPED_TRACE(row.type);
        std::string listed = row.extensions;
        // With the commas made blanks, reading words from the stream splits the list: "doc, dot"
        // becomes "doc" and "dot".
        std::replace(listed.begin(), listed.end(), ',', ' ');
        std::istringstream words(listed);
        const std::vector<std::string> extensions{std::istream_iterator<std::string>(words),
                                                  std::istream_iterator<std::string>()};
        // Has to end the test on an empty row, because front() below is undefined on an empty
        // vector.
        ASSERT_FALSE(extensions.empty());
        for (const std::string& extension : extensions) {
            // emplace refuses a key it already holds, so an extension listed under two types fails
            // here instead of being dropped unnoticed.
            EXPECT_TRUE(expected.emplace(extension, row.type).second) << extension;
            EXPECT_EQ(MimeTypeMap::lookup("x." + extension), row.type) << extension;
        }
        std::string first;
        // The extension is compared only after a successful lookup; otherwise it would still be
        // the empty string it started as.
        ASSERT_TRUE(MimeTypeMap::getExtensionForType(row.type, first));
        EXPECT_EQ(first, extensions.front());
    }
    // Both counts guard the list above: a row or an extension lost from it by mistake shows up as
    // a wrong number.
    EXPECT_EQ(expected.size(), 137u);
    EXPECT_EQ(sizeof(table) / sizeof(table[0]), 88u);
    // The loop finds entries the map lacks or has under another type. Only this comparison also
    // finds entries that the map has and the list does not.
    EXPECT_TRUE(MimeTypeMap::mmap == expected);
    // A second object leaves the table alone.
    MimeTypeMap again;
    // The map is static and shared by the objects, so a constructor that added or replaced entries
    // would show here.
    EXPECT_TRUE(MimeTypeMap::mmap == expected);
}

TEST(MimeTypeMapTest, TypeOfFileNames) {
    const std::string def = "application/octet-stream";
    // A null type marks a name without a known type. The two lookups then differ: getMimeType
    // returns the default passed in, lookup an empty string. The rows include a name with two
    // dots, where only "gz" counts, and one with a trailing blank, which is not trimmed and so
    // makes "jpeg " unknown.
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
    // The File overload finds the type from a full path, again ignoring case.
    EXPECT_EQ(MimeTypeMap::lookupFile(File("/srv/share/Report.PDF")), "application/pdf");
}

// Works on the plain string and knows nothing of directories: in "dir.d/readme" the last dot
// belongs to the folder, and the result is "d/readme". Such text is in no table row, so the type
// lookups treat it as unknown. No dot, or a dot at the end, gives an empty string.
TEST(MimeTypeMapTest, ExtensionIsTextAfterLastDot) {
    // An empty name is accepted here, while the type lookups throw for it.
    EXPECT_EQ(MimeTypeMap::getExtension(""), "");
    EXPECT_EQ(MimeTypeMap::getExtension("a.tar.gz"), "gz");
    EXPECT_EQ(MimeTypeMap::getExtension(".bashrc"), "bashrc");
    EXPECT_EQ(MimeTypeMap::getExtension("file."), "");
    EXPECT_EQ(MimeTypeMap::getExtension("dir.d/readme"), "d/readme");
    EXPECT_EQ(MimeTypeMap::getExtension("README"), "");
}

TEST(MimeTypeMapTest, EmptyNameIsRejected) {
    // The plus turns each lambda into a plain function pointer. Without it the three would have
    // different types and the braced list could not be deduced.
    for (auto call : {+[] { MimeTypeMap::getMimeType("", "x"); }, +[] { MimeTypeMap::lookup(""); },
                      +[] { MimeTypeMap::lookupFile(File()); }}) {
        try {
            call();
            // Reached only if the call returns. An exception of another type passes the handler
            // below and fails the test as well.
            ADD_FAILURE() << "no exception";
        } catch (const invalid_argument_exception& e) {
            // All three entry points must give the same message, also for a default File. STREQ
            // compares the characters, not the pointers.
            EXPECT_STREQ(e.what(), "fileName must not be empty");
        }
    }
}

// The answer is the first in alphabetical order, not the most usual one: image/jpeg gives "jfif"
// although "jpg" is in the table. The type is matched without regard to case.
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
        // A value no lookup returns, so a call that reports success without writing the result is
        // noticed.
        std::string extension = "unchanged";
        ASSERT_TRUE(MimeTypeMap::getExtensionForType(c.type, extension));
        EXPECT_EQ(extension, c.extension);
    }
    std::string extension = "unchanged";
    EXPECT_FALSE(MimeTypeMap::getExtensionForType("image/webp", extension));
    // This is the start of "image/jpeg"; a type must match whole, not by its beginning.
    EXPECT_FALSE(MimeTypeMap::getExtensionForType("image/jpe", extension));
    EXPECT_FALSE(MimeTypeMap::getExtensionForType("", extension));
    // After three failed lookups the caller's string must be as it was, so a default put there
    // beforehand survives a miss.
    EXPECT_EQ(extension, "unchanged");
}

// The family checks go by the beginning of the type including the slash, which is why a bare
// "image" or "audio" is refused.
TEST(MimeTypeMapTest, TypeFamilies) {
    EXPECT_EQ(MimeTypeMap::getJpegType(), "image/jpeg");
    EXPECT_TRUE(MimeTypeMap::isImage("image/png"));
    // Case counts here, unlike in getExtensionForType, which accepts "IMAGE/JPEG"; a type in mixed
    // case must be lowered before this call.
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
