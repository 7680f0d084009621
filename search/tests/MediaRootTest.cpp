// The "upnp://" share through the resource handler and the search with the
// UPnP client initialised: a ContentDirectory peer (upnp/tests/peer) in the
// peer namespace of a veth pair, searchable and not.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <set>
#include <string>

#include "common/tests/suite/TestPaths.h"
#include "device/IDeviceThumbnails.h"
#include "search/Search.h"
#include "search/SearchManager.h"
#include "shared/lightAPI/ResourceType.h"
#include "shared/resource/FileResourceHandler.h"
#include "shared/resource/Shares.h"
#include "shared/resource/tests/FixedShares.h"
#include "upnp/UPNPLayer.h"
#include "upnp/UPNPManager.h"
#include "upnp/tests/UpnpTestSupport.h"

namespace tov_shared {
namespace {

using upnp_test::PeerNamespace;
using upnp_test::Process;
using upnp_test::TempDir;

std::vector<Share> mediaShares() { return {Share("Media", "upnp://", ResourceType::UPNP)}; }

// The fetched item's bytes stand for its thumbnail.
class FetchedThumbnails : public IDeviceThumbnails {
public:
    // Reads the file during the call, while the fetched copy still exists, and notes its path so
    // that a test can check afterwards that the copy is gone.
    std::unique_ptr<std::string> getThumbnail(const std::string& path, const GetResourceParams&) override {
        asked.push_back(path);
        return std::make_unique<std::string>(service_double::readText(path));
    }
    std::vector<std::string> asked;
};

// Quotes text for the peer's JSON, so version="1.0" becomes version=\"1.0\". Only quotes and
// backslashes are escaped, so the text must hold no line breaks or other control characters.
std::string jsonText(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Builds the configuration the peer script reads: the device and service descriptions, the object
// tree and the media bodies. The tests use searchcaps to choose between the server's own search
// and the walk; it is pasted in unescaped.
std::string peerConfig(const std::string& searchcaps, const std::string& extraObjects = "") {
    const std::string description =
        "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device>"
        "<deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType><friendlyName>Peer Server</friendlyName>"
        "<UDN>uuid:media-root</UDN><serviceList><service>"
        "<serviceType>urn:schemas-upnp-org:service:ContentDirectory:1</serviceType><serviceId>cds</serviceId>"
        "<SCPDURL>/scpd.xml</SCPDURL><controlURL>/ctl</controlURL></service></serviceList></device></root>";
    const std::string scpd =
        "<?xml version=\"1.0\"?><scpd><actionList><action><name>Browse</name></action><action><name>Search</name>"
        "</action><action><name>GetSearchCapabilities</name></action></actionList></scpd>";
    // The counts in the tests rest on this tree: c1 holds c2, other and the 150 fillers added
    // below, 152 children in all. The song's size of 7 is the length of its body, "bluesky".
    std::string objects =
        R"({"id":"c1","parentID":"0","title":"Music","container":true},)"
        R"({"id":"c2","parentID":"c1","title":"Rock","container":true},)"
        R"({"id":"song","parentID":"c2","title":"Blue Song","container":false,"res":"{BASE}/media/song","size":"7"},)"
        R"({"id":"other","parentID":"c1","title":"Other","container":false})";
    // More than one page of the walk below the music folder.
    for (int i = 0; i < 150; ++i)
        objects += R"(,{"id":"f)" + std::to_string(i) + R"(","parentID":"c1","title":"filler","container":false})";
    // Must begin with a comma when not empty, because it is joined straight onto the last filler.
    objects += extraObjects;
    return "{\"description\":" + jsonText(description) + ",\"scpd\":" + jsonText(scpd) +
           ",\"metadata\":true,\"searchcaps\":\"" + searchcaps + "\",\"cap\":300,\"objects\":[" + objects +
           "],\"media\":{\"/media/song\":{\"body\":\"bluesky\"}}}";
}

// The expression goes into the JSON as it is, so it must hold no quotes or backslashes.
SearchStartParams titleSearch(const std::string& expression, int maxEntries) {
    return SearchStartParams::fromJSON(R"({"paths": ["/Media/Peer Server"], "expression": ")" + expression +
                                       R"(", "maxEntries": )" + std::to_string(maxEntries) + R"(, "searchID": 1})");
}

// Runs one search from start to join and returns the names it found. The search is built directly
// and never registered with the manager, so no expiry touches it; the manager is declared first so
// that it outlives the search.
std::vector<std::string> searchNames(FileResourceHandler& resources, const std::string& expression,
                                     int maxEntries = 500) {
    SearchManager manager;
    Search search(&manager, &resources, titleSearch(expression, maxEntries), {"upnp://Peer Server"});
    search.start();
    // An EXPECT, because after a time-out the close and join below must still run; an ASSERT would
    // not compile in a function that returns a value.
    EXPECT_TRUE(service_double::eventually([&] { return search.isFinished(); }, std::chrono::seconds(30)));
    std::vector<std::string> names;
    // One update is enough, since it comes after the walk has ended and hands out everything found
    // so far.
    const SearchUpdateResponse response = search.update();
    for (const LightResourceInfo& info : response.getList()) names.push_back(info.getName());
    search.close();
    search.join();
    return names;
}

// What it takes to announce the server to the layer; the same location and headers serve later to
// report it lost.
struct PeerLink {
    UPNPLayer* layer;
    URL location;
    UPNPLayer::Headers headers;
};

// One peer, announced to the client's layer as an answer to its search. The
// handler is made by the caller, which may also make the server leave.
void withPeerLink(const std::string& searchcaps, const std::string& extraObjects,
                  const std::function<std::unique_ptr<FileResourceHandler>(resource_test::FixedShares&, const PeerLink&)>& make,
                  const std::function<void(FileResourceHandler&)>& body) {
    upnp_test::inVethNamespace([&] {
        // The order of these locals matters: the peer process is destroyed before the namespace it
        // runs in and the directory holding its configuration and record. A failed ASSERT leaves
        // just this lambda, so the test's body is then skipped.
        TempDir dir;
        PeerNamespace ns;
        ASSERT_TRUE(ns.ready);
        service_double::writeText(dir.file("peer.json"), peerConfig(searchcaps, extraObjects));
        Process peer(ns.command({"python3", std::string(PROJECT_SOURCE_DIR) + "/upnp/tests/peer/cds_peer.py", "--host",
                                 upnp_test::kPeerAddress, "--config", dir.file("peer.json"), "--record",
                                 dir.file("peer.jsonl")}));
        int port = 0;
        // No port is passed on the command line; the peer reports it in its first line. "PORT
        // 40001" gives one conversion and puts 40001 into the location below.
        ASSERT_EQ(std::sscanf(peer.firstLine().c_str(), "PORT %d", &port), 1);
        UPNPLayer* layer = new UPNPLayer(nullptr);  // lives until the child ends
        UPNPManager::getInstance()->initialize(layer);
        const PeerLink link{layer,
                            URL("http://" + std::string(upnp_test::kPeerAddress) + ":" + std::to_string(port) + "/desc.xml"),
                            {{"USN", "uuid:media-root::upnp:rootdevice"}, {"CACHE-CONTROL", "max-age=1800"}}};
        // Hands the layer the announcement directly. The check that follows reads the server names
        // without waiting, so it relies on the server being registered by the time this call
        // returns.
        layer->rootDeviceFound(link.location,
                               boost::asio::ip::udp::endpoint(boost::asio::ip::make_address(upnp_test::kPeerAddress), 1900),
                               link.headers);
        ASSERT_EQ(UPNPManager::getInstance()->getContentInterface().getServerNames(),
                  std::vector<std::string>{"Peer Server"});
        resource_test::FixedShares shares(mediaShares());
        shares.regenerate();
        // Declared after shares, whose address the handler is given, so the handler is destroyed
        // first.
        const std::unique_ptr<FileResourceHandler> resources = make(shares, link);
        body(*resources);
        // The manager's status notifications end before the child does.
        UPNPManager::getInstance()->shutdown();
    }, 120);
}

// The usual case: a plain resource handler, no additional objects and a server that stays.
void withPeer(const std::string& searchcaps, const std::function<void(FileResourceHandler&)>& body) {
    withPeerLink(searchcaps, "", [](resource_test::FixedShares& shares, const PeerLink&) {
        return std::make_unique<FileResourceHandler>(&shares, FileResourceHandler::THUMBNAILS_ALL);
    }, body);
}

TEST(MediaRootTest, TheRootListsTheServerAndPathsAreDescribedAndPaged) {
    withPeer("", [](FileResourceHandler& resources) {
        const GetChildrenResponse root = resources.getChildren("/Media", LightPagination(), false);
        ASSERT_EQ(root.getList().size(), 1u);
        EXPECT_EQ(root.getList().front().getName(), "Peer Server");
        EXPECT_EQ(root.getChildCount(), 1);

        // Virtual paths are made of object IDs, while the display name is the title: the last
        // component is "song" but the name shown is "Blue Song".
        const LightResourceInfo song = resources.getVirtualInfo("/Media/Peer Server/c1/c2/song", false, false);
        EXPECT_EQ(song.getNameDisplay(), "Blue Song");
        EXPECT_EQ(song.getSize(), 7);
        EXPECT_FALSE(song.isTraversable());
        EXPECT_TRUE(resources.getVirtualInfo("/Media/Peer Server/c1", false, false).isTraversable());

        // The server pages: the reply is the window, the count its total.
        const GetChildrenResponse page = resources.getChildren("/Media/Peer Server/c1", LightPagination(1, 10), false);
        EXPECT_EQ(page.getList().size(), 10u);
        EXPECT_EQ(page.getChildCount(), 152);
        // Offset 1 skips c2, the first child in the configured order, so the window opens with
        // other.
        EXPECT_EQ(page.getList().front().getNameDisplay(), "Other");
        const GetChildrenResponse whole = resources.getChildren("/Media/Peer Server/c1", LightPagination(), false);
        EXPECT_EQ(whole.getList().size(), 152u);

        // An unknown server and a negative offset are told apart by the type of exception.
        EXPECT_THROW(resources.getChildren("/Media/Nobody/0", LightPagination(), false), upnp_exception);
        EXPECT_THROW(resources.getChildren("/Media/Peer Server/c1", LightPagination(-1, 5), false),
                     invalid_argument_exception);

        // A thumbnail is made from the fetched item, whose copy then goes.
        FetchedThumbnails device;
        resources.setThumbnails(&device);
        const GetResourceParams params;
        const std::unique_ptr<std::string> made = resources.getThumbnail("/Media/Peer Server/c1/c2/song", params);
        ASSERT_NE(made, nullptr);
        EXPECT_EQ(*made, "bluesky");
        ASSERT_EQ(device.asked.size(), 1u);
        // access returns 0 for a file that exists, so any other value shows that the copy was
        // removed before getThumbnail returned.
        EXPECT_NE(::access(device.asked.front().c_str(), F_OK), 0);
        EXPECT_EQ(resources.getThumbnail("/Media/Peer Server/c1/other", params), nullptr);  // no resource
        // Still one: an item without a "res" gives nothing to fetch, so the device is not asked
        // again.
        EXPECT_EQ(device.asked.size(), 1u);
    });
}

// The expression "blue" matches the title "Blue Song" in any case, yet the result is named by IDs.
// The expected path follows the parents: song lies in c2, c2 in c1, and c1 in the root object 0.
TEST(MediaRootTest, ASearchableServerFindsTheTitleUnderItsBuiltPath) {
    withPeer("dc:title,@id", [](FileResourceHandler& resources) {
        EXPECT_EQ(searchNames(resources, "blue"), std::vector<std::string>{"/Media/Peer Server/c1/c2/song"});
    });
}

TEST(MediaRootTest, AnUnsearchableServerIsWalkedInPages) {
    withPeer("", [](FileResourceHandler& resources) {
        // The song lies two containers down, so finding it shows that the walk descends. For the
        // fillers, the 152 children of c1 take one page of 100 and a second of 52; with c2 and
        // other on the first page, a walk that ended there would find only 98.
        EXPECT_EQ(searchNames(resources, "blue"), std::vector<std::string>{"/Media/Peer Server/c1/c2/song"});
        // Past the walk's first page of 100 children, and up to the limit.
        EXPECT_EQ(searchNames(resources, "filler").size(), 150u);
        // There are 150 matches, so it is maxEntries that ends this search at 20.
        EXPECT_EQ(searchNames(resources, "filler", 20).size(), 20u);
    });
}

// The server says byebye while the walk tests its first entry: every later
// request to it fails. That ends the branch being walked, not the root, so
// the entries of pages already read are still tested.
class LeavingServerResources : public FileResourceHandler {
public:
    LeavingServerResources(resource_test::FixedShares& shares, const PeerLink& link)
        : FileResourceHandler(&shares, FileResourceHandler::THUMBNAILS_ALL), link(link) {}
    // Serves as a hook into the walk: the first call comes while an entry is being tested, after
    // the page holding it was read. The flag is set before the server is reported lost, so that
    // happens just once.
    int32_t getSecurity() override {
        if (!left) {
            left = true;
            link.layer->rootDeviceLost(link.location, link.headers);
        }
        return FileResourceHandler::getSecurity();
    }

private:
    const PeerLink link;
    bool left = false;  // the search's own thread is the only caller
};

// The page of the root object lists both c1 and top before the server leaves. Testing c1 triggers
// the loss, so browsing into c1 fails and the song below it is not found, while top, already read,
// is still tested and matches.
TEST(MediaRootTest, AServerLeavingDuringTheWalkEndsOnlyTheBranchBeingWalked) {
    withPeerLink("", R"(,{"id":"top","parentID":"0","title":"Blue Top","container":false})",
                 [](resource_test::FixedShares& shares, const PeerLink& link) -> std::unique_ptr<FileResourceHandler> {
                     return std::make_unique<LeavingServerResources>(shares, link);
                 },
                 [](FileResourceHandler& resources) {
                     TempDir logs;
                     // Has to come before the search, whose messages are checked below.
                     upnp_test::captureLog(logs);
                     EXPECT_EQ(searchNames(resources, "blue"), std::vector<std::string>{"/Media/Peer Server/top"});
                     const std::string text = upnp_test::loggedText(logs);
                     EXPECT_NE(text.find("Error while processing UPNP media file: "), std::string::npos) << text;
                     EXPECT_NE(text.find(", Invalid UPnP path root: Peer Server"), std::string::npos);
                     // This message must be absent and the one about a media file present:
                     // together they show that the failure was caught at the branch and did not
                     // end the whole root.
                     EXPECT_EQ(text.find("Error while processing search upnp media file: "), std::string::npos);
                 });
}

}  // namespace
}  // namespace tov_shared
