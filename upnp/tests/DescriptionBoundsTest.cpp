// A LAN host whose description names 300 services (and 24 embedded devices),
// each service description large and slow, found through real discovery
// over the veth pair: what the client reads of it stays within its bounds,
// and the SSDP endpoint hears the next NOTIFY while the description is read.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "UpnpTestSupport.h"
#include "common/tests/suite/TestPaths.h"
#include "upnp/RootDevice.h"
#include "upnp/SSDP.h"
#include "upnp/SSDPMulticast.h"
#include "upnp/UPNPLayer.h"

namespace tov_shared {
namespace {

using upnp_test::PeerNamespace;
using upnp_test::Process;
using upnp_test::TempDir;

std::string jsonText(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\u%04x", c);
            out += escaped;
            continue;
        }
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// The device and index make each id unique, such as 3-7, and it goes into the query of the
// SCPDURL, so no two services share a description URL that could be read once for both.
std::string services(int device, int count) {
    std::string out = "<serviceList>";
    for (int i = 0; i < count; ++i) {
        const std::string id = std::to_string(device) + "-" + std::to_string(i);
        out += "<service><serviceType>urn:schemas-example-org:service:Bulk:1</serviceType><serviceId>s" + id +
               "</serviceId><SCPDURL>/scpd.xml?s=" + id + "</SCPDURL><controlURL>/ctl</controlURL></service>";
    }
    return out + "</serviceList>";
}

// The root has 300 services and the 24 embedded devices have 40 each: 25 devices and 1260
// services, beyond both the 16 devices and the 32 services per device that the test expects to be
// kept.
std::string description() {
    std::string out = "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device>"
                      "<deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType>"
                      "<friendlyName>Greedy</friendlyName><UDN>uuid:greedy</UDN>" +
                      services(0, 300) + "<deviceList>";
    for (int d = 1; d <= 24; ++d)
        out += "<device><friendlyName>E" + std::to_string(d) + "</friendlyName>" + services(d, 40) + "</device>";
    return out + "</deviceList></device></root>";
}

// 921600 bytes, so nine of these fit into 8 MiB and a tenth does not.
const size_t kScpdSize = 900 << 10;

std::string scpd() {
    const std::string head = "<?xml version=\"1.0\"?><scpd><actionList><action><name>Get</name></action>"
                             "</actionList><!--";
    const std::string tail = "--></scpd>";
    // The filler sits inside an XML comment: the text reaches exactly kScpdSize and still parses
    // as one small action list. It must not contain a double hyphen, which would break the
    // comment.
    return head + std::string(kScpdSize - head.size() - tail.size(), 'p') + tail;
}

std::string jsonList(const std::vector<std::string>& texts) {
    std::string out = "[";
    // The size passes 1 once an element follows the bracket, so the first element gets no comma.
    for (const auto& t : texts) out += (out.size() > 1 ? "," : "") + jsonText(t);
    return out + "]";
}

int countLines(const std::string& path, const std::string& part) {
    const std::string text = service_double::readFinishedLines(path);
    int n = 0;
    // Counts occurrences, so a line that holds the part twice adds two.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST(DescriptionBoundsTest, AHugeDescriptionStaysWithinItsBoundsAndTheNextNotifyIsHeardMeanwhile) {
    upnp_test::inVethNamespace([] {
        TempDir dir;
        PeerNamespace ns;
        ASSERT_TRUE(ns.ready);
        const std::string record = dir.file("http.jsonl");
        service_double::writeText(dir.file("greedy.json"), "{\"description\":" + jsonText(description()) +
                                                               ",\"scpd\":" + jsonText(scpd()) +
                                                               ",\"delays\":{\"/scpd.xml\":1.0}}");
        Process http(ns.command({"python3", std::string(TEST_SOURCE_DIR) + "/peer/cds_peer.py", "--host",
                                 upnp_test::kPeerAddress, "--config", dir.file("greedy.json"), "--record", record,
                                 "--limit", "170"}));
        int port = 0;
        std::sscanf(http.firstLine().c_str(), "PORT %d", &port);
        ASSERT_GT(port, 0);
        const std::string peer = "http://" + std::string(upnp_test::kPeerAddress) + ":";
        const std::string location = peer + std::to_string(port) + "/desc.xml";
        service_double::writeText(
            dir.file("answers.json"),
            jsonList({"HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nST: upnp:rootdevice\r\n"
                      "USN: uuid:greedy::upnp:rootdevice\r\nLOCATION: " + location + "\r\n\r\n"}));
        // Nothing here serves this location. The test needs just its announcement, and the final
        // count of one root shows that it is never added.
        const std::string other = peer + "9/other.xml";
        service_double::writeText(
            dir.file("notify.json"),
            jsonList({"NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nCACHE-CONTROL: max-age=1800\r\n"
                      "LOCATION: " + other + "\r\nNT: upnp:rootdevice\r\nNTS: ssdp:alive\r\n"
                      "USN: uuid:other::upnp:rootdevice\r\n\r\n"}));
        Process answering(ns.command({"python3", std::string(TEST_SOURCE_DIR) + "/peer/ssdp_peer.py", "--address",
                                      upnp_test::kPeerAddress, "--record", dir.file("ssdp.jsonl"), "--answers",
                                      dir.file("answers.json"), "--limit", "170"}));
        // The answering peer must be up before discovery starts, or the first search would go
        // unanswered.
        ASSERT_EQ(answering.firstLine(), "READY\n");

        // Searches every 3 seconds: answers keep coming while it reads.
        upnp_test::EventLog events;
        // Declared before the layer, which keeps a plain pointer to it, so that the layer is
        // destroyed first.
        auto ssdp = std::make_unique<SSDP>();
        auto layer = std::make_unique<UPNPLayer>(ssdp.get());
        // The endpoint stops first, on every way out: nothing calls the
        // layer or the log after.
        const std::shared_ptr<void> stopFirst(nullptr, [&](void*) { ssdp->stop(); });
        // Registered before the endpoint starts, so no early event is missed.
        ssdp->addListener(&events);
        ssdp->own(SSDPMulticast::start(ssdp.get(), upnp_test::kLocalAddress, SSDP::GROUP_ADDRESS, 1900, 30124, 3));

        // The first service request proves that the description has arrived and its slow reading
        // has begun; a NOTIFY sent earlier would show nothing about hearing one meanwhile.
        ASSERT_TRUE(service_double::eventually([&] { return countLines(record, "/scpd.xml") >= 1; },
                                               std::chrono::seconds(30)))
            << service_double::readFinishedLines(record);
        Process notifier(ns.command({"python3", std::string(TEST_SOURCE_DIR) + "/peer/ssdp_peer.py", "--address",
                                     upnp_test::kPeerAddress, "--record", dir.file("notify.jsonl"), "--notify",
                                     dir.file("notify.json"), "--limit", "5"}));
        ASSERT_EQ(notifier.firstLine(), "READY\n");
        ASSERT_TRUE(events.waitFor("alive " + other, std::chrono::seconds(20))) << events.all();
        // Heard while the description was still being read.
        EXPECT_TRUE(layer->getRootDevices().empty());

        ASSERT_TRUE(service_double::eventually([&] { return !layer->getRootDevices().empty(); },
                                               std::chrono::seconds(90)));
        const auto roots = layer->getRootDevices();
        ASSERT_EQ(roots.size(), 1u);
        const auto devices = roots.front()->getDevices();
        EXPECT_EQ(devices.size(), 16u);
        // The root is cut from 300 services and each embedded device from 40. The 16 devices keep
        // 512 services together, far more than the descriptions read, so a service stays listed
        // without its description.
        for (const UPNPDevice* device : devices) EXPECT_EQ(device->getServices().size(), 32u) << *device;
        // One description read for all the answers; of the service
        // descriptions no more than 8 MiB, the description's bytes included.
        EXPECT_EQ(countLines(record, "\"/desc.xml\""), 1);
        // 8388608 / 921600 gives 9 by integer division; the added one allows for the request
        // during which the limit is reached, so at most 10.
        EXPECT_LE(countLines(record, "/scpd.xml"), static_cast<int>((8 << 20) / kScpdSize) + 1);

    }, 170);
}

// One host trickles its description a byte every 2 seconds; another answers
// at once. The quick one's device is added while the slow fetch runs, and
// the slow one is dropped at its fetch deadline.
TEST(DescriptionBoundsTest, ATricklingHostHoldsUpNoOtherDescription) {
    testing_support::runForked([] {
        TempDir dir;
        upnp_test::captureLog(dir);
        upnp_test::ScriptServer slow(
            "127.0.0.1", upnp_test::trickledReply("<root><device><UDN>uuid:slow</UDN></device></root>"), "", 2.0);
        upnp_test::ScriptServer quick(
            "127.0.0.1", {upnp_test::okReply("<root><device><UDN>uuid:quick</UDN></device></root>")}, "");
        ASSERT_GT(slow.port, 0);
        ASSERT_GT(quick.port, 0);

        // Discovery without endpoints: the test reports the answers.
        auto ssdp = std::make_unique<SSDP>();
        // Declared after the SSDP object it points to, so it is destroyed first. Unlike a layer
        // built with nullptr, this one reports through polling here: the fetches run after
        // rootDeviceFound has returned.
        UPNPLayer layer(ssdp.get());
        using boost::asio::ip::make_address;
        const auto started = std::chrono::steady_clock::now();
        // The two answers carry different sender addresses, so they count as two hosts although
        // both servers are bound to 127.0.0.1.
        layer.rootDeviceFound(URL(slow.url("/slow.xml")), {make_address("127.0.0.1"), 1900},
                              {{"USN", "uuid:slow::upnp:rootdevice"}});
        layer.rootDeviceFound(URL(quick.url("/quick.xml")), {make_address("127.0.0.2"), 1900},
                              {{"USN", "uuid:quick::upnp:rootdevice"}});
        ASSERT_TRUE(service_double::eventually([&] { return !layer.getRootDevices().empty(); },
                                               std::chrono::seconds(30)));
        // At 2 seconds a byte the slow description's 50 bytes alone would take about 100 seconds,
        // so finishing within 8 shows that the quick fetch did not queue behind it.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
        ASSERT_EQ(layer.getRootDevices().size(), 1u);
        EXPECT_EQ(layer.getRootDevices().front()->getUDN(), "uuid:quick");

        // The device list looks the same before and after the drop, so the log line is the sign to
        // wait for.
        const std::string dropped = "UPNPLayer: invalid root device, not adding to managed list";
        ASSERT_TRUE(service_double::eventually(
            [&] { return upnp_test::loggedText(dir).find(dropped) != std::string::npos; },
            std::chrono::seconds(30)));
        // The limit is in milliseconds and measured from the first answer, with 4 seconds of
        // slack. A deadline restarted by each received byte would never end this fetch in time.
        EXPECT_LT(std::chrono::steady_clock::now() - started,
                  std::chrono::milliseconds(DocumentWrapper::FETCH_TIME_LIMIT + 4000));
        EXPECT_EQ(layer.getRootDevices().size(), 1u);
    });
}

}  // namespace
}  // namespace tov_shared
