// DIDL-Lite objects read from result documents and turned into resource
// entries; the numbers, headers and paths the client reads; the dormant
// manager. No network.
#include <gtest/gtest.h>

#include "common/Exceptions.h"
#include "common/TimeTools.h"
#include "common/tests/ForkedTest.h"
#include "thumbs/Thumbnails.h"
#include "upnp/ContentInterface.h"
#include "upnp/DecimalText.h"
#include "upnp/DidlListing.h"
#include "upnp/UPNPLayer.h"
#include "upnp/UPNPManager.h"

namespace tov_shared {
namespace {

// The body is wrapped in a root that declares the dc and upnp prefixes, so test bodies can use
// both freely. A document that does not parse is reported with EXPECT, since ASSERT cannot be used
// in a function that returns a value, and reading then goes on.
std::list<UPNPFile> objectsOf(const std::string& body, const std::string& root = "DIDL-Lite") {
    DocumentWrapper document("<" + root + " xmlns:dc=\"d\" xmlns:upnp=\"u\">" + body + "</" + root + ">");
    EXPECT_TRUE(document.isValid());
    return DidlListing::readObjects(document);
}

// The attributes are pasted straight after "<item", so a non-empty text must begin with its own
// space. An empty text makes an item without id. If the listing comes back empty, a default
// UPNPFile is returned, because front() of an empty list is undefined.
UPNPFile itemOf(const std::string& inner, const std::string& attributes = " id=\"7\" parentID=\"3\"") {
    const auto objects = objectsOf("<item" + attributes + ">" + inner + "</item>");
    EXPECT_EQ(objects.size(), 1u);
    return objects.empty() ? UPNPFile() : objects.front();
}

TEST(DidlTest, ObjectsAreContainersAndItemsInAnyCase) {
    // Five elements go in and three come out. Case is ignored, so Container and ITEM count, but
    // the whole name must match: itemX is dropped although it begins with item, and so is desc.
    const auto objects = objectsOf(
        "<Container id=\"1\"><dc:title>A</dc:title></Container><desc id=\"x\"/><itemX id=\"y\"/>"
        "<item id=\"2\"><dc:title>B</dc:title></item><ITEM id=\"3\"/>");
    ASSERT_EQ(objects.size(), 3u);
    EXPECT_TRUE(objects.front().isContainer());
    EXPECT_EQ(objects.front().getID(), "1");
    EXPECT_FALSE(std::next(objects.begin())->isContainer());
    EXPECT_EQ(objects.back().getID(), "3");
    // A prefixed root is not "DIDL-Lite".
    EXPECT_TRUE(objectsOf("<item id=\"2\"/>", "x:DIDL-Lite").empty());

    // A default object reads as an item with no id and no resources, which is also what itemOf
    // falls back to.
    const UPNPFile empty;
    EXPECT_EQ(empty.getID(), "");
    EXPECT_FALSE(empty.isContainer());
    EXPECT_TRUE(empty.getResources().empty());
}

// One row of the fixture table. A size of -1 means that no size was read, an empty primaryURL that
// the first resource has none, and resources counts entries with an empty URL too.
struct EntryCase {
    const char* name;
    std::string inner;
    int64_t size;
    std::string contentType;
    std::string primaryURL;
    std::size_t resources;
};

// Worked out with parseDateTime and scaled by 1000 to the unit of the entry's date, so the tables
// need no literal that depends on how that function reads the text.
const int64_t kDateWithTime = 1000 * TimeTools::parseDateTime("2024-03-01 10:20:30");

TEST(DidlTest, EntriesOfTheFixtureTable) {
    // An empty size is passed over, so emptyThen512 gives 512, but an unreadable one ends the
    // search, so bigThen512 gives -1. When a URL has a port that does not read, the class still
    // decides: image/jpeg, although the path ends in .png. With an empty first URL the type comes
    // from the next one, b.mp3, while getPrimaryURL stays with the first and is empty.
    const std::vector<EntryCase> cases = {
        {"noRes", "<upnp:class>object.item.audioItem.musicTrack</upnp:class>", -1, "audio/mpeg", "", 0},
        {"capitalRES", "<RES size=\"9\">http://10.0.0.2/a.jpg</RES><resource>http://10.0.0.2/b</resource>", 9,
         "image/jpeg", "http://10.0.0.2/a.jpg", 1},
        {"emptyThen512", "<res size=\"\">http://10.0.0.2/a.mp3</res><res size=\"512\">http://10.0.0.2/b</res>", 512,
         "audio/mpeg", "http://10.0.0.2/a.mp3", 2},
        {"bigThen512", "<res size=\"big\">http://10.0.0.2/a</res><res size=\"512\">http://10.0.0.2/b</res>", -1, "",
         "http://10.0.0.2/a", 2},
        // The first URL's lookup replaces the class's type, even when empty.
        {"unknownExtension", "<upnp:class>object.item.audioItem</upnp:class><res>http://10.0.0.2/t.zzq</res>", -1, "",
         "http://10.0.0.2/t.zzq", 1},
        {"videoClass", "<upnp:class>OBJECT.ITEM.VIDEOITEM</upnp:class>", -1, "video/mpeg", "", 0},
        {"urlWithoutAPort", "<upnp:class>object.item.imageItem</upnp:class><res>http://10.0.0.2:x/a.png</res>", -1,
         "image/jpeg", "http://10.0.0.2:x/a.png", 1},
        {"emptyFirstURL", "<res></res><res>http://10.0.0.2/b.mp3</res>", -1, "audio/mpeg", "", 2},
    };
    for (const auto& c : cases) {
        const UPNPFile item = itemOf(c.inner);
        const LightResourceInfo entry = item.toResourceInfo(UPNPFile::THUMBNAILS_NONE);
        EXPECT_EQ(entry.getSize(), c.size) << c.name;
        EXPECT_EQ(entry.getContentType(), c.contentType) << c.name;
        EXPECT_EQ(item.getPrimaryURL(), c.primaryURL) << c.name;
        EXPECT_EQ(item.getResources().size(), c.resources) << c.name;
        // The entry is named by the object's id, here the 7 from itemOf's default attributes, and
        // not by its title.
        EXPECT_EQ(entry.getName(), "7") << c.name;
        EXPECT_FALSE(entry.isTraversable()) << c.name;
        EXPECT_FALSE(entry.isHasThumbnail()) << c.name;
    }
}

TEST(DidlTest, DatesSplitAtT) {
    // The text is cut at T and needs exactly two non-empty pieces. A doubled T adds an empty piece
    // that is dropped, so the date still reads, whereas "2024-03-01T10:20:30T1" has three pieces
    // and gives 0, as does a date with no time.
    const std::vector<std::pair<std::string, int64_t>> cases = {
        {"", 0},
        {"2024-03-01", 0},
        {"2024-03-01T10:20:30", kDateWithTime},
        {"2024-03-01TT10:20:30", kDateWithTime},
        {"2024-03-01T10:20:30T1", 0},
        // One field that does not read is its default, not a failed listing.
        {"yesterdayTnoon", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(itemOf("<dc:date>" + c.first + "</dc:date>").toResourceInfo(0).getDateLastModified(), c.second)
            << c.first;
}

TEST(DidlTest, DisplayNamePropertiesAndFolders) {
    // Slash becomes a backslash and colon a hyphen, one character for one.
    EXPECT_EQ(UPNPFile::toDisplayName("Rock/Pop: Live"), "Rock\\Pop- Live");
    // The genre, duration and childCount are present but empty on purpose: none of them may show
    // up among the properties below.
    const UPNPFile item = itemOf(
        "<dc:title>Rock/Pop: Live</dc:title><upnp:class>object.item</upnp:class><upnp:genre></upnp:genre>"
        "<res size=\"1\" duration=\"\" bitrate=\"2\">http://10.0.0.2/a</res>"
        "<res resolution=\"4x3\" nrAudioChannels=\"2\" sampleFrequency=\"44100\">http://10.0.0.2/b</res>",
        " id=\"7\" parentID=\"3\" restricted=\"1\" childCount=\"\"");
    const LightResourceInfo entry = item.toResourceInfo(0);
    EXPECT_EQ(entry.getNameDisplay(), "Rock\\Pop- Live");
    // Resource properties are numbered from 0 in document order, and two are renamed:
    // nrAudioChannels to audio_channels and sampleFrequency to sample_frequency. The complete set
    // is compared, so an extra property fails the test as much as a lost one; the title, for
    // instance, must not appear.
    const LightResourceInfo::Properties expected = {
        {"type", "object.item"},          {"ID", "7"},
        {"parentID", "3"},                {"restricted", "1"},
        {"resource.0.res", "http://10.0.0.2/a"}, {"resource.0.size", "1"},
        {"resource.0.bitrate", "2"},      {"resource.1.res", "http://10.0.0.2/b"},
        {"resource.1.resolution", "4x3"}, {"resource.1.audio_channels", "2"},
        {"resource.1.sample_frequency", "44100"},
    };
    EXPECT_EQ(entry.getProperties(), expected);

    // Built with objectsOf because itemOf makes items alone.
    const auto folder = objectsOf("<container id=\"5\"><upnp:class>object.container</upnp:class></container>");
    ASSERT_EQ(folder.size(), 1u);
    const LightResourceInfo folderEntry = folder.front().toResourceInfo(2);
    EXPECT_TRUE(folderEntry.isTraversable());
    EXPECT_EQ(folderEntry.getContentType(), "");

    // An empty value is ignored: it neither erases nor overwrites the "v" already stored under k.
    LightResourceInfo::Properties properties = {{"k", "v"}};
    UPNPFile::addProperty(properties, "k", "");
    UPNPFile::addProperty(properties, "n", "w");
    EXPECT_EQ(properties, (LightResourceInfo::Properties{{"k", "v"}, {"n", "w"}}));

    // Caught by hand rather than with EXPECT_THROW because the message is checked too. Without an
    // id the entry has no name, which is the error reported.
    try {
        itemOf("<dc:title>t</dc:title>", "").toResourceInfo(0);
        ADD_FAILURE() << "an object without id made an entry";
    } catch (const invalid_argument_exception& e) {
        EXPECT_STREQ(e.what(), "Empty name");
    }
}

TEST(DidlTest, ThumbnailModes) {
    // The extension list is process-wide: filled in a child of its own.
    testing_support::runForked([] {
        // Added in upper case, yet a.jpg matches below, so case does not count.
        Thumbnails::addExtension("JPG");
        Thumbnails::addExtension("png");
        const UPNPFile jpg = itemOf("<res>http://10.0.0.2/a.jpg</res><res>http://10.0.0.2/b.gif</res>");
        const UPNPFile png = itemOf("<res>http://10.0.0.2/a.png</res>");
        const UPNPFile gif = itemOf("<res>http://10.0.0.2/a.gif</res>");
        const UPNPFile none = itemOf("");
        // Mode 0 gives no thumbnail. Mode 1 takes jpg but refuses png even though png is on the
        // list, and mode 2 takes both. The gif fails in mode 2 because its extension was not
        // added, and an unknown mode such as 7 acts like 0.
        EXPECT_FALSE(jpg.hasThumbnail(0));
        EXPECT_TRUE(jpg.hasThumbnail(1));
        EXPECT_TRUE(jpg.hasThumbnail(2));
        EXPECT_FALSE(png.hasThumbnail(1));
        EXPECT_TRUE(png.hasThumbnail(2));
        EXPECT_FALSE(gif.hasThumbnail(2));
        EXPECT_FALSE(none.hasThumbnail(2));
        EXPECT_FALSE(jpg.hasThumbnail(7));
        EXPECT_TRUE(jpg.toResourceInfo(2).isHasThumbnail());
    });
}

TEST(DidlTest, NumbersHeadersAndCriteria) {
    // Each text is paired with whether it reads and the value it gives. One sign is allowed, but a
    // sign alone, a leading blank or a trailing letter fails. The limits are exact:
    // 9223372036854775807 reads, while one more is refused instead of wrapping round.
    const std::vector<std::pair<std::string, std::pair<bool, int64_t>>> numbers = {
        {"+12", {true, 12}}, {"-3", {true, -3}}, {"0", {true, 0}}, {"", {false, 0}}, {"+", {false, 0}},
        {" 12", {false, 0}}, {"12a", {false, 0}}, {"9223372036854775807", {true, INT64_MAX}},
        {"9223372036854775808", {false, 0}}, {"-9223372036854775808", {true, INT64_MIN}},
        {"-9223372036854775809", {false, 0}},
    };
    for (const auto& c : numbers) {
        int64_t value = 0;
        EXPECT_EQ(parseSignedDecimal(c.first, value), c.second.first) << c.first;
        // After a failed read the value is left unchecked, so callers should rely on the returned
        // flag.
        if (c.second.first) {
            EXPECT_EQ(value, c.second.second) << c.first;
        }
    }
    // The USN is cut at the double colon, or taken whole when there is none; one that does not
    // start with uuid: gives an empty text.
    EXPECT_EQ(UPNPLayer::udnOfUSN("uuid:4d69-1::upnp:rootdevice"), "uuid:4d69-1");
    EXPECT_EQ(UPNPLayer::udnOfUSN("uuid:4d69-1"), "uuid:4d69-1");
    EXPECT_EQ(UPNPLayer::udnOfUSN("urn:x::y"), "");
    // Neither case nor blanks around the equals sign matter, and other directives may come first.
    // Digits too large for the integer give 86400, and a missing number or header gives -1.
    EXPECT_EQ(UPNPLayer::maxAgeOf({{"CACHE-CONTROL", "max-age=1800"}}), 1800);
    EXPECT_EQ(UPNPLayer::maxAgeOf({{"CACHE-CONTROL", "no-cache, MAX-AGE = 30"}}), 30);
    EXPECT_EQ(UPNPLayer::maxAgeOf({{"CACHE-CONTROL", "max-age=99999999999999999999"}}), 86400);
    EXPECT_EQ(UPNPLayer::maxAgeOf({{"CACHE-CONTROL", "max-age="}}), -1);
    EXPECT_EQ(UPNPLayer::maxAgeOf({}), -1);
    // Quotes and backslashes within the id get a backslash, so the id stays one quoted literal.
    // Unescaped, the second example would read as two conditions joined by or.
    EXPECT_EQ(ContentService::idCriteria("64"), "@id = \"64\"");
    EXPECT_EQ(ContentService::idCriteria("a\" or @id = \"b\\"), "@id = \"a\\\" or @id = \\\"b\\\\\"");
}

TEST(DidlTest, UpnpPaths) {
    const ContentInterface content;
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"upnp://", "Invalid UPnP path: "},
        {"upnp:// / /", "Invalid UPnP path:  / /"},
        {"UPNP://Living Room", "Invalid UPnP path: UPNP://Living Room"},
        {" upnp://Living Room", "Invalid UPnP path:  upnp://Living Room"},
    };
    for (const auto& c : bad) {
        try {
            content.parsePath(c.first);
            ADD_FAILURE() << c.first;
        } catch (const upnp_exception& e) {
            EXPECT_EQ(e.what(), c.second);
        }
    }
    // Parts are trimmed and empty ones dropped: " Living Room ", "", "1$4" and "" leave two.
    EXPECT_EQ(content.parsePath("upnp:// Living Room //1$4/"), (ContentInterface::Path{"Living Room", "1$4"}));
    EXPECT_EQ(content.parsePath("upnp://Living Room/0/1$4/1$4$12"),
              (ContentInterface::Path{"Living Room", "0", "1$4", "1$4$12"}));
    EXPECT_TRUE(content.splitPath("").empty());
    EXPECT_EQ(content.splitPath("\t/a /b\n"), (ContentInterface::Path{"a", "b"}));
}

TEST(DidlTest, DormantManagerKnowsNoServer) {
    testing_support::runForked([] {
        // Run in a child because getInstance hands out one shared manager, which is left
        // uninitialised here.
        UPNPManager* manager = UPNPManager::getInstance();
        EXPECT_EQ(manager, UPNPManager::getInstance());
        const ContentInterface& content = manager->getContentInterface();
        EXPECT_TRUE(content.getServerNames().empty());
        EXPECT_TRUE(manager->getActiveServers().empty());
        EXPECT_FALSE(manager->findContentService(""));
        // Starts at a value browse would not leave by chance, to show that a failed call does not
        // write to it.
        int64_t total = 5;
        try {
            // The path itself parses, and the message shows the trimmed name; what fails is
            // finding a server of that name.
            content.browse("upnp:// Living Room /0", 0, 10, total);
            ADD_FAILURE() << "a dormant client browsed";
        } catch (const upnp_exception& e) {
            EXPECT_STREQ(e.what(), "Invalid UPnP path root: Living Room");
        }
        EXPECT_EQ(total, 5);
        EXPECT_THROW(content.transferMedia("upnp://Living Room/1", "/nonexistent/x"), upnp_exception);
        EXPECT_THROW(content.buildPaths("upnp://Living Room", "", {}), upnp_exception);
    });
}

}  // namespace
}  // namespace tov_shared
