// Devices, the ContentDirectory service, the layer, the manager and the
// content interface against the ContentDirectory peer (peer/cds_peer.py) in
// the peer namespace of a veth pair: request arguments, paging, lookups by
// id and by title, search paths, media transfers, byebye and expiry.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <sstream>

#include "UpnpTestSupport.h"
#include "common/Exceptions.h"
#include "common/tests/suite/TestPaths.h"
#include "upnp/ContentInterface.h"
#include "upnp/RootDevice.h"
#include "upnp/UPNPLayer.h"
#include "upnp/UPNPManager.h"

namespace tov_shared {
namespace {

using boost::asio::ip::udp;
using upnp_test::PeerNamespace;
using upnp_test::Process;
using upnp_test::TempDir;

// The tree probes the readers. The first service type is in capitals and must still match; the
// second is version 2 and must not. The entry named other is no device and is passed over. A1 and
// B have no service list, so their services come out empty.
const char* const kDescription =
    "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device>"
    "<deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType><friendlyName>Peer Server</friendlyName>"
    "<manufacturer>Makers</manufacturer><UDN>uuid:peer-1</UDN><serviceList>"
    "<service><serviceType>URN:SCHEMAS-UPNP-ORG:SERVICE:CONTENTDIRECTORY:1</serviceType>"
    "<serviceId>cds</serviceId><SCPDURL>/scpd.xml</SCPDURL><controlURL>/ctl</controlURL></service>"
    "<service><serviceType>urn:schemas-upnp-org:service:ContentDirectory:2</serviceType>"
    "<SCPDURL>/scpd.xml</SCPDURL><controlURL>/ctl</controlURL></service></serviceList>"
    "<deviceList><Device><FriendlyName>A</FriendlyName><deviceType></deviceType><UDN>uuid:a</UDN>"
    "<deviceList><device><friendlyName>A1</friendlyName></device></deviceList></Device>"
    "<other><friendlyName>skipped</friendlyName></other>"
    "<device><friendlyName>B</friendlyName></device></deviceList></device></root>";

// Both services of kDescription name the same SCPDURL, so this one text describes each of them.
const char* const kScpd =
    "<?xml version=\"1.0\"?><scpd><actionList><action><name>Browse</name></action><action><name>Search</name>"
    "</action><action><name>GetSearchCapabilities</name></action></actionList></scpd>";

// The extra text is spliced in raw before the closing brace, so it must start with a comma. Id,
// parent and title are not escaped and must hold no quote or backslash.
std::string object(const std::string& id, const std::string& parent, const std::string& title, bool container,
                   const std::string& extra = "") {
    return "{\"id\":\"" + id + "\",\"parentID\":\"" + parent + "\",\"title\":\"" + title +
           "\",\"container\":" + (container ? "true" : "false") + extra + "}";
}

// Escapes quotes and backslashes but no control characters, so the text must be free of line
// breaks; kDescription and kScpd are each one long line.
std::string jsonText(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// The length equals the size of 5000 that config states for the song object; change both together.
const std::string kSong(5000, 's');

std::string config(bool metadata, const std::string& searchcaps, const std::string& description) {
    // Object 0 is the root and holds c1 and i9. c1 holds c2, mid and the four media items; c2
    // holds the numbered tracks. loop1 and loop2 name each other as parent, so no walk down from
    // the root reaches them, but a search does.
    std::string objects = object("c1", "0", "MUSIC", true) + "," + object("i9", "0", "Loose", false) + "," +
                          object("c2", "c1", "Rock", true) + "," + object("mid", "c1", "mid", false) + "," +
                          object("loop1", "loop2", "loop one", false) + "," +
                          object("loop2", "loop1", "loop two", false) + "," +
                          object("song", "c1", "song", false, ",\"res\":\"{BASE}/media/song\",\"size\":\"5000\"") +
                          "," + object("offhost", "c1", "far", false, ",\"res\":\"http://10.213.0.9/x\"") + "," +
                          object("huge", "c1", "huge", false, ",\"res\":\"{BASE}/media/huge\"") + "," +
                          object("nores", "c1", "nores", false, ",\"res\":\"\"");
    // Ids run from t0000 to t1233 and double as titles, so lookups by id and by title can be
    // checked alike. 1234 is no multiple of the cap of 300, which leaves a short last page of 34.
    for (int i = 0; i < 1234; ++i) {
        char id[16];
        std::snprintf(id, sizeof(id), "t%04d", i);
        objects += "," + object(id, "c2", id, false);
    }
    // The huge entry states 5000000000 bytes, more than 32 bits can hold (4294967296), yet its
    // body has five, so the transfer must end as incomplete.
    return std::string("{\"description\":") + jsonText(description) + ",\"scpd\":" + jsonText(kScpd) +
           ",\"metadata\":" + (metadata ? "true" : "false") + ",\"searchcaps\":\"" + searchcaps +
           "\",\"cap\":300,\"objects\":[" + objects +
           "],\"media\":{\"/media/song\":{\"body\":\"" + kSong +
           "\"},\"/media/huge\":{\"body\":\"short\",\"length\":5000000000}}}";
}

// The peer with its record file; the requests it saw, one JSON line each.
// Started by the constructor; listening() waits for it.
struct Peer {
    // The config is written before the process starts, because the peer gets its path on the
    // command line. Each peer thus accounts for two files in the folder, the config and the
    // record.
    Peer(PeerNamespace& ns, const TempDir& dir, const std::string& name, bool metadata, const std::string& caps,
         const std::string& description = kDescription)
        : record(dir.file(name + ".jsonl")) {
        service_double::writeText(dir.file(name + ".json"), config(metadata, caps, description));
        process = std::make_unique<Process>(ns.command({"python3", std::string(TEST_SOURCE_DIR) + "/peer/cds_peer.py",
                                                        "--host", upnp_test::kPeerAddress, "--config",
                                                        dir.file(name + ".json"), "--record", record}));
    }
    // The port, from the peer's first line: several peers start at once and
    // are waited for after (a python start-up takes seconds on a busy
    // machine).
    int listening() {
        // Reads the line once and keeps the port. If the line does not match, port stays 0, which
        // is why the tests assert a port above 0 before they go on.
        if (port == 0) std::sscanf(process->firstLine().c_str(), "PORT %d", &port);
        return port;
    }
    // Call listening() first: until then the text would carry port 0.
    std::string url(const std::string& path) const {
        return "http://" + std::string(upnp_test::kPeerAddress) + ":" + std::to_string(port) + path;
    }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::istringstream in(service_double::readFinishedLines(record));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    // Counts lines, not occurrences: a line holding the part twice adds one. The part is matched
    // against raw JSON text, so quotes inside a recorded value must be given with their backslash.
    int count(const std::string& part) const {
        int n = 0;
        for (const auto& line : lines()) n += line.find(part) != std::string::npos;
        return n;
    }
    // Empties the record so that the counts that follow cover just the requests made after this
    // point.
    void clear() const { service_double::writeText(record, ""); }
    std::string record;
    std::unique_ptr<Process> process;
    int port = 0;
};

// Has the same address as the host in the peer's URLs, so a location on the peer names its own
// sender.
const udp::endpoint kSender(boost::asio::ip::make_address("10.213.0.2"), 1900);

// Turns the failure into its message so a test can compare the exact text. A call that succeeds
// gives a text that no expectation uses; exceptions of other types pass through.
template <typename Call>
std::string failureOf(Call call) {
    try {
        call();
    } catch (const upnp_exception& e) {
        return e.what();
    }
    return "no failure";
}

// Joins ids, not titles, in list order: the root's children give "c1,i9", and an empty list gives
// an empty text.
std::string names(const std::list<UPNPFile>& files) {
    std::string out;
    for (const auto& f : files) out += (out.empty() ? "" : ",") + f.getID();
    return out;
}

TEST(ContentServiceTest, DevicesAndTheContentDirectory) {
    upnp_test::inVethNamespace([] {
        TempDir dir;
        PeerNamespace ns;
        ASSERT_TRUE(ns.ready);
        Peer peer(ns, dir, "a", false, "dc:title,@id");
        ASSERT_GT(peer.listening(), 0);

        // The single header here is what the printed text below reports as header entries=1.
        RootDevice root(kSender, URL(peer.url("/desc.xml")), {{"USN", "uuid:peer-1::upnp:rootdevice"}});
        ASSERT_TRUE(root.isValid());
        std::ostringstream printed;
        printed << root;
        EXPECT_EQ(printed.str(),
                  "device: location=URL: protocol=http, host=10.213.0.2, port=" + std::to_string(peer.port) +
                      ", path=/desc.xml, local address=10.213.0.2:1900, header entries=1");
        EXPECT_EQ(root.getUDN(), "uuid:peer-1");
        std::vector<std::string> order;
        for (UPNPDevice* d : root.getDevices()) order.push_back(d->getFriendlyName());
        // Depth first; a capital Device counts, a capital FriendlyName is not read.
        EXPECT_EQ(order, (std::vector<std::string>{"Peer Server", "", "A1", "B"}));
        UPNPDevice* server = root.getDevices().front();
        ASSERT_EQ(server->getServices().size(), 2u);
        EXPECT_TRUE(server->getServices().front()->isContentService());
        EXPECT_FALSE(server->getServices().back()->isContentService());
        // Two services carry a ContentDirectory type, but version 2 is left out and the capitals
        // of the first are ignored, so one remains.
        EXPECT_EQ(server->getServicesByType(UPNPDevice::CONTENT_DIRECTORY_TYPE).size(), 1u);
        EXPECT_TRUE(server->isDeviceType("URN:schemas-upnp-org:device:mediaserver:1"));
        // The second device in the walk has an empty deviceType. An empty type matches that one
        // and not the server, so it is no wildcard.
        EXPECT_TRUE((*std::next(root.getDevices().begin()))->isDeviceType(""));
        EXPECT_FALSE(server->isDeviceType(""));
        std::ostringstream device;
        device << *server;
        EXPECT_EQ(device.str().rfind("device: name=Peer Server, device type=urn:schemas-upnp-org:device:MediaServer:1"
                                     ", manufacturer=Makers, manufacturer URL=, model description=",
                                     0),
                  0u)
            << device.str();
        EXPECT_TRUE(root.getDevices().back()->getServices().empty());
        // A description that cannot be fetched does not make the constructor throw; callers have
        // to ask isValid().
        RootDevice missing(kSender, URL(peer.url("/none")), {});
        EXPECT_FALSE(missing.isValid());
        EXPECT_TRUE(missing.getDevices().empty());

        // The cast relies on the isContentService() check made above for this same first service.
        auto* service = static_cast<ContentService*>(server->getServices().front());
        peer.clear();
        // Starts from a value no server would report, so the check below proves that browse wrote
        // the total.
        int64_t total = -7;
        EXPECT_EQ(names(service->browse({}, 0, 10, total)), "c1,i9");
        EXPECT_EQ(total, 2);
        const auto lines = peer.lines();
        ASSERT_EQ(lines.size(), 1u);
        // Pins names, values and order of the arguments: an empty path becomes ObjectID 0, and
        // start 0 and count 10 pass through unchanged.
        EXPECT_NE(lines[0].find("\"action\": \"Browse\", \"arguments\": [[\"ObjectID\", \"0\"], [\"BrowseFlag\", "
                                "\"BrowseDirectChildren\"], [\"Filter\", \"*\"], [\"StartingIndex\", \"0\"], "
                                "[\"RequestedCount\", \"10\"], [\"SortCriteria\", \"\"]]"),
                  std::string::npos)
            << lines[0];

        // All children: pages of 500, cut to 300 by the server, until the total.
        peer.clear();
        total = -1;
        // A count of 0 asks for all children. The path is made of ids and its last one is browsed
        // directly, so no request is spent on c1.
        EXPECT_EQ(service->browse({"c1", "c2"}, 0, 0, total).size(), 1234u);
        EXPECT_EQ(total, 1234);
        // The requests start at 0, 300, 600, 900 and 1200: each start moves on by the 300 objects
        // received, not by the 500 asked for. Stepping by 500 would skip 200 objects per page.
        EXPECT_EQ(peer.count("\"Browse\""), 5);
        // The last request still asks for 500 although 34 objects are left.
        EXPECT_EQ(peer.count("[\"StartingIndex\", \"1200\"], [\"RequestedCount\", \"500\"]"), 1);
        total = -1;
        // Children 1230 to 1233 are left, so a count of 10 yields four.
        EXPECT_EQ(service->browse({"c2"}, 1230, 10, total).size(), 4u);

        // By id, before the capabilities are known: the object, then its parent's children.
        EXPECT_FALSE(service->isSearchable());
        peer.clear();
        EXPECT_EQ(service->getChildByID({"c1", "c2", "t0042"}).getTitle(), "t0042");
        EXPECT_EQ(peer.count("BrowseMetadata"), 1);
        // All five pages of c2 are read, although t0042 already comes with the first.
        EXPECT_EQ(peer.count("[\"ObjectID\", \"c2\"], [\"BrowseFlag\", \"BrowseDirectChildren\"]"), 5);
        // The id is matched without regard to case, and the result carries the server's own
        // spelling.
        EXPECT_EQ(service->getChildByID({"I9"}).getID(), "i9");
        service->getSearchCapabilities();
        EXPECT_EQ(service->getSearchCapabilityString(), "dc:title,@id");
        peer.clear();
        EXPECT_EQ(service->getChildByID({"c1", "c2", "t0042"}).getTitle(), "t0042");
        // With @id among the capabilities one search replaces the metadata request and the five
        // pages. The container searched is the object's own id. The criterion's quotes appear
        // escaped because the record holds JSON.
        EXPECT_EQ(peer.count("\"Search\", \"arguments\": [[\"ContainerID\", \"t0042\"], [\"SearchCriteria\", "
                             "\"@id = \\\"t0042\\\"\"], [\"Filter\", \"*\"], [\"StartingIndex\", \"0\"], "
                             "[\"RequestedCount\", \"100\"]"),
                  1);
        EXPECT_EQ(peer.count("BrowseDirectChildren"), 0);
        // The message names the last id of the path. The empty path is refused as well, since the
        // root itself cannot be looked up.
        EXPECT_EQ(failureOf([&] { service->getChildByID({"c1", "gone"}); }), "Invalid UPnP path, node not found: gone");
        EXPECT_EQ(failureOf([&] { service->getChildByID({}); }), "Invalid UPnP getChildByID on root device");

        // By title, letter case ignored.
        total = -1;
        // Start 2 and count 3 select t0002 to t0004, while the total still reports all 1234
        // children.
        EXPECT_EQ(names(service->getChildren({"music", "ROCK"}, 2, 3, total)), "t0002,t0003,t0004");
        EXPECT_EQ(total, 1234);
        EXPECT_EQ(service->getChildByName({"Music", "Rock", "T0007"}).getID(), "t0007");
        // mid exists but is no container, so it fails with a different message than a title that
        // is not found.
        EXPECT_EQ(failureOf([&] { service->getChildren({"music", "mid"}, 0, 0, total); }),
                  "Invalid UPnP path, node is not transversable: mid");
        EXPECT_EQ(failureOf([&] { service->getChildByName({"music", "nope"}); }),
                  "Invalid UPnP path, node not found: nope");
        EXPECT_EQ(failureOf([&] { service->getChildByName({}); }), "Invalid UPnP getChildByID on root device");
    }, 120);
}

TEST(ContentServiceTest, LayerManagerAndContentInterface) {
    upnp_test::inVethNamespace([] {
        TempDir dir;
        PeerNamespace ns;
        ASSERT_TRUE(ns.ready);
        Peer peer(ns, dir, "b", true, "dc:title,@id");
        ASSERT_GT(peer.listening(), 0);
        UPNPManager* manager = UPNPManager::getInstance();
        const ContentInterface& content = manager->getContentInterface();
        // With no SSDP behind it, the layer gets its answers from the test. The counts are read
        // right after each call, so they rely on the fetch being finished when rootDeviceFound
        // returns.
        UPNPLayer* layer = new UPNPLayer(nullptr);  // lives until the child ends
        manager->initialize(layer);

        const URL location(peer.url("/desc.xml"));
        const SSDPListener::Headers answer = {{"USN", "uuid:peer-1::upnp:rootdevice"},
                                              {"CACHE-CONTROL", "max-age=1800"}};
        layer->rootDeviceFound(location, kSender, answer);
        // The same location again, from another port: no second fetch.
        layer->rootDeviceFound(location, udp::endpoint(kSender.address(), 1901), answer);
        // The location decides whether an answer is known; the sender's port plays no part.
        EXPECT_EQ(peer.count("\"GET\", \"path\": \"/desc.xml\""), 1);
        EXPECT_EQ(content.getServerNames(), std::vector<std::string>{"Peer Server"});
        // A new location with the same UDN replaces the device.
        layer->rootDeviceFound(URL(peer.url("/desc.xml?again")), kSender, answer);
        // The query makes this a different location, so it is fetched. The UDN is already known,
        // so the name is listed once and not twice.
        EXPECT_EQ(peer.count("\"GET\", \"path\": \"/desc.xml?again\""), 1);
        EXPECT_EQ(content.getServerNames(), std::vector<std::string>{"Peer Server"});
        // The server name in the path is matched without regard to case. No explicit
        // getSearchCapabilities() call is needed on this route.
        EXPECT_TRUE(content.isSearchable("upnp://peer server"));

        // A description that cannot be read is fetched again at each answer.
        layer->rootDeviceFound(URL(peer.url("/none")), kSender, {});
        layer->rootDeviceFound(URL(peer.url("/none")), kSender, {});
        // A failed location is not remembered as known, so a device that was not ready yet gets
        // another chance; the failure leaves the one good device in place.
        EXPECT_EQ(peer.count("\"path\": \"/none\""), 2);
        EXPECT_EQ(layer->getRootDevices().size(), 1u);

        // Search paths: each parent searched for once; a loop of parents ends.
        int64_t total = -1;
        auto hits = content.search("upnp://Peer Server", 0, 3, total, "dc:title contains \"t000\"");
        // The criterion fits t0000 to t0009, so the total is 10 although three results were asked
        // for.
        EXPECT_EQ(total, 10);
        const auto loop = content.search("upnp://Peer Server", 0, 10, total, "dc:title contains \"loop one\"");
        ASSERT_EQ(loop.size(), 1u);
        // The looping object goes in with the three tracks, so one buildPaths call covers both the
        // shared parents and the loop.
        hits.push_back(loop.front());
        peer.clear();
        const auto paths = content.buildPaths("upnp://Peer Server", "/Base/x", hits);
        // The last part of the base, x, is replaced by the server name, and ids follow it, not
        // titles. For loop1 the walk up meets loop2, whose parent loop1 was already seen, so it
        // stops there.
        EXPECT_EQ(paths, (std::vector<std::string>{"/Base/Peer Server/c1/c2/t0000", "/Base/Peer Server/c1/c2/t0001",
                                                   "/Base/Peer Server/c1/c2/t0002", "/Base/Peer Server/loop2/loop1"}));
        // Three tracks share c2 and, above it, c1; one search for each shows that parents already
        // looked up are reused between hits.
        EXPECT_EQ(peer.count("@id = \\\"c2\\\""), 1);
        EXPECT_EQ(peer.count("@id = \\\"c1\\\""), 1);
        // With an empty base the path still begins with a slash.
        EXPECT_EQ(content.buildPaths("upnp://Peer Server", "", {hits.front()}).front(), "/Peer Server/c1/c2/t0000");

        // Media: whole and byte for byte; refused off the device's host; a
        // 64-bit length cut short leaves nothing.
        EXPECT_EQ(content.getInfo("upnp://Peer Server/c1/song").getID(), "song");
        const std::string local = dir.file("song");
        ASSERT_TRUE(content.transferMedia("upnp://Peer Server/c1/song", local));
        EXPECT_EQ(service_double::readText(local), kSong);
        struct stat st{};
        EXPECT_EQ(::stat(local.c_str(), &st), 0);
        EXPECT_FALSE(content.transferMedia("upnp://Peer Server/c1/offhost", dir.file("far")));
        EXPECT_FALSE(content.transferMedia("upnp://Peer Server/c1/huge", dir.file("huge")));
        // A failing stat shows that the partial download is gone; the count below shows that the
        // transfer was not tried again.
        EXPECT_NE(::stat(dir.file("huge").c_str(), &st), 0);
        EXPECT_EQ(peer.count("/media/huge"), 1);
        // An object without a media URL throws, unlike a transfer that was refused or cut short,
        // which returns false.
        EXPECT_EQ(failureOf([&] { content.transferMedia("upnp://Peer Server/c1/nores", dir.file("n")); }),
                  "Primary media URL not found: upnp://Peer Server/c1/nores");
        // A path that names just the server leaves no object to look up, so it ends in the same
        // failure as an empty id path.
        EXPECT_EQ(failureOf([&] { content.getInfo("upnp://Peer Server"); }),
                  "Invalid UPnP getChildByID on root device");
        // The peer's two files and the song: no staging folder stays behind.
        EXPECT_EQ(service_double::countEntries(dir.path.c_str()), 3);

        // byebye by the UDN of the USN; what a caller holds stays usable.
        auto held = manager->findContentService("PEER SERVER");
        ASSERT_TRUE(held);
        // The location is empty, so the device has to be found through the part of the USN before
        // the double colon.
        layer->rootDeviceLost(URL(""), {{"USN", "uuid:peer-1::upnp:rootdevice"}});
        EXPECT_TRUE(content.getServerNames().empty());
        EXPECT_FALSE(manager->findContentService("Peer Server"));
        total = -1;
        EXPECT_EQ(held->browse({}, 0, 5, total).size(), 2u);
        held.reset();

        // An expired max-age removes it too.
        layer->rootDeviceFound(location, kSender,
                               {{"USN", "uuid:peer-1::upnp:rootdevice"}, {"CACHE-CONTROL", "max-age=1"}});
        EXPECT_EQ(content.getServerNames().size(), 1u);
        // No byebye is sent, so the device has to vanish through its age alone; the wait leaves
        // room beyond the one second.
        EXPECT_TRUE(service_double::eventually([&] { return content.getServerNames().empty(); },
                                               std::chrono::seconds(5)));
    }, 120);
}

// Every event of the layer, as lines.
class LayerEvents : public UPNPListener, public RootDeviceListener {
public:
    void rootDeviceFound(const std::shared_ptr<RootDevice>& device) override {
        events.push_back("found " + device->getLocation().getText());
    }
    void rootDeviceLost(const std::shared_ptr<RootDevice>& device) override {
        events.push_back("lost " + device->getLocation().getText());
    }
    // Comes from the device the log is registered on, not from the layer. Sharing one list with
    // the layer's events lets a test check the order between the two. The list has no lock, so
    // events must arrive on the thread that reads it.
    void rootDeviceChanged(RootDevice* device, bool changed) override {
        events.push_back("changed " + device->getLocation().getText() + (changed ? " true" : " false"));
    }
    std::vector<std::string> events;
};

TEST(ContentServiceTest, LayerReplaysAndReplaces) {
    upnp_test::inVethNamespace([] {
        TempDir dir;
        upnp_test::captureLog(dir);
        PeerNamespace ns;
        ASSERT_TRUE(ns.ready);
        Peer peer(ns, dir, "c", true, "");
        // The lamp offers a ContentDirectory service but is of type Basic, so its absence from the
        // manager's names shows that the device type decides and not the services.
        const std::string basic =
            "<root><device><deviceType>urn:schemas-upnp-org:device:Basic:1</deviceType><friendlyName>Lamp"
            "</friendlyName><UDN>uuid:lamp</UDN><serviceList><service><serviceType>"
            "urn:schemas-upnp-org:service:ContentDirectory:1</serviceType><SCPDURL>/scpd.xml</SCPDURL>"
            "<controlURL>/ctl</controlURL></service></serviceList></device></root>";
        Peer lamp(ns, dir, "lamp", true, "", basic);
        ASSERT_GT(peer.listening(), 0);
        ASSERT_GT(lamp.listening(), 0);

        UPNPLayer* layer = new UPNPLayer(nullptr);  // lives until the child ends
        LayerEvents first, second;
        layer->addListener(&first);
        const SSDPListener::Headers answer = {{"USN", "uuid:peer-1::upnp:rootdevice"}};
        layer->rootDeviceFound(URL(peer.url("/desc.xml")), kSender, answer);
        // No headers at all: the device is still added, known by its location and description.
        layer->rootDeviceFound(URL(lamp.url("/desc.xml")), kSender, {});
        EXPECT_EQ(first.events,
                  (std::vector<std::string>{"found " + peer.url("/desc.xml"), "found " + lamp.url("/desc.xml")}));
        // A late listener hears the known devices once, in key order.
        layer->addListener(&second);
        layer->addListener(&second);
        // Two devices were known, so two events: the second registration neither replays them
        // again nor doubles later ones.
        EXPECT_EQ(second.events.size(), 2u);

        std::shared_ptr<RootDevice> old;
        for (const auto& root : layer->getRootDevices())
            if (root->getUDN() == "uuid:peer-1") old = root;
        ASSERT_TRUE(old);
        // Registered twice, yet one changed event is expected below. Removing a listener that was
        // never added to this device has no effect.
        old->addListener(&first);
        old->addListener(&first);
        old->removeListener(&second);
        first.events.clear();
        layer->rootDeviceFound(URL(peer.url("/desc.xml?moved")), kSender, answer);
        // The old device is reported lost before its own listeners hear of the change, and the new
        // one is announced last. A listener therefore never holds both as present.
        EXPECT_EQ(first.events,
                  (std::vector<std::string>{"lost " + peer.url("/desc.xml"), "changed " + peer.url("/desc.xml") + " true",
                                            "found " + peer.url("/desc.xml?moved")}));
        // Two replayed events plus lost and found make four. The changed event is missing since
        // this listener was not registered on the device.
        EXPECT_EQ(second.events.size(), 4u);
        EXPECT_NE(upnp_test::loggedText(dir).find("UPNPLayer: root device changed: "), std::string::npos);
        EXPECT_EQ(layer->getRootDevices().size(), 2u);
        layer->removeListener(&second);
        // The lamp is removed by its location, as there is no USN here. The removed second
        // listener stays at four events.
        layer->rootDeviceLost(URL(lamp.url("/desc.xml")), {{"LOCATION", lamp.url("/desc.xml")}});
        EXPECT_EQ(second.events.size(), 4u);
        EXPECT_EQ(first.events.back(), "lost " + lamp.url("/desc.xml"));
        EXPECT_EQ(layer->getRootDevices().size(), 1u);

        // The manager lists media servers only.
        layer->rootDeviceFound(URL(lamp.url("/desc.xml")), kSender, {});
        UPNPManager::getInstance()->initialize(layer);
        EXPECT_EQ(UPNPManager::getInstance()->getContentInterface().getServerNames(),
                  std::vector<std::string>{"Peer Server"});
    }, 120);
}

}  // namespace
}  // namespace tov_shared
