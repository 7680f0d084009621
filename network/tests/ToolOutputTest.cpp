// How the tool layer reads what the tools print: share lists, listing
// lines, NetBIOS name tables, arp-scan output, status codes, and the
// server list the search fills.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/Exceptions.h"
#include "network/ARPCache.h"
#include "network/LinuxNetwork.h"
#include "network/SMBServerList.h"

namespace tov_shared {
namespace {

// Only a line of the form Disk, bar, name, bar gives a share, and blanks before it don't matter.
// The expected list requires that the name ending in a dollar sign, the IPC and printer lines, the
// lower-case type, the line with a single bar, the empty name and the name that isn't valid UTF-8
// all drop out. A share called NT_STATUS_x stays, because the word is only a name here and no
// status.
TEST(ToolOutputTest, ShareListKeepsVisibleDiskSharesInOrder) {
    const std::vector<std::string> lines = {
        "Disk|media|Movies\n", "  Disk|docs|\n", "Disk|admin$|hidden\n", "IPC|IPC$|IPC Service\n",
        "Printer|laser|\n",   "disk|lower|\n",  "Disk|nobar\n",          "Disk||empty\n",
        "Disk|\xff\xfe|bad\n", "SMB1 disabled -- no workgroup available\n", "Disk|NT_STATUS_x|\n"};
    EXPECT_EQ(LinuxNetwork::parseShareList(lines),
              (std::vector<std::string>{"media", "docs", "NT_STATUS_x"}));
}

// Fourteen lines must give four entries. The two dot folders, the hidden and system attributes,
// the name with a leading dot, the unknown month, the invalid UTF-8, the line without the
// two-blank indent, the empty line and the closing block count are dropped. A broken size alone
// does not drop an entry.
TEST(ToolOutputTest, ListingLinesBecomeEntries) {
    const std::vector<std::string> lines = {
        "  .                                   D        0  Tue Dec 15 14:48:19 2026\n",
        "  ..                                  D        0  Tue Dec 15 14:48:20 2026\n",
        "  report 2026.pdf                     A   123456  Mon Jan  5 10:20:30 2026\n",
        "  Photos                              D        0  Sun Feb  1 08:00:00 2026\n",
        "  secret.txt                          AH       5  Sun Feb  1 08:00:00 2026\n",
        "  system.dat                          S        5  Sun Feb  1 08:00:00 2026\n",
        "  .profile                            N        5  Sun Feb  1 08:00:00 2026\n",
        "  odd size                            N      12x  Sun Feb  1 08:00:00 2026\n",
        "  negative size                       A   -23456  Sun Feb  1 08:00:00 2026\n",
        "  bad date                            N        1  Sun Foo  1 08:00:00 2026\n",
        "  \xff\xfe.txt                        N        1  Sun Feb  1 08:00:00 2026\n",
        "not an entry                          N        1  Sun Feb  1 08:00:00 2026\n",
        "\n",
        "\t\t264212084 blocks of size 1024. 68177352 blocks available\n"};
    std::vector<LightResourceInfo> infos;
    LinuxNetwork::parseListing(lines, infos);
    // Stops the test here on a wrong count, because the checks below index up to infos[3].
    ASSERT_EQ(infos.size(), 4u);
    EXPECT_EQ(infos[0].getName(), "report 2026.pdf");
    EXPECT_EQ(infos[0].getSize(), 123456);
    EXPECT_FALSE(infos[0].isTraversable());
    EXPECT_EQ(infos[0].getContentType(), "application/pdf");
    EXPECT_EQ(infos[1].getName(), "Photos");
    // The line prints 0 for a folder, yet the entry must carry -1.
    EXPECT_EQ(infos[1].getSize(), -1);
    EXPECT_TRUE(infos[1].isTraversable());
    EXPECT_EQ(infos[2].getName(), "odd size");
    // "12x" is rejected as a whole instead of being read as 12, and the entry keeps its name and
    // date with size 0.
    EXPECT_EQ(infos[2].getSize(), 0);
    // A size that is no count of bytes counts as none.
    EXPECT_EQ(infos[3].getName(), "negative size");
    EXPECT_EQ(infos[3].getSize(), 0);
    // Local wall-clock time: a day later is 86400 seconds later.
    EXPECT_EQ(infos[1].getDateLastModified() - infos[2].getDateLastModified(), 0);
}

// Fields are taken from the end of the line because a name may itself contain blanks. Each call
// also strips the run of blanks before the field it took, while the double blank inside the name
// survives.
TEST(ToolOutputTest, PopLastFieldTakesTheTextAfterTheLastBlank) {
    std::string line = "name with  blanks   N   12";
    EXPECT_EQ(LinuxNetwork::popLastField(line), "12");
    EXPECT_EQ(line, "name with  blanks   N");
    EXPECT_EQ(LinuxNetwork::popLastField(line), "N");
    EXPECT_EQ(line, "name with  blanks");
    std::string single = "alone";
    EXPECT_EQ(LinuxNetwork::popLastField(single), "alone");
    // A lone word is returned but also stays in the line, so a caller can't loop until the line is
    // empty.
    EXPECT_EQ(single, "alone");
}

TEST(ToolOutputTest, StatusCodesMapToExceptions) {
    struct Case {
        std::vector<std::string> lines;
        const char* kind;  // "none", "auth", "traverse"
        const char* message;
    };
    // The message carries the status word up to the next blank, which is why the closing
    // parenthesis stays in the refused connection's text. Access_Denied shows that case is
    // ignored. In the last two cases a file named like a status and a line that isn't valid UTF-8
    // must raise nothing.
    const Case cases[] = {
        {{"session setup failed: NT_STATUS_LOGON_FAILURE\n"}, "auth", "Login failure for server: NAS"},
        {{"tree connect failed: NT_STATUS_Access_Denied\n"}, "auth", "Login failure for server: NAS"},
        {{"tree connect failed: NT_STATUS_BAD_NETWORK_NAME\n"}, "traverse",
         "Unable to access server: NAS, NT_STATUS_BAD_NETWORK_NAME"},
        {{"do_connect: Connection to NAS failed (Error NT_STATUS_CONNECTION_REFUSED)\n"}, "traverse",
         "Unable to access server: NAS, NT_STATUS_CONNECTION_REFUSED)"},
        {{"  NT_STATUS_notes.txt   N   1  Sun Feb  1 08:00:00 2026\n"}, "none", ""},
        {{"everything fine\n", "\xff NT_STATUS_LOGON_FAILURE\n"}, "none", ""},
    };
    // Two leading blanks mark a listing line, whose file name must not be taken for a status.
    // Comparing from position 0 is also valid for a string shorter than two characters, which
    // simply doesn't match.
    auto isListingLine = [](const std::string& raw) { return raw.compare(0, 2, "  ") == 0; };
    for (const Case& c : cases) {
        // Held as std::string so that EXPECT_EQ compares the text; two char pointers would be
        // compared by address.
        const std::string kind = c.kind;
        try {
            // The plus turns the lambda, which captures nothing, into a plain function pointer.
            EXPECT_EQ(LinuxNetwork::findStatus(c.lines, "NAS", +isListingLine), "");
            // Reached only when nothing was thrown, so a case that expects an exception fails here
            // instead of passing unnoticed.
            EXPECT_EQ(kind, "none") << c.lines[0];
        } catch (const network_authentication_exception& e) {
            EXPECT_EQ(kind, "auth") << c.lines[0];
            EXPECT_STREQ(e.what(), c.message);
        } catch (const traversable_exception& e) {
            EXPECT_EQ(kind, "traverse") << c.lines[0];
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(ToolOutputTest, NameTableGivesServerAndWorkgroup) {
    struct Case {
        const char* what;
        std::vector<std::string> lines;
        const char* server;
        const char* workgroup;
    };
    // A <00> line without the group mark names the server, and one with it names the workgroup.
    // GROUPIE is marked <GROUPS>, which is not the group mark, so it counts as a unique name and
    // becomes the server.
    const Case cases[] = {
        {"server and workgroup",
         {"Looking up status of 192.168.1.10\n", "\tSERVER1         <00> -         B <ACTIVE> \n",
          "\tSERVER1         <20> -         B <ACTIVE> \n", "\tOFFICE          <00> - <GROUP> B <ACTIVE> \n",
          "\tMAC Address = 00-11-22-33-44-55\n"},
         "SERVER1", "OFFICE"},
        {"the later unique name wins",
         {"\tFIRST <00> - B <ACTIVE>\n", "\tSECOND <00> - B <ACTIVE>\n"}, "SECOND", ""},
        {"GROUP in any case, but exactly",
         {"\tOFFICE <00> - <group> B <ACTIVE>\n", "\tGROUPIE <00> - <GROUPS> B <ACTIVE>\n"}, "GROUPIE",
         "OFFICE"},
        {"no reply", {"No reply from 192.168.1.10\n"}, "", ""},
    };
    for (const Case& c : cases) {
        // New strings for each case, so an expected empty result can't be hidden by the case
        // before.
        std::string server, workgroup;
        LinuxNetwork::parseNameStatus(c.lines, server, workgroup);
        EXPECT_EQ(server, c.server) << c.what;
        EXPECT_EQ(workgroup, c.workgroup) << c.what;
    }
}

TEST(ToolOutputTest, OnlyExactAddressesAreAddresses) {
    for (const char* good : {"0.0.0.0", "192.168.1.10", "255.255.255.255", "10.0.0.01"})
        EXPECT_TRUE(LinuxNetwork::isExactIPv4(good)) << good;
    for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1.2.3.4x", "+1.2.3.4", " 1.2.3.4",
                            "1..3.4", "1.2.3.1000", "1.2.3.4/24", "-1.2.3.4", "a.b.c.d"})
        EXPECT_FALSE(LinuxNetwork::isExactIPv4(bad)) << bad;
}

TEST(ToolOutputTest, ArpScanOutputGivesDistinctAddressesUpToTheCap) {
    // The list starts with one address because the parser appends: what is already there must stay
    // in front and counts towards the cap.
    std::vector<std::string> result{"127.0.0.1"};
    const std::vector<std::string> lines = {
        "Interface: eth0, type: EN10MB, MAC: 0a:4d:42:a1:74:fd, IPv4: 192.168.1.2\n",
        "Starting arp-scan 1.10.0 with 256 hosts\n",
        "192.168.1.10\t00:11:22:33:44:55\n",
        "   192.168.1.1\t00:11:22:33:44:66\n",
        "300.1.1.1\t00:11:22:33:44:77\n",
        "192.168.1.10\t00:11:22:33:44:55 (DUP: 2)\n",
        "192.168.1.77x\tjunk\n",
        "Ending arp-scan 1.10.0: 256 hosts scanned. 2 responded\n"};
    EXPECT_TRUE(ARPCache::parseScanOutput(lines, result));
    EXPECT_EQ(result, (std::vector<std::string>{"127.0.0.1", "192.168.1.10", "192.168.1.1"}));

    std::vector<std::string> many;
    for (int i = 0; i < 3000; ++i)
        many.push_back("10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                       std::to_string(i % 256) + "\taa:bb:cc:dd:ee:ff\n");
    std::vector<std::string> capped{"127.0.0.1"};
    EXPECT_FALSE(ARPCache::parseScanOutput(many, capped));
    ASSERT_EQ(capped.size(), ARPCache::MAX_ADDRESSES);
    EXPECT_EQ(capped[1], "10.0.0.0");
    // The address for i sits at index i + 1, behind the one present at the start. Ending at i =
    // 2046 therefore means 2048 entries in all.
    EXPECT_EQ(capped.back(), "10.0.7.254");
}

TEST(SMBServerListTest, DropsEmptyNamesAndDuplicatesAndChecksIndexes) {
    SMBServerList list;
    EXPECT_TRUE(list.add(SMBServer("WG", "NAS", "", "")));
    // Differs from the first server only in the last argument and is still a duplicate, so that
    // argument is no part of the comparison. The third one is, as the "r1" entry shows.
    EXPECT_FALSE(list.add(SMBServer("WG", "NAS", "", "other")));
    EXPECT_TRUE(list.add(SMBServer("wg", "NAS", "", "")));  // exact comparison
    EXPECT_TRUE(list.add(SMBServer("WG", "NAS", "r1", "")));
    EXPECT_FALSE(list.add(SMBServer("WG", "", "", "")));
    EXPECT_EQ(list.count(), 3);
    EXPECT_EQ(list.get(1).getWorkgroup(), "wg");
    try {
        // With three servers the valid indexes are 0 to 2, so the count itself is already out of
        // range.
        list.get(3);
        ADD_FAILURE() << "index 3 was read";
    } catch (const invalid_argument_exception& e) {
        EXPECT_STREQ(e.what(), "SMBServerList index out of range: 3 > 3");
    }
    EXPECT_THROW(list.get(-1), invalid_argument_exception);

    // Filled by several workers at once.
    SMBServerList shared;
    std::vector<std::thread> workers;
    // All four threads add the same 200 names, 800 calls in total. The count is exactly 200 only
    // if the search for a duplicate and the append happen as one step; otherwise two threads could
    // both find a name missing and both add it.
    for (int t = 0; t < 4; ++t)
        workers.emplace_back([&shared] {
            for (int i = 0; i < 200; ++i) shared.add(SMBServer("WG", "S" + std::to_string(i), "", ""));
        });
    for (auto& w : workers) w.join();
    EXPECT_EQ(shared.count(), 200);
}

}  // namespace
}  // namespace tov_shared
