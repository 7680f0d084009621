// Actions, arguments, allowed values and state variables read from
// description nodes; the service's URL resolution and action lookup; the
// SOAP envelope and the reply lookup. No network: the services here name a
// description off the device's host, which is refused before any request.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include "upnp/DocumentWrapper.h"
#include "upnp/UPNPAction.h"
#include "upnp/UPNPActionInvocation.h"
#include "upnp/UPNPDevice.h"
#include "upnp/UPNPService.h"
#include "upnp/UPNPTarget.h"
#include "upnp/UPNPVariable.h"

namespace tov_shared {
namespace {

// Builds description records from small XML fragments and checks what they hold, print and refuse.
// nodeOf cuts one subtree out of a fragment; the action, variable, service and device objects are
// made from such subtrees, and printed turns a record into its stream text so that one comparison
// covers several fields. offHostService supplies the service behind the URL, invoke and envelope
// cases. Expected texts are compared character for character, so a change of wording in a stream
// operator or of layout in the envelope fails here. A path that nodeOf can't find is recorded as a
// failure, but the test goes on with an empty tree.
DocumentWrapper::Tree nodeOf(const std::string& xml, const std::string& path) {
    DocumentWrapper doc(xml);
    DocumentWrapper::Tree node;
    EXPECT_TRUE(doc.getChild(path, node)) << xml;
    return node;
}

// Goes through the type's own stream operator, so T must have one; the tests use it for actions,
// arguments, variables, allowed values and services.
template <typename T>
std::string printed(const T& value) {
    std::ostringstream os;
    os << value;
    return os.str();
}

TEST(UPNPActionTest, ArgumentsWalkIgnoresCaseOfArgumentOnly) {
    // Three children, two arguments: "argument" and "Argument" both count, while "arguments" does
    // not, so the whole element name is compared and only its case is ignored.
    const auto node = nodeOf(
        "<action><name>Browse</name><argumentList>"
        "<argument><name>ObjectID</name><direction>in</direction>"
        "<relatedStateVariable>A_ARG_TYPE_ObjectID</relatedStateVariable></argument>"
        "<Argument><name>Result</name><direction>out</direction><retval/></Argument>"
        "<arguments><name>skipped</name></arguments>"
        "</argumentList></action>",
        "action");
    UPNPAction action(node);
    EXPECT_EQ(action.getName(), "Browse");
    EXPECT_EQ(printed(action), "action: name=Browse");
    const auto arguments = action.getArguments();
    // ASSERT rather than EXPECT: front() and back() below are undefined on an empty list, so the
    // test has to stop here.
    ASSERT_EQ(arguments.size(), 2u);
    EXPECT_EQ(printed(*arguments.front()),
              "argument: name=ObjectID, direction=in, state variable=A_ARG_TYPE_ObjectID");
    // Result has no relatedStateVariable, which leaves the text after the last equals sign empty;
    // the retval element does not show in it.
    EXPECT_EQ(printed(*arguments.back()), "argument: name=Result, direction=out, state variable=");
}

TEST(UPNPActionTest, MissingPiecesGiveEmptyTexts) {
    UPNPAction noList(nodeOf("<action><name>GetSearchCapabilities</name></action>", "action"));
    EXPECT_EQ(noList.getName(), "GetSearchCapabilities");
    EXPECT_TRUE(noList.getArguments().empty());
    // The lenient matching covers the list's elements only: a child spelled "Name" is not taken
    // for "name", and the getter answers with an empty text instead of failing.
    UPNPAction wrongCase(nodeOf("<action><Name>Browse</Name></action>", "action"));
    EXPECT_EQ(wrongCase.getName(), "");
}

TEST(UPNPVariableTest, ReadsAttributeAndAllowedValues) {
    // sendEvents is an attribute of the element while name and type are child elements. Of the
    // three list entries, "AllowedValue" is kept in spite of its case and "other" is dropped.
    UPNPVariable variable(nodeOf(
        "<stateVariable sendEvents=\"no\"><name>A_ARG_TYPE_BrowseFlag</name><dataType>string</dataType>"
        "<allowedValueList><allowedValue>BrowseMetadata</allowedValue><AllowedValue>BrowseDirectChildren"
        "</AllowedValue><other>x</other></allowedValueList></stateVariable>",
        "stateVariable"));
    EXPECT_EQ(printed(variable), "state variable: name=A_ARG_TYPE_BrowseFlag, type=string, send events=no");
    const auto values = variable.getAllowedValues();
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(printed(*values.front()), "allowed value: value=BrowseMetadata");
    EXPECT_EQ(values.back()->getValue(), "BrowseDirectChildren");
    UPNPVariable plain(nodeOf("<stateVariable><name>X</name></stateVariable>", "stateVariable"));
    // An absent attribute reads as empty; no default value is put in its place, so a caller can
    // tell it from an explicit "no".
    EXPECT_EQ(plain.getSendEvents(), "");
    EXPECT_TRUE(plain.getAllowedValues().empty());
}

// A service whose description is off the device's host: never fetched.
std::unique_ptr<UPNPService> offHostService(const std::string& base, const std::string& control) {
    // control is pasted into the XML unescaped, so callers must pass text without markup
    // characters. base is the URL of the device description; its host is what the SCPDURL is
    // measured against.
    return std::make_unique<UPNPService>(
        URL(base), nodeOf("<service><serviceType>urn:schemas-upnp-org:service:ContentDirectory:1</serviceType>"
                          "<serviceId>urn:upnp-org:serviceId:ContentDirectory</serviceId>"
                          "<SCPDURL>http://10.99.99.99/scpd.xml</SCPDURL><controlURL>" +
                              control + "</controlURL><eventSubURL>/ev</eventSubURL></service>",
                          "service"));
}

TEST(UPNPServiceTest, MakeURLDropsTheBasePath) {
    const auto service = offHostService("http://192.168.1.20:8200/rootDesc.xml", "ctl/cd");
    // The record keeps "ctl/cd" just as the description wrote it; resolving against the base
    // happens only when makeURL is called.
    EXPECT_EQ(printed(*service),
              "service: type=urn:schemas-upnp-org:service:ContentDirectory:1, id=urn:upnp-org:serviceId:"
              "ContentDirectory, event url=/ev, SCP url=http://10.99.99.99/scpd.xml, control url=ctl/cd");
    EXPECT_TRUE(service->getActions().empty());
    struct Case {
        const char* text;
        const char* expected;
    } cases[] = {
        {"ctl/cd", "http://192.168.1.20:8200/ctl/cd"},
        {"/ctl/cd", "http://192.168.1.20:8200/ctl/cd"},
        {"", "http://192.168.1.20:8200/"},
        {"HTTPS://192.168.1.20:9/x", "HTTPS://192.168.1.20:9/x"},
        {"http://10.0.0.5/y", "http://10.0.0.5/y"},
    };
    // Relative texts hang off the scheme, host and port of the base, with or without a leading
    // slash, and /rootDesc.xml never shows. Absolute texts come back untouched, down to the
    // upper-case HTTPS. The last row names another host and is still returned, so makeURL resolves
    // but does not judge; refusing a host is left to the callers.
    for (const auto& c : cases) EXPECT_EQ(service->makeURL(c.text).getText(), c.expected) << c.text;
    EXPECT_EQ(service->makeURL("").getPath(), "/");
    const auto noPort = offHostService("http://192.168.1.20/d.xml", "");
    EXPECT_EQ(noPort->makeURL("c").getText(), "http://192.168.1.20:80/c");
}

TEST(UPNPServiceTest, ControlURLOffTheDeviceHostIsNotInvoked) {
    for (const char* control : {"http://10.0.0.9:8200/ctl", "http://127.0.0.1:8200/ctl"}) {
        const auto service = offHostService("http://10.0.0.8:8200/d.xml", control);
        // The caller owns the returned document. A refusal comes back as an invalid document, not
        // as a null pointer, so it can be asked directly.
        std::unique_ptr<DocumentWrapper> reply(service->invoke("a#b", "<x/>"));
        EXPECT_FALSE(reply->isValid()) << control;
    }
}

// A device description names URLs whose port does not read: the service is
// kept without actions and never invoked, and the device keeps its later
// services.
TEST(UPNPServiceTest, URLsThatDoNotReadAreNotUsed) {
    // Both URLs of the first service fail on the port: "44x" has a letter after the digits and
    // 99999999999 is far above the largest port, 65535. The second service reads well but points
    // to another host, so it has no actions either, yet must still be listed.
    const DocumentWrapper::Tree device = nodeOf(
        "<device><friendlyName>D</friendlyName><serviceList>"
        "<service><serviceType>t</serviceType><SCPDURL>http://192.168.1.20:44x/s.xml</SCPDURL>"
        "<controlURL>http://192.168.1.20:99999999999/c</controlURL></service>"
        "<service><serviceType>u</serviceType><SCPDURL>http://10.99.99.99/scpd.xml</SCPDURL></service>"
        "</serviceList></device>",
        "device");
    const UPNPDevice made(URL("http://192.168.1.20:8200/d.xml"), device);
    ASSERT_EQ(made.getServices().size(), 2u);
    // A borrowed pointer: the test never deletes it, and the device has to stay alive while it is
    // used.
    UPNPService* first = made.getServices().front();
    EXPECT_TRUE(first->getActions().empty());
    std::unique_ptr<DocumentWrapper> reply(first->invoke("t#A", "<x/>"));
    EXPECT_FALSE(reply->isValid());
    // An unreadable absolute text gives an invalid URL object rather than an exception.
    EXPECT_FALSE(first->makeURL("http://192.168.1.20:44x/").isValid());
    EXPECT_EQ(made.getServices().back()->getServiceType(), "u");
}

TEST(UPNPTargetTest, RefusesOtherHostsLoopbackAndLinkLocal) {
    struct Case {
        const char* location;
        const char* sender;
        bool allowed;
    } cases[] = {
        {"http://192.168.1.20:8200/d.xml", "192.168.1.20", true},
        {"http://192.168.1.21:8200/d.xml", "192.168.1.20", false},
        {"http://127.0.0.1:8200/d.xml", "127.0.0.1", false},
        {"http://169.254.3.4:80/d.xml", "169.254.3.4", false},
        {"http://0.0.0.0:80/d.xml", "0.0.0.0", false},
        {"http://0177.0.0.1/d.xml", "0177.0.0.1", false},
        {"http://2130706433/d.xml", "2130706433", false},
        {"http://localhost/d.xml", "localhost", false},
        {"/d.xml", "192.168.1.20", false},
    };
    // Matching the sender is necessary but not enough. From the third row to the eighth the host
    // text equals the sender and is refused all the same: loopback, link-local, the unspecified
    // address, a name, and two other spellings of 127.0.0.1. 0177 is octal for 127, and 2130706433
    // is 127 * 16777216 + 1. The last row has no host to compare.
    for (const auto& c : cases)
        EXPECT_EQ(UPNPTarget::isOnSender(URL(c.location), c.sender), c.allowed) << c.location;
}

class InvocationTest : public ::testing::Test {
protected:
    // Made anew for each test. The invocations take its raw pointer, and as a fixture member it
    // outlives the ones declared in a test body.
    std::unique_ptr<UPNPService> service = offHostService("http://10.0.0.8:8200/d.xml", "/ctl");
};

TEST_F(InvocationTest, EnvelopeIsExactAndEscaped) {
    UPNPAction browse(nodeOf("<action><name>Browse</name></action>", "action"));
    UPNPActionInvocation invocation(service.get(), &browse, "u:BrowseResponse");
    const std::pair<const char*, const char*> arguments[] = {
        {"ObjectID", "0"}, {"BrowseFlag", "BrowseDirectChildren"}, {"Filter", "*"},
        {"StartingIndex", "0"}, {"RequestedCount", "10"}, {"SortCriteria", ""}};
    // The envelope lists arguments in the order they are added, and UPnP expects the order of the
    // action's declaration. The empty SortCriteria must still produce its pair of tags.
    for (const auto& a : arguments) invocation.addArgument(UPNPArgumentValue(a.first, a.second));
    EXPECT_EQ(invocation.envelope(),
              "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
              "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
              "<u:Browse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">"
              "<ObjectID>0</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*</Filter>"
              "<StartingIndex>0</StartingIndex><RequestedCount>10</RequestedCount><SortCriteria></SortCriteria>"
              "</u:Browse></s:Body></s:Envelope>");

    UPNPAction caps(nodeOf("<action><name>GetSearchCapabilities</name></action>", "action"));
    UPNPActionInvocation none(service.get(), &caps, "u:GetSearchCapabilitiesResponse");
    // Without arguments the action element remains, with its opening and closing tags side by
    // side.
    EXPECT_NE(none.envelope().find("<u:GetSearchCapabilities xmlns:u=\"urn:schemas-upnp-org:service:"
                                   "ContentDirectory:1\"></u:GetSearchCapabilities></s:Body>"),
              std::string::npos);

    UPNPActionInvocation search(service.get(), &caps, "r");
    search.addArgument(UPNPArgumentValue("SearchCriteria", "dc:title contains \"a&b<c>\""));
    const std::string body = search.envelope();
    // The ampersand and both angle brackets are escaped; the quotes stay, since they are legal in
    // element text.
    EXPECT_NE(body.find("<SearchCriteria>dc:title contains \"a&amp;b&lt;c&gt;\"</SearchCriteria>"),
              std::string::npos);
    // Read back exactly by an XML parser.
    DocumentWrapper parsed(body);
    // Dots separate the path's steps and the prefixes belong to the names. Escaping twice would
    // show here, as the text would read back with "&amp;" in it.
    EXPECT_EQ(parsed.getString("s:Envelope.s:Body.u:GetSearchCapabilities.SearchCriteria"),
              "dc:title contains \"a&b<c>\"");
}

TEST(FindValueTest, IgnoresCaseAndTakesTheFirst) {
    const std::list<UPNPArgumentValue> values = {
        {"<xmlattr>", ""}, {"TotalMatches", "4"}, {"Result", "a"}, {"Result", "b"}};
    // The lookup must pass over the leading "<xmlattr>" entry, and of the two Result entries the
    // one nearer the front counts.
    EXPECT_EQ(UPNPActionInvocation::findValue("totalmatches", values).getValue(), "4");
    EXPECT_EQ(UPNPActionInvocation::findValue("RESULT", values).getValue(), "a");
    const auto missing = UPNPActionInvocation::findValue("UpdateID", values);
    // The empty name is what marks a miss: an argument that is present may well have an empty
    // value.
    EXPECT_EQ(missing.getName(), "");
    EXPECT_EQ(missing.getValue(), "");
    EXPECT_EQ(printed(values.back()), "argument: name=Result, value=b");
}

}  // namespace
}  // namespace tov_shared
