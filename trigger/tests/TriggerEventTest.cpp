/*
 * Checks how one line of JSON from the notification channel becomes a typed event, and how its
 * command name becomes a numbered command. The parse is lenient about members, which fall back to
 * empty or zero when absent or of the wrong type, but strict about the command, whose name must
 * match exactly or the read throws. The same events are then streamed to pin the log text, where
 * the password and activation code are masked. The last case covers the configuration's defaults
 * and its connect reason. The cases share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "common/Exceptions.h"
#include "trigger/TriggerConfig.h"
#include "trigger/TriggerEvent.h"

using namespace tov_shared;

TEST(TriggerCommandTest, NamesAndCodesInTableOrder) {
    // The order is part of the check: the name at index i must have code i + 1, so WAKE is 1 and
    // LOG_GET is 16. A name inserted in the middle shifts every later code, and the loop bound has
    // to grow with the array.
    const char* names[] = {"WAKE",         "NOOP",           "KILL",       "RESET",
                           "DELETE",       "UPDATE",         "INIT",       "PUBLIC_KEY",
                           "CREATE_SHARE", "RESET_PASSWORD", "LDAP_ADD",   "LDAP_UPDATE",
                           "LDAP_REMOVE",  "LDAP_GET",       "LDAP_SYNC_GET", "LOG_GET"};
    for (int i = 0; i < 16; ++i) {
        const TriggerCommand c = TriggerCommand::fromName(names[i]);
        EXPECT_EQ(names[i], c.getName());
        EXPECT_EQ(i + 1, c.getCode());
        std::ostringstream os;
        os << c;
        EXPECT_EQ(names[i], os.str());
    }
    EXPECT_EQ(TriggerCommand::sLOG_GET, TriggerCommand::fromName("LOG_GET"));
    // Code 0 lies outside the table and marks a command that was never set.
    EXPECT_EQ(0, TriggerCommand().getCode());
}

TEST(TriggerCommandTest, UnknownNamesAreRefusedWithTheName) {
    // Matching is exact: lower case, an empty name and a trailing space are each refused.
    for (const std::string name : {"wake", "", "WAKE ", "FOO"}) {
        try {
            TriggerCommand::fromName(name);
            // Reached only when nothing was thrown. The failure is not fatal, so the remaining
            // names are still tried.
            ADD_FAILURE() << name;
        } catch (const invalid_argument_exception& e) {
            EXPECT_EQ("No TriggerCommand matches: " + name, e.what());
        }
    }
}

TEST(TriggerEventTest, DefaultEvent) {
    const TriggerEvent e;
    EXPECT_EQ(0, e.getCommand().getCode());
    EXPECT_EQ(-1, e.getLdapPort());
    EXPECT_FALSE(e.getSsl());
    EXPECT_TRUE(e.getControlHost().empty());
}

TEST(TriggerEventTest, ReadsEveryField) {
    // Neighbouring fields of one type get different values, such as ports 4431 and 4432, so that a
    // mix-up between two getters shows. The closing carriage return stands for a line ending that
    // the parse has to tolerate.
    const TriggerEvent e = TriggerEvent::fromJSON(
        R"({"command":"LDAP_ADD","controlHost":"c.example","controlPort":4431,"dataHost":"d.example",)"
        R"("dataPort":4432,"controlTimeOut":1000,"dataTimeOut":2000,"redirectURL":"https://r/x",)"
        R"("RID":"r1","DID":"d1","CID":"c1","responseURL":"https://resp","user":"u","password":"p",)"
        R"("domain":"dom","mspId":"m","security":3,"code":"k","DSID":"s1","ldapHost":"l",)"
        R"("principal":"pr","ldapSecurity":"ls","ldapEncoding":"le","ldapPort":389,"ssl":true,)"
        R"("ldapSyncContacts":true})"
        "\r");
    EXPECT_EQ(TriggerCommand::sLDAP_ADD, e.getCommand());
    EXPECT_EQ("c.example", e.getControlHost());
    EXPECT_EQ(4431, e.getControlPort());
    EXPECT_EQ("d.example", e.getDataHost());
    EXPECT_EQ(4432, e.getDataPort());
    EXPECT_EQ(1000, e.getControlTimeOut());
    EXPECT_EQ(2000, e.getDataTimeOut());
    EXPECT_EQ("https://r/x", e.getRedirectURL());
    EXPECT_EQ("r1", e.getRID());
    EXPECT_EQ("d1", e.getDID());
    EXPECT_EQ("c1", e.getCID());
    EXPECT_EQ("https://resp", e.getResponseURL());
    EXPECT_EQ("u", e.getUser());
    EXPECT_EQ("p", e.getPassword());
    EXPECT_EQ("dom", e.getDomain());
    EXPECT_EQ("m", e.getMspId());
    EXPECT_EQ(3, e.getSecurity());
    EXPECT_EQ("k", e.getCode());
    EXPECT_EQ("s1", e.getDSID());
    EXPECT_EQ("l", e.getLdapHost());
    EXPECT_EQ("pr", e.getPrincipal());
    EXPECT_EQ("ls", e.getLdapSecurity());
    EXPECT_EQ("le", e.getLdapEncoding());
    EXPECT_EQ(389, e.getLdapPort());
    EXPECT_TRUE(e.getSsl());
    EXPECT_TRUE(e.getLdapSyncContacts());
}

struct HostCase {
    const char* line;
    const char* controlHost;
    const char* dataHost;
};

TEST(TriggerEventTest, HostFillsEmptyHosts) {
    // Each host falls back on its own: in the second case the data host stays "d" while the
    // control host takes "h". The last case puts "host" at the end of the line, where it still
    // must not override hosts already given.
    const HostCase cases[] = {
        {R"({"command":"WAKE","host":"h"})", "h", "h"},
        {R"({"command":"WAKE","host":"h","dataHost":"d"})", "h", "d"},
        {R"({"command":"WAKE","host":"h","controlHost":"c"})", "c", "h"},
        {R"({"command":"WAKE","controlHost":"c","dataHost":"d","host":"h"})", "c", "d"},
    };
    for (const HostCase& c : cases) {
        const TriggerEvent e = TriggerEvent::fromJSON(c.line);
        EXPECT_EQ(c.controlHost, e.getControlHost()) << c.line;
        EXPECT_EQ(c.dataHost, e.getDataHost()) << c.line;
    }
}

TEST(TriggerEventTest, LenientMembersAndTypes) {
    // The member name matches despite its capital C, unlike the command's value, where case
    // counts. The data port is 2^32 + 1, which leaves 1.
    const TriggerEvent e = TriggerEvent::fromJSON(
        R"({"Command":"NOOP","controlPort":"443","user":12,"dataPort":4294967297})");
    EXPECT_EQ(TriggerCommand::sNOOP, e.getCommand());
    EXPECT_EQ(0, e.getControlPort());   // number sent as a string
    EXPECT_EQ("", e.getUser());         // string sent as a number
    EXPECT_EQ(1, e.getDataPort());      // low 32 bits
    EXPECT_EQ(0, e.getLdapPort());      // absent after a read: 0, not -1
}

TEST(TriggerEventTest, RefusedLines) {
    // Text that is not JSON gets no error of its own: like a missing or numeric command, it ends
    // as an empty name, so the message stops after the colon.
    struct Case {
        const char* line;
        const char* message;
    } cases[] = {
        {R"({"command":"wake"})", "No TriggerCommand matches: wake"},
        {"{}", "No TriggerCommand matches: "},
        {"not json", "No TriggerCommand matches: "},
        {"\r", "No TriggerCommand matches: "},
        {R"({"command":5})", "No TriggerCommand matches: "},
    };
    for (const Case& c : cases) {
        try {
            TriggerEvent::fromJSON(c.line);
            ADD_FAILURE() << c.line;
        } catch (const invalid_argument_exception& e) {
            // Both sides are C strings, so the text has to be compared here, not the pointers.
            EXPECT_STREQ(c.message, e.what());
        }
    }
}

TEST(TriggerEventTest, LogFormHidesThePassword) {
    const TriggerEvent e = TriggerEvent::fromJSON(
        R"({"command":"WAKE","host":"h","controlPort":1,"dataPort":2,"password":"s3cr3t!",)"
        R"("redirectURL":"https://secret-redirect","DSID":"sid"})");
    std::ostringstream os;
    os << e;
    // The whole text is pinned, so a new or reordered field has to be added here too. The redirect
    // URL is left out altogether, and the seven-character password shows as six x's, so the mask
    // does not give its length.
    EXPECT_EQ(
        "TriggerEvent command=WAKE, control host=h, control port=1, data host=h, data port=2, "
        "control time out=0 ms, data time out=0 ms, response URL=, DID=, RID=, CID=, SID=sid, "
        "user=, password=xxxxxx, domain=, mspId=, share security=0, code=, ldap host=, ldap port=0, "
        "ldap security=, ldap principal=, ldap ldapEncoding=, ldap ssl=false, ldap sync contacts=false",
        os.str());
    EXPECT_EQ(std::string::npos, os.str().find("s3cr3t"));
}

TEST(TriggerEventTest, LogFormHidesTheActivationCode) {
    const TriggerEvent e = TriggerEvent::fromJSON(
        R"({"command":"CREATE_SHARE","host":"h","controlPort":1,"dataPort":2,"code":"ACT-4711-CODE"})");
    std::ostringstream os;
    os << e;
    // The commas on both sides tie the mask to the code field. An empty code prints as nothing, as
    // the previous case shows.
    EXPECT_NE(std::string::npos, os.str().find(", code=xxxxxx,"));
    EXPECT_EQ(std::string::npos, os.str().find("ACT-4711"));
}

TEST(TriggerConfigTest, DefaultsAndConnectReason) {
    TriggerConfig d;
    EXPECT_EQ(-1, d.getRetryInterval());
    EXPECT_FALSE(d.getDeviceID().isValid());
    // The first three arguments are all strings, so distinct letters reveal a swapped order.
    TriggerConfig c("r", "t", "p", 60000, DeviceID("id"), 2, "m", "Startup");
    EXPECT_EQ("r", c.getRedirectURL());
    EXPECT_EQ("t", c.getTranslateURL());
    EXPECT_EQ("p", c.getPKIURL());
    EXPECT_EQ(60000, c.getRetryInterval());
    EXPECT_EQ("id", c.getDeviceID().getID());
    EXPECT_EQ(2, c.getSecurity());
    EXPECT_EQ("m", c.getMspId());
    EXPECT_EQ("Startup", c.getConnectReason());
    // Replaces the reason given at construction, so later reads no longer report a startup.
    c.resetConnectReason();
    EXPECT_EQ("Connect", c.getConnectReason());
}
