// Discovery and SOAP over a veth pair between two network namespaces the
// test makes (never the host's interfaces): our end 10.213.0.1, the peers'
// end 10.213.0.2. Peers: the SSDP peer (peer/ssdp_peer.py) and the scripted
// HTTP server.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "UpnpTestSupport.h"
#include "common/tests/TestSupport.h"
#include "common/tests/ThreadCount.h"
#include "common/tests/suite/TestPaths.h"
#include "upnp/SSDP.h"
#include "upnp/SSDPMulticast.h"
#include "upnp/UPNPActionInvocation.h"
#include "upnp/UPNPService.h"
#include "upnp/UDPListener.h"
#include "upnp/UPNPManager.h"

namespace tov_shared {
namespace {

using boost::asio::ip::udp;
using upnp_test::PeerNamespace;
using upnp_test::Process;
using upnp_test::ScriptServer;
using upnp_test::TempDir;


std::string jsonList(const std::vector<std::string>& texts) {
    std::string out = "[";
    for (const auto& t : texts) {
        // The text holds just the opening bracket before the first element, so a size above 1
        // means a comma is due.
        if (out.size() > 1) out += ",";
        out += "\"";
        // Read as unsigned: a plain char above 127 could be negative and would print as eight hex
        // digits instead of four.
        for (unsigned char c : t) {
            char buf[8];
            std::snprintf(buf, sizeof(buf), "\\u%04x", c);
            out += buf;
        }
        out += "\"";
    }
    return out + "]";
}

// The extra text goes in before the blank line that ends the headers, so a header passed here must
// bring its own line end.
std::string answer(const std::string& location, const std::string& extra = "") {
    return "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nST: upnp:rootdevice\r\nUSN: uuid:t::upnp:rootdevice\r\n"
           "LOCATION: " + location + "\r\n" + extra + "\r\n";
}

// Two digits make one byte, so "4d2d" gives "M-". A last odd digit is ignored, and a pair that
// does not start like a number makes std::stoi throw.
std::string fromHex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// Used as text in the locations. The discovery tests compare these URLs and run no HTTP server on
// that port.
const std::string kPeer = "http://10.213.0.2:8200";

TEST(DiscoveryTest, SearchAnswersAndAnnouncementsCrossTheVeth) {
    upnp_test::inVethNamespace([] {
        TempDir dir;
        PeerNamespace peer;
        ASSERT_TRUE(peer.ready);
        const std::string pad(9000, 'p');
        // Four of these must be found: plain, first, padded and last. The second answer in one
        // datagram is ignored, as are a status other than 200, headers with no closing blank line,
        // a port that does not read, and a host other than the sender. The two long ones differ in
        // where the 9000 bytes sit: in cut.xml they come before the blank line, which is then out
        // of reach, while in padded.xml the headers are complete before them.
        const std::vector<std::string> answers = {
            answer(kPeer + "/plain.xml"),
            answer(kPeer + "/first.xml") + answer(kPeer + "/second.xml"),
            "HTTP/1.1 404 Not Found\r\nLOCATION: " + kPeer + "/notfound.xml\r\n\r\n",
            "HTTP/1.1 200 OK\r\nLOCATION: " + kPeer + "/noblank.xml\r\n",
            answer(kPeer + "/cut.xml", "X-Pad: " + pad + "\r\n"),
            answer(kPeer + "/padded.xml") + pad,
            answer("http://10.213.0.2:8x0/badport.xml"),
            answer("http://10.213.0.3:8200/otherhost.xml"),
            answer("http://127.0.0.1:8200/loopback.xml"),
            answer(kPeer + "/last.xml"),
        };
        // Stops right after "ssdp:" so that alive or byebye can be appended; both announcements
        // then carry the same location.
        const std::string notify = "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nCACHE-CONTROL: max-age=1800\r\n"
                                   "LOCATION: " + kPeer + "/plain.xml\r\nNT: upnp:rootdevice\r\nNTS: ssdp:";
        service_double::writeText(dir.file("answers.json"), jsonList(answers));
        service_double::writeText(dir.file("notify.json"),
                                  jsonList({notify + "alive\r\nUSN: uuid:t::upnp:rootdevice\r\n\r\n",
                                            notify + "byebye\r\nUSN: uuid:t::upnp:rootdevice\r\n\r\n"}));
        Process ssdpPeer(peer.command({"python3", std::string(TEST_SOURCE_DIR) + "/peer/ssdp_peer.py", "--address",
                                       upnp_test::kPeerAddress, "--record", dir.file("record.jsonl"), "--answers",
                                       dir.file("answers.json"), "--limit", "60"}));
        // The peer must be listening before discovery starts, since a search sent earlier would be
        // lost.
        ASSERT_EQ(ssdpPeer.firstLine(), "READY\n");

        upnp_test::EventLog recorder;
        {
            // The peer is held while discovery starts and the listener is added. Otherwise an
            // answer could arrive before there is a listener to record it. Leaving the block lets
            // the peer go on.
            upnp_test::Held answering({ssdpPeer.pid});
            ASSERT_TRUE(answering.held);
            SSDP* ssdp = SSDP::initialize();  // lives until the child ends, as in the agent
            ssdp->addListener(&recorder);
        }
        // The location of the final scripted answer serves as the end mark: once it is seen, the
        // earlier ones have had their turn, and the comparison below can also prove what was
        // refused.
        ASSERT_TRUE(recorder.waitFor("found " + kPeer + "/last.xml from 10.213.0.2", std::chrono::seconds(20)))
            << recorder.all();
        // Compared as a set, so an answer that is found again after a repeated search does no
        // harm.
        EXPECT_EQ(recorder.withPrefix("found"),
                  (std::set<std::string>{"found " + kPeer + "/plain.xml from 10.213.0.2",
                                         "found " + kPeer + "/first.xml from 10.213.0.2",
                                         "found " + kPeer + "/padded.xml from 10.213.0.2",
                                         "found " + kPeer + "/last.xml from 10.213.0.2"}));

        // The search left at once, from the local port, byte for byte.
        const std::string record = service_double::readFinishedLines(dir.file("record.jsonl"));
        const std::string hex = "\"hex\": \"";
        const size_t at = record.find(hex);
        ASSERT_NE(at, std::string::npos) << record;
        // The digits run from the end of the key to the next quote. The first match belongs to the
        // first datagram recorded.
        EXPECT_EQ(fromHex(record.substr(at + hex.size(), record.find('"', at + hex.size()) - at - hex.size())),
                  SSDP::SEARCH_MESSAGE);
        // A rfind from position 0 that returns 0 is a test for a prefix. It checks the sender's
        // address and the fixed local port, 30124.
        EXPECT_EQ(record.rfind("{\"from\": [\"10.213.0.1\", 30124]", 0), 0u) << record;

        // Announcements reach the receive-only socket on the group's port.
        Process notifier(peer.command({"python3", std::string(TEST_SOURCE_DIR) + "/peer/ssdp_peer.py", "--address",
                                       upnp_test::kPeerAddress, "--record", dir.file("record2.jsonl"), "--notify",
                                       dir.file("notify.json"), "--limit", "5"}));
        // A second peer process, since the first was started with answers and not with
        // announcements.
        ASSERT_EQ(notifier.firstLine(), "READY\n");
        EXPECT_TRUE(recorder.waitFor("alive " + kPeer + "/plain.xml", std::chrono::seconds(10))) << recorder.all();
        // The byebye reaches the listener as a loss of the same location that alive announced.
        EXPECT_TRUE(recorder.waitFor("lost " + kPeer + "/plain.xml", std::chrono::seconds(10))) << recorder.all();
    }, 90);
}

// A listener that counts searches and messages (under a lock: the endpoint
// calls it from its own thread).
class CountingListener : public SSDPMulticastListener {
public:
    // The endpoint asks for the text when it is about to search, so counting these calls counts
    // the searches.
    std::string getSearchMessage(const std::string&) override {
        std::lock_guard<std::mutex> lock(mutex);
        ++searches;
        return "M-SEARCH * HTTP/1.1\r\n\r\n";
    }
    // Replies do not matter to these tests, which look at the searches alone.
    void onMessage(const std::string&, const udp::endpoint&) override {}
    // Called from the test's thread while the endpoint may be searching, hence the lock.
    int count() {
        std::lock_guard<std::mutex> lock(mutex);
        return searches;
    }

private:
    std::mutex mutex;
    int searches = 0;
};

TEST(DiscoveryTest, SearchRepeatsAfterTheDelayAndBadSetUpIsThrown) {
    upnp_test::inVethNamespace([] {
        TempDir dir;
        // Declared before the endpoint and so destroyed after it, because the endpoint is given a
        // pointer to it and calls it from another thread.
        CountingListener listener;
        // Unbound (empty interface) and with a delay of one second.
        const auto endpoint = SSDPMulticast::start(&listener, "", SSDP::GROUP_ADDRESS, 1900, 30124, 1);
        // The first search comes without waiting for the delay to be over. At one second apart a
        // third is due about two seconds later, so the check for three must fail now and pass
        // within the longer wait. A loop without a delay would fail the middle check.
        EXPECT_TRUE(service_double::eventually([&] { return listener.count() >= 1; }, std::chrono::seconds(5)));
        EXPECT_FALSE(listener.count() >= 3);
        EXPECT_TRUE(service_double::eventually([&] { return listener.count() >= 3; }, std::chrono::seconds(10)));
        // Text that is no address is reported to the caller of start, not lost in the endpoint's
        // thread. The cast drops the returned endpoint on purpose.
        EXPECT_THROW(static_cast<void>(SSDPMulticast::start(&listener, "10.213.0.1", "not-an-address", 1900, 30124, 40)),
                     boost::system::system_error);
        // 10.213.0.9 is no address of this namespace.
        try {
            static_cast<void>(SSDPMulticast::start(&listener, "10.213.0.9", SSDP::GROUP_ADDRESS, 1900, 30124, 40));
            ADD_FAILURE() << "bind to a foreign address succeeded";
        } catch (const boost::system::system_error& e) {
            // The message must begin with the step that failed, which tells a refused bind from
            // other socket errors.
            EXPECT_EQ(std::string(e.what()).rfind("bind", 0), 0u) << e.what();
        }
    }, 60);
}

// Two stops at once of a searching endpoint: both return soon, the listener
// is called no more and no thread is left.
TEST(DiscoveryTest, StoppedEndpointJoinsItsThreadAndCallsNoMore) {
    upnp_test::inVethNamespace([] {
        CountingListener listener;
        // The baseline is taken before the endpoint exists, so its thread is not counted in it.
        const size_t before = testing_support::threadCount();
        auto endpoint = SSDPMulticast::start(&listener, upnp_test::kLocalAddress, SSDP::GROUP_ADDRESS, 1900,
                                             30124, 1);
        // Waits for one search so that the stops meet an endpoint at work and not one still
        // starting.
        EXPECT_TRUE(service_double::eventually([&] { return listener.count() >= 1; }, std::chrono::seconds(5)));
        const auto started = std::chrono::steady_clock::now();
        // One stop runs here and one in a second thread, so they overlap. Neither may wait for the
        // other for good, which the limit of ten seconds checks.
        std::thread other([&] { endpoint->stop(); });
        endpoint->stop();
        other.join();
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
        // Read after both stops have returned, so a later call from the endpoint would show as a
        // higher count.
        const int searches = listener.count();
        EXPECT_TRUE(testing_support::threadsBackTo(before));
        // Its one-second search would have come again by now.
        EXPECT_FALSE(service_double::eventually([&] { return listener.count() > searches; },
                                                std::chrono::milliseconds(2500)));
        // Destroying an endpoint that has already been stopped has to work as well.
        endpoint.reset();
    }, 60);
}

// The discovery a manager starts for itself searches on the namespace's
// adapter; the manager's shutdown stops it and joins its endpoint, and a
// later initialize starts none.
TEST(DiscoveryTest, TheManagersShutdownEndsItsOwnDiscovery) {
    upnp_test::inVethNamespace([] {
        const size_t before = testing_support::threadCount();
        {
            // The inner block ends the manager's life before the last count, so its destructor,
            // which runs after a shutdown and a second initialize, is checked too.
            UPNPManager manager;
            manager.initialize();
            // Proves that discovery really started; without this the later counts could match
            // because nothing had ever run.
            EXPECT_GT(testing_support::threadCount(), before);
            manager.shutdown();
            EXPECT_TRUE(testing_support::threadsBackTo(before));
            // Shutdown is final for discovery: this second call must leave the thread count at the
            // baseline.
            manager.initialize();
            EXPECT_TRUE(testing_support::threadsBackTo(before));
        }
        EXPECT_TRUE(testing_support::threadsBackTo(before));
    }, 60);
}

TEST(DiscoveryTest, UDPListenerLogsWhatArrives) {
    upnp_test::inVethNamespace([] {
        TempDir dir;
        // Set up before the listener's thread, so that the line it writes at the start is
        // captured.
        upnp_test::captureLog(dir);
        // Receives inside its constructor for as long as the child lives.
        std::thread([] { UDPListener listener(30125); }).detach();
        // The log line is the sign that the listener has got under way, as its constructor does
        // not return. A datagram sent before the port is open would be dropped.
        ASSERT_TRUE(service_double::eventually(
            [&] { return upnp_test::loggedText(dir).find("SETTING UP UDP LISTENER PORT: 30125") != std::string::npos; },
            std::chrono::seconds(10)));
        boost::asio::io_context io;
        udp::socket sender(io);
        sender.open(udp::v4());
        // Sent from a socket with no port of its own to our end of the pair. The text is 5 + 1 + 3
        // = 9 bytes, the length the log must show.
        sender.send_to(boost::asio::buffer(std::string("hello udp")),
                       udp::endpoint(boost::asio::ip::make_address("10.213.0.1"), 30125));
        EXPECT_TRUE(service_double::eventually(
            [&] {
                // The log is read once for each try, so both searches look at the same text.
                const std::string log = upnp_test::loggedText(dir);
                return log.find("UDP RECEIVE (30125): 9 bytes, error=system:0") != std::string::npos &&
                       log.find("hello udp") != std::string::npos;
            },
            std::chrono::seconds(10)))
            << upnp_test::loggedText(dir);
    }, 60);
}

// SOAP: the request bytes the scripted server recorded, and what each reply
// gives back.
const char* const kScpd =
    "<?xml version=\"1.0\"?><scpd xmlns=\"urn:schemas-upnp-org:service-1-0\"><actionList>"
    "<action><name>Search</name><argumentList><argument><name>SearchCriteria</name><direction>in</direction>"
    "</argument></argumentList></action><Action><name>GetSearchCapabilities</name></Action></actionList>"
    "<serviceStateTable><stateVariable sendEvents=\"yes\"><name>SystemUpdateID</name><dataType>ui4</dataType>"
    "</stateVariable><variable><name>skipped</name></variable></serviceStateTable></scpd>";

// The expected values are an ordered list of pairs and not a map, because a reply may give the
// same name twice. An empty list stands for a reply that yields nothing.
struct ReplyCase {
    const char* name;
    std::string reply;
    std::vector<std::pair<std::string, std::string>> values;
};

// The prefix is both declared and used, so the reply is well formed whichever one is passed.
// Result holds escaped XML, which must come back unescaped as plain text.
std::string searchReply(const std::string& prefix) {
    return "<?xml version=\"1.0\"?><" + prefix + ":Envelope xmlns:" + prefix +
           "=\"http://schemas.xmlsoap.org/soap/envelope/\"><" + prefix +
           ":Body><u:SearchResponse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">"
           "<Result>&lt;DIDL-Lite/&gt;</Result><NumberReturned>0</NumberReturned><TotalMatches>0</TotalMatches>"
           "<TotalMatches>9</TotalMatches></u:SearchResponse></" + prefix + ":Body></" + prefix + ":Envelope>";
}

TEST(SoapTest, RequestBytesAndReplies) {
    upnp_test::inVethNamespace([] {
        TempDir dir;
        PeerNamespace peer;
        ASSERT_TRUE(peer.ready);
        // Starts one scripted server in the peer's namespace, with its own record file. The server
        // picks its port and prints it, so several can run side by side.
        const auto serverIn = [&](const std::vector<std::string>& pieces, const std::string& record) {
            std::vector<std::string> words = {"python3", std::string(PROJECT_SOURCE_DIR) +
                                                             "/common/tests/peer/http_script_server.py",
                                              "--host", upnp_test::kPeerAddress, "--record", record};
            for (const auto& p : pieces) {
                words.push_back("--piece");
                words.push_back(p);
            }
            return std::make_unique<Process>(peer.command(words));
        };
        // The port stays 0 when the first line does not have the expected form, and the assertions
        // on the result then end the test.
        const auto portOf = [](Process& p) {
            int port = 0;
            std::sscanf(p.firstLine().c_str(), "PORT %d", &port);
            return port;
        };
        // In the first case the response element's namespace declaration appears as an entry named
        // <xmlattr> with no value, and both TotalMatches are kept in order. The 500 case has a
        // good body that must be ignored because of its status. The capital S declares the same
        // namespace, yet nothing is read, so the prefix s is matched as text.
        const std::vector<ReplyCase> cases = {
            {"ok", upnp_test::okReply(searchReply("s")),
             {{"<xmlattr>", ""}, {"Result", "<DIDL-Lite/>"}, {"NumberReturned", "0"}, {"TotalMatches", "0"},
              {"TotalMatches", "9"}}},
            {"500", "HTTP/1.1 500 Internal Server Error\r\n\r\n" + searchReply("s"), {}},
            {"otherPrefix", upnp_test::okReply(searchReply("S")), {}},
            {"emptyBody", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", {}},
        };
        // A reply over the 16 MiB cap: a one-off server that streams it.
        const std::string big =
            "import socket,sys\n"
            "s=socket.socket();s.bind(('10.213.0.2',0));s.listen(1);print('PORT %d'%s.getsockname()[1],flush=True)\n"
            "c,_=s.accept();c.settimeout(10);d=b''\n"
            "while b'\\r\\n\\r\\n' not in d: d+=c.recv(65536)\n"
            "c.sendall(b'HTTP/1.1 200 OK\\r\\n\\r\\n<s:Envelope xmlns:s=\"x\"><s:Body>')\n"
            "c.sendall(b' '*(16*1024*1024))\n"
            "c.sendall(b'</s:Body></s:Envelope>');c.close()\n";
        // Every server starts at once: a python start-up takes seconds on a
        // busy machine, and the servers need nothing of each other.
        auto scpdServer = serverIn({upnp_test::okReply(kScpd)}, dir.file("scpd"));
        std::vector<std::unique_ptr<Process>> soapServers;
        // The index ties a case to its server and to its record file, whose name is built again in
        // the loop below.
        for (size_t i = 0; i < cases.size(); ++i)
            soapServers.push_back(serverIn({cases[i].reply}, dir.file("soap" + std::to_string(i))));
        Process bigServer(peer.command({"python3", "-c", big}));
        const int scpdPort = portOf(*scpdServer);
        ASSERT_GT(scpdPort, 0);

        for (size_t i = 0; i < cases.size(); ++i) {
            const ReplyCase& c = cases[i];
            const std::string record = dir.file("soap" + std::to_string(i));
            const int soapPort = portOf(*soapServers[i]);
            ASSERT_GT(soapPort, 0);
            const std::string control = "http://10.213.0.2:" + std::to_string(soapPort) + "/ctl/cd";
            DocumentWrapper entry(
                "<service><serviceType>urn:schemas-upnp-org:service:ContentDirectory:1</serviceType>"
                "<serviceId>urn:upnp-org:serviceId:ContentDirectory</serviceId><SCPDURL>/cd/scpd.xml</SCPDURL>"
                "<controlURL>" + control + "</controlURL></service>");
            DocumentWrapper::Tree node;
            ASSERT_TRUE(entry.getChild("service", node));
            // The description's URL ends in /root/desc.xml, but the SCPD path begins with a slash
            // and so replaces the whole path. The control URL is absolute and leads to a different
            // port.
            UPNPService service(URL("http://10.213.0.2:" + std::to_string(scpdPort) + "/root/desc.xml"), node);
            // Two actions are read because the capital Action counts too, whereas the element
            // called variable is not taken for a stateVariable.
            ASSERT_EQ(service.getActions().size(), 2u) << c.name;
            ASSERT_EQ(service.getStateVariables().size(), 1u);
            EXPECT_EQ(service.getStateVariables().front()->getSendEvents(), "yes");
            // The description spells it Search, so the lookup ignores case. A null result must end
            // the test here, as the invocation below is built on the pointer.
            UPNPAction* search = service.getAction("search");
            ASSERT_NE(search, nullptr);
            // The third argument names the reply element to read, prefix included. The invocation
            // is given the service's address, so the service is declared first and outlives it.
            UPNPActionInvocation invocation(&service, search, "u:SearchResponse");
            invocation.addArgument(UPNPArgumentValue("ContainerID", "0"));
            // Holds quotes, a letter of two UTF-8 bytes and the characters XML must escape. The
            // length sent therefore has to count the bytes of the finished body, not the letters
            // of the value.
            invocation.addArgument(UPNPArgumentValue("SearchCriteria", "dc:creator = \"M\xc3\xbcller & <Co>\""));
            const auto values = invocation.invoke();
            std::vector<std::pair<std::string, std::string>> got;
            for (const auto& v : values) got.emplace_back(v.getName(), v.getValue());
            EXPECT_EQ(got, c.values) << c.name;

            // Built again after the call: the envelope must be the same each time for the
            // comparison with the sent bytes to hold.
            const std::string body = invocation.envelope();
            // The whole request is compared, so header order matters. The request line carries the
            // full control URL, while Host leaves out the port. The request is the same in each
            // case, whatever the reply.
            EXPECT_EQ(upnp_test::recorded(record),
                      "POST " + control + " HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\nContent-Type: text/xml\r\n"
                          "SOAPACTION: \"urn:schemas-upnp-org:service:ContentDirectory:1#Search\"\r\n"
                          "Host: 10.213.0.2\r\nAccept: */*\r\nConnection: close\r\n\r\n" + body)
                << c.name;
        }
        // Here the request line has the path alone, unlike the SOAP call. The record is checked by
        // its beginning because each case fetches the description again.
        EXPECT_EQ(upnp_test::recorded(dir.file("scpd")).rfind("GET /cd/scpd.xml HTTP/1.1\r\nHost: 10.213.0.2\r\n", 0), 0u);

        // The reply over the cap.
        const int bigPort = portOf(bigServer);
        ASSERT_GT(bigPort, 0);
        DocumentWrapper entry("<service><serviceType>t</serviceType><SCPDURL>/none</SCPDURL><controlURL>http://10.213.0.2:" +
                              std::to_string(bigPort) + "/c</controlURL></service>");
        DocumentWrapper::Tree node;
        ASSERT_TRUE(entry.getChild("service", node));
        UPNPService service(URL("http://10.213.0.2:" + std::to_string(scpdPort) + "/d.xml"), node);
        // invoke returns a raw pointer that the caller owns, hence the unique_ptr.
        std::unique_ptr<DocumentWrapper> reply(service.invoke("t#A", "<x/>"));
        // The padding alone is 16 x 1024 x 1024 bytes, so the tags around it push the reply past
        // the cap. Read in full it would be well formed, so the failure comes from its size. It
        // shows as an invalid document, not as a null pointer or an exception.
        EXPECT_FALSE(reply->isValid());
    }, 120);
}

}  // namespace
}  // namespace tov_shared
