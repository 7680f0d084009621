// Reading SSDP messages into found, alive and lost events, without sockets.
#include <gtest/gtest.h>

#include <vector>

#include "UpnpTestSupport.h"
#include "upnp/SSDP.h"

namespace tov_shared {
namespace {

using boost::asio::ip::udp;

// Hands message texts to SSDP::onMessage with a fixed sender address and checks which listener
// callbacks follow. Recorder turns each callback into an Event, and the tests compare the events'
// kind, location and headers. Most messages sit in the kMessages table, which runs one
// parameterised test per row with a fresh SSDP and Recorder; the remaining tests cover the search
// text, the header map, adding and removing listeners, and the log.
struct Event {
    std::string kind;
    std::string location;
    SSDPListener::Headers headers;
};

// Takes no lock, and the tests read its lists as soon as onMessage returns, so they rely on the
// callbacks having run by then, on the same thread.
class Recorder : public SSDPListener {
public:
    void rootDeviceFound(URL location, udp::endpoint sender, const Headers& headers) override {
        events.push_back({"found", location.getText(), headers});
        // Only a found event has a sender, so senders runs parallel to the found events and not to
        // events as a whole.
        senders.push_back(sender);
    }
    void rootDeviceAlive(URL location, const Headers& headers) override {
        events.push_back({"alive", location.getText(), headers});
    }
    void rootDeviceLost(URL location, const Headers& headers) override {
        events.push_back({"lost", location.getText(), headers});
    }
    std::vector<Event> events;
    std::vector<udp::endpoint> senders;
};

// The same host as in kLoc: a location on another host than the sender's is refused, so changing
// one address means changing both.
const udp::endpoint kSender(boost::asio::ip::make_address("10.213.0.2"), 1900);

TEST(SSDPTest, SearchMessageIsExact) {
    EXPECT_EQ(SSDP::SEARCH_MESSAGE,
              "M-SEARCH * HTTP/1.1\r\nMX: 3\r\nST: upnp:rootdevice\r\nMAN: \"ssdp:discover\"\r\n"
              "User-Agent: UPnP/1.0 DLNADOC/1.50 Vessolin_UPnP/1.0.0.0\r\nHost: 239.255.255.250:1900\r\n\r\n");
    EXPECT_EQ(SSDP::SEARCH_MESSAGE.size(), 158u);
    SSDP ssdp;
    // The local address passed in leaves the text unchanged.
    EXPECT_EQ(ssdp.getSearchMessage("10.0.0.1"), SSDP::SEARCH_MESSAGE);
}

struct MessageCase {
    // Becomes part of the test's name, so it must be unique in the table and made of letters,
    // digits or underscores.
    const char* name;
    std::string message;
    const char* kind;      // "" for no event
    const char* location;  // of the event
};

// GoogleTest finds this by argument type, so it has to stay in the namespace of MessageCase;
// without it a failing case would be shown as raw bytes.
void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.name; }

class SSDPMessageTest : public ::testing::TestWithParam<MessageCase> {};

// Must be defined before kMessages: the table is built in order of definition and keeps pointers
// into this string.
const std::string kLoc = "http://10.213.0.2:8200/rootDesc.xml";

TEST_P(SSDPMessageTest, Reads) {
    const MessageCase& c = GetParam();
    SSDP ssdp;
    Recorder recorder;
    ssdp.addListener(&recorder);
    ssdp.onMessage(c.message, kSender);
    // An empty kind means the message must be dropped without a callback; returning here keeps
    // events[0] from being read on an empty list.
    if (!*c.kind) {
        EXPECT_TRUE(recorder.events.empty());
        return;
    }
    ASSERT_EQ(recorder.events.size(), 1u);
    EXPECT_EQ(recorder.events[0].kind, c.kind);
    EXPECT_EQ(recorder.events[0].location, c.location);
}

std::string notify(const std::string& nt, const std::string& nts) {
    // An empty nts leaves out the whole NTS line, not just its value, so the NoNTS row goes from
    // NT straight to USN.
    return "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nLOCATION: " + kLoc + "\r\nNT: " + nt +
           (nts.empty() ? "" : "\r\nNTS: " + nts) + "\r\nUSN: uuid:1::upnp:rootdevice\r\n\r\n";
}

// An answer needs status 200 and a readable location on the sender's host. A notification needs
// the root device type and an NTS; it may lack a location, which is then reported as empty, but
// one on a foreign host drops it, even for a byebye. Header names match in any case, bare line
// feeds and surrounding blanks are accepted, and a repeated header overwrites: LaterLocationWins
// ends on port 2.
const MessageCase kMessages[] = {
    {"Answer", "HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\nLOCATION: " + kLoc + "\r\n\r\n", "found", kLoc.c_str()},
    {"LowerCaseNoBlank", "HTTP/1.1 200 OK\r\nlocation:" + kLoc + "\r\n\r\n", "found", kLoc.c_str()},
    {"BareLineFeedsAndIndent", "HTTP/1.1 200 OK\n   Location: " + kLoc + "  \n\n", "found", kLoc.c_str()},
    {"LaterLocationWins",
     "HTTP/1.1 200 OK\r\nLOCATION: http://10.213.0.2:1/a\r\nLocation: http://10.213.0.2:2/b\r\n\r\n", "found",
     "http://10.213.0.2:2/b"},
    {"Search", "M-SEARCH * HTTP/1.1\r\nLOCATION: " + kLoc + "\r\n\r\n", "", ""},
    {"NotFound", "HTTP/1.1 404 Not Found\r\nLOCATION: " + kLoc + "\r\n\r\n", "", ""},
    {"Empty", "\r\n \r\n", "", ""},
    {"Alive", notify("upnp:rootdevice", "ssdp:alive"), "alive", kLoc.c_str()},
    {"Byebye", notify("upnp:rootdevice", "ssdp:byebye"), "lost", kLoc.c_str()},
    {"ByebyeWithoutLocation", "NOTIFY * HTTP/1.1\r\nNT: upnp:rootdevice\r\nNTS: ssdp:byebye\r\n\r\n", "lost", ""},
    {"AliveWithoutLocation", "NOTIFY * HTTP/1.1\r\nNT: upnp:rootdevice\r\nNTS: ssdp:alive\r\n\r\n", "alive", ""},
    {"NotRootDevice", notify("urn:schemas-upnp-org:device:MediaServer:1", "ssdp:alive"), "", ""},
    {"NoNTS", notify("upnp:rootdevice", ""), "", ""},
    {"BadPort", "HTTP/1.1 200 OK\r\nLOCATION: http://10.213.0.2:80x/d.xml\r\n\r\n", "", ""},
    {"OtherHost", "HTTP/1.1 200 OK\r\nLOCATION: http://10.213.0.9:8200/d.xml\r\n\r\n", "", ""},
    {"Loopback", "HTTP/1.1 200 OK\r\nLOCATION: http://127.0.0.1:8200/d.xml\r\n\r\n", "", ""},
    {"NoLocation", "HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\n\r\n", "", ""},
    {"NotifyOtherHost", "NOTIFY * HTTP/1.1\r\nLOCATION: http://169.254.1.1/d.xml\r\nNT: upnp:rootdevice\r\n"
                        "NTS: ssdp:byebye\r\n\r\n", "", ""},
};

INSTANTIATE_TEST_SUITE_P(Cases, SSDPMessageTest, ::testing::ValuesIn(kMessages),
                         [](const ::testing::TestParamInfo<MessageCase>& info) { return std::string(info.param.name); });

TEST(SSDPTest, AnswerCarriesSenderAndEveryHeader) {
    SSDP ssdp;
    Recorder recorder;
    ssdp.addListener(&recorder);
    ssdp.addListener(&recorder);
    ssdp.onMessage("HTTP/1.1 200 OK\r\nCache-Control: max-age=1800\r\nST: upnp:rootdevice\r\nUSN: uuid:x\r\n"
                   "Server: Linux UPnP/1.0\r\nLocation: " + kLoc + "\r\nbad line\r\n\r\n",
                   kSender);
    ASSERT_EQ(recorder.events.size(), 1u);  // registered once
    EXPECT_EQ(recorder.senders[0], kSender);
    // Names are stored in upper case and values as sent. Each line splits at its first colon, or
    // the location would lose its port; "bad line" has no colon and is left out, as is the status
    // line.
    const SSDPListener::Headers expected = {{"CACHE-CONTROL", "max-age=1800"}, {"LOCATION", kLoc},
                                            {"SERVER", "Linux UPnP/1.0"}, {"ST", "upnp:rootdevice"},
                                            {"USN", "uuid:x"}};
    EXPECT_EQ(recorder.events[0].headers, expected);
    ssdp.removeListener(&recorder);
    // This message would raise an alive event for a registered listener, so an unchanged count
    // shows the removal worked.
    ssdp.onMessage(notify("upnp:rootdevice", "ssdp:alive"), kSender);
    EXPECT_EQ(recorder.events.size(), 1u);
}

TEST(SSDPTest, OnlyUnknownStartLinesAreLogged) {
    // Needs its own process: captureLog redirects the logger for the whole process, and later
    // tests would write to a folder that is gone.
    testing_support::runForked([] {
        upnp_test::TempDir dir;
        upnp_test::captureLog(dir);
        SSDP ssdp;
        ssdp.onMessage("HTTP/1.1 404 Not Found\r\nLOCATION: " + kLoc + "\r\n\r\n", kSender);
        ssdp.onMessage("M-SEARCH * HTTP/1.1\r\n\r\n", kSender);
        // Yields no event for want of an NTS, yet its start line is known, so it must not be
        // logged as unknown.
        ssdp.onMessage(notify("upnp:rootdevice", ""), kSender);
        // loggedText flushes the logger before it reads; otherwise the two checks for absent text
        // could pass on lines not yet written.
        const std::string log = upnp_test::loggedText(dir);
        EXPECT_NE(log.find("SSDP - unknown header: HTTP/1.1 404 Not Found"), std::string::npos) << log;
        EXPECT_EQ(log.find("M-SEARCH"), std::string::npos) << log;
        EXPECT_EQ(log.find("NOTIFY"), std::string::npos) << log;
    });
}

}  // namespace
}  // namespace tov_shared
