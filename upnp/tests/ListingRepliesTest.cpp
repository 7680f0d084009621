// What Browse and Search make of each kind of reply, against the scripted
// HTTP server in the peer namespace: the total, the objects and the lines
// logged.
#include <gtest/gtest.h>

#include "UpnpTestSupport.h"
#include "common/tests/suite/TestPaths.h"
#include "upnp/UPNPActionBrowse.h"
#include "upnp/UPNPActionQuery.h"
#include "upnp/UPNPActionSearch.h"

namespace tov_shared {
namespace {

using upnp_test::PeerNamespace;
using upnp_test::Process;
using upnp_test::TempDir;

// Invokes Browse and Search on services whose description and SOAP replies come from scripted
// servers, and compares the total, the objects and the log with what each reply should give. One
// server holds the service description, each Browse case has a server of its own, and a last one
// answers Search and records the request. The helpers build the escaped reply text, start the
// servers, read their ports and turn a port into a service. The description server's port must be
// known before any service is built, as it is part of the base URL.
const char* const kScpd =
    "<?xml version=\"1.0\"?><scpd><actionList><action><name>Browse</name></action><action><name>Search</name>"
    "</action></actionList></scpd>";

// Works character by character, so the & of an entity it has just written is not escaped again:
// <a> becomes &lt;a&gt;. A Result element carries its listing as text, and unescaped markup would
// turn into child elements of the envelope instead.
std::string escapedXml(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else if (c == '&') out += "&amp;";
        else if (c == '"') out += "&quot;";
        else out += c;
    }
    return out;
}

// The action names the response element, so "Browse" gives u:BrowseResponse. The values go in as
// raw XML, and a listing inside them must already be escaped.
std::string reply(const std::string& action, const std::string& values) {
    return upnp_test::okReply(
        "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><u:" +
        action + "Response xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">" + values + "</u:" + action +
        "Response></s:Body></s:Envelope>");
}

// The container comes before the item, and the checks on the first and last object depend on that
// order.
const std::string kTwo = escapedXml(
    "<DIDL-Lite xmlns:dc=\"d\"><container id=\"1\" parentID=\"0\"><dc:title>A</dc:title></container>"
    "<item id=\"2\" parentID=\"0\"><dc:title>B</dc:title></item></DIDL-Lite>");

// One Browse reply and its outcome; values is the markup placed between the response tags.
struct ReplyCase {
    const char* name;
    std::string values;
    int64_t total;       // after the call, from 99
    // A count of 2 also turns on the check that the container comes first and the item last.
    std::size_t objects;
    const char* logged;  // a line the call writes, or ""
};

TEST(ListingRepliesTest, TotalsObjectsAndWarnings) {
    upnp_test::inVethNamespace([] {
        TempDir dir;
        upnp_test::captureLog(dir);
        PeerNamespace peer;
        ASSERT_TRUE(peer.ready);
        // Every server starts at once: a python start-up takes seconds on a
        // busy machine, and the servers need nothing of each other.
        const auto start = [&](const std::string& piece, const std::string& record) {
            return std::make_unique<Process>(peer.command(
                {"python3", std::string(PROJECT_SOURCE_DIR) + "/common/tests/peer/http_script_server.py", "--host",
                 upnp_test::kPeerAddress, "--record", record, "--piece", piece}));
        };
        // If the first line is not of the form PORT n, sscanf leaves the port at 0 and the
        // expectation reports it, but the test goes on.
        const auto portOf = [](Process& process) {
            int port = 0;
            std::sscanf(process.firstLine().c_str(), "PORT %d", &port);
            EXPECT_GT(port, 0);
            return port;
        };
        // A ContentDirectory service whose SOAP server is on the port.
        int scpdPort = 0;
        // Takes scpdPort by reference, so a service gets the value set at the time of the call,
        // not the 0 it starts with. The address written out here must equal kPeerAddress, where
        // the servers are told to listen.
        const auto serviceAt = [&](int port) {
            DocumentWrapper entry("<service><serviceType>urn:schemas-upnp-org:service:ContentDirectory:1</serviceType>"
                                  "<SCPDURL>/scpd.xml</SCPDURL><controlURL>http://10.213.0.2:" +
                                  std::to_string(port) + "/ctl</controlURL></service>");
            DocumentWrapper::Tree node;
            entry.getChild("service", node);
            return std::make_unique<UPNPService>(URL("http://10.213.0.2:" + std::to_string(scpdPort) + "/d.xml"),
                                                 node);
        };
        // A sign is accepted and a negative count is passed on unclamped. Trailing letters or a
        // leading blank spoil the whole number, so 12a does not count as 12 and the total stays
        // 99. The prefixed root gives no objects because x:DIDL-Lite is a different element name
        // from DIDL-Lite.
        const std::vector<ReplyCase> cases = {
            {"plusTwelve", "<Result>" + kTwo + "</Result><TotalMatches>+12</TotalMatches>", 12, 2,
             "Action 'Browse', parent node=0, matches available=12"},
            {"minusThree", "<Result>" + kTwo + "</Result><TotalMatches>-3</TotalMatches>", -3, 2, ""},
            {"noTotal", "<Result>" + kTwo + "</Result>", 99, 2, ""},
            // A count that is no number leaves the total, not the objects.
            {"letters", "<Result>" + kTwo + "</Result><TotalMatches>12a</TotalMatches>", 99, 2,
             "total matches not a number: 12a"},
            {"blank", "<Result>" + kTwo + "</Result><TotalMatches> 12</TotalMatches>", 99, 2, ""},
            {"emptyResult", "<Result></Result><TotalMatches>4</TotalMatches>", 4, 0,
             "No result found for 'Browse' action invocation"},
            {"notXml", "<Result>not xml</Result><TotalMatches>1</TotalMatches>", 1, 0,
             "Unable to parse 'Browse' action xml results: not xml"},
            {"prefixedRoot", "<Result>" + escapedXml("<x:DIDL-Lite xmlns:x=\"y\"><item id=\"1\"/></x:DIDL-Lite>") +
                                 "</Result>", 99, 0, ""},
        };
        const auto scpd = start(upnp_test::okReply(kScpd), dir.file("scpd"));
        std::vector<std::unique_ptr<Process>> browsers;
        for (std::size_t i = 0; i < cases.size(); ++i)
            browsers.push_back(start(reply("Browse", cases[i].values), dir.file("soap" + std::to_string(i))));
        const auto searcher = start(reply("Search", "<Result>" + kTwo + "</Result><TotalMatches>2</TotalMatches>"),
                                    dir.file("search"));
        // Must come before the first serviceAt call, since the relative /scpd.xml is resolved
        // against a URL with this port.
        scpdPort = portOf(*scpd);
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const ReplyCase& c = cases[i];
            const auto service = serviceAt(portOf(*browsers[i]));
            // No reply contains 99, so finding it after the call proves that the total was left
            // alone.
            int64_t total = 99;
            const auto objects = UPNPActionBrowse(service.get(), "0", 0, 10).invoke(total);
            EXPECT_EQ(total, c.total) << c.name;
            EXPECT_EQ(objects.size(), c.objects) << c.name;
            if (c.objects == 2) {
                EXPECT_TRUE(objects.front().isContainer()) << c.name;
                EXPECT_FALSE(objects.back().isContainer()) << c.name;
            }
            // All cases write to the same log, so an expected line has to be one that no earlier
            // case produces.
            if (*c.logged) {
                EXPECT_NE(upnp_test::loggedText(dir).find(c.logged), std::string::npos) << c.name;
            }
        }

        // Search: its arguments in order, its line with the criteria as given.
        const auto service = serviceAt(portOf(*searcher));
        int64_t total = 0;
        EXPECT_EQ(UPNPActionSearch(service.get(), "64", 5, 100, "dc:title contains \"a&b\"").invoke(total).size(), 2u);
        // Matching one unbroken string checks the order of the arguments as well as their values.
        // In the request the & is escaped while the quotes stay as they are, which is allowed in
        // element text.
        EXPECT_NE(upnp_test::recorded(dir.file("search"))
                      .find("<ContainerID>64</ContainerID><SearchCriteria>dc:title contains \"a&amp;b\""
                            "</SearchCriteria><Filter>*</Filter><StartingIndex>5</StartingIndex>"
                            "<RequestedCount>100</RequestedCount><SortCriteria></SortCriteria>"),
                  std::string::npos);
        // The log keeps the plain a&b: escaping belongs to the request and must not leak into the
        // message.
        EXPECT_NE(upnp_test::loggedText(dir).find(
                      "Invoking action 'Search', parent node=64, start=5, count=100, search=dc:title contains \"a&b\""),
                  std::string::npos);
        // An action the service does not declare: no request, nothing back.
        EXPECT_TRUE(UPNPActionQuery(service.get(), "GetSearchCapabilities", "u:GetSearchCapabilitiesResponse")
                        .invoke()
                        .empty());
    }, 120);
}

}  // namespace
}  // namespace tov_shared
