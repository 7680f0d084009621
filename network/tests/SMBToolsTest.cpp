// The SMB tool layer against a real smbd on port 445 of a network namespace
// of the test's own: share lists, listings, downloads, credentials, status
// mapping, and names that must reach smbclient unchanged or not at all.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "common/Exceptions.h"
#include "common/tests/ForkedTest.h"
#include "common/tests/TestSupport.h"
#include "config/CfgMount.h"
#include "config/CfgShare.h"
#include "network/LinuxNetwork.h"
#include "network/NetworkTools.h"
#include "network/tests/SambaPeer.h"

namespace tov_shared {
namespace {

using testing_support::enterNamespace;
using testing_support::pathExists;
using testing_support::readAll;
using testing_support::runForked;
using testing_support::SambaPeer;
using testing_support::TempDir;
using testing_support::writeText;

// Loopback as seen from inside the test's own network namespace. SambaPeer binds smbd to "lo" by
// default, so this address reaches that smbd and not one of the host.
const char* const kServer = "127.0.0.1";
// Holds a single quote, a dollar, backquotes and spaces, which a shell would act on, but no double
// quote, semicolon, backslash or control character, which the refusal test covers. It serves as
// folder name and file name alike.
const char* const kOddName = "it's $x `y` z";

CfgShare account(const std::string& user, const std::string& password = "") {
    return CfgShare("code", user, password, "", "", "", "", "", 0, "");
}

CfgShare anonymous() { return account(LinuxNetwork::ANON_USER); }

// Credential folders left in the temporary directory.
size_t credentialFolders(const std::string& tmp) {
    size_t n = 0;
    // rfind with start 0 can match only at the beginning, so this is a prefix test. Only direct
    // children of tmp are looked at. The prefix must stay equal to the one the tool layer uses,
    // since callers expect a count of zero.
    for (const auto& entry : boost::filesystem::directory_iterator(tmp))
        if (entry.path().filename().string().rfind("vessolin-cred-", 0) == 0) ++n;
    return n;
}

// Runs body in a forked child inside its own namespace with smbd started on
// a share holding a few files, and TMPDIR at a folder of its own.
template <typename Body>
void withSamba(Body body) {
    // The fork keeps the namespace change and the TMPDIR setting out of the test runner and the
    // other tests.
    runForked([&] {
        // Has to come before the SambaPeer: the daemon inherits the namespace of the process that
        // starts it, and port 445 is looked for there.
        ASSERT_TRUE(enterNamespace());
        SambaPeer samba;
        // True only once port 445 has accepted a connection, so body can use the server at once.
        // On failure the daemon's own output explains why.
        ASSERT_TRUE(samba.isStarted()) << samba.log();
        const std::string share = samba.share();
        // Both "pub" and "priv" serve this one folder, so the same files show up whichever share a
        // test opens. The six bytes here and the 3000 below are the sizes the listing test
        // expects.
        writeText(share + "/a.txt", "hello\n");
        ::mkdir((share + "/sub").c_str(), 0755);
        writeText(share + "/sub/inner.bin", std::string(3000, 'x'));
        writeText(share + "/.hidden", "h");
        writeText(share + "/NT_STATUS_notes.txt", "n");
        ::mkdir((share + "/" + kOddName).c_str(), 0755);
        writeText(share + "/" + kOddName + "/" + kOddName + ".txt", "odd content");
        // Declared after samba, so it goes first, and still exists when the credential folders are
        // counted. smbd is already running and keeps its old environment; only tools started from
        // here on see the new TMPDIR.
        TempDir tmp;
        ::setenv("TMPDIR", tmp.path.c_str(), 1);
        body(samba, tmp.path);
        // A failed ASSERT inside body returns from body alone, so this count is still made after
        // one.
        EXPECT_EQ(credentialFolders(tmp.path), 0u) << "a credential file was left behind";
    }, 180);
}

// Keys the entries by name, which makes the checks independent of the server's listing order. Of
// two entries with the same name the later one would remain.
std::map<std::string, LightResourceInfo> byName(const std::vector<LightResourceInfo>& infos) {
    std::map<std::string, LightResourceInfo> out;
    for (const auto& info : infos) out[info.getName()] = info;
    return out;
}

TEST(SMBToolsTest, ShareListLeavesOutHiddenAndNonDiskShares) {
    withSamba([](SambaPeer&, const std::string&) {
        CfgShare guest = anonymous();
        NetworkTools tools;
        // The configuration also defines "admin$", which must be missing here. Vector equality
        // checks the order too: "pub" comes before "priv" as in smb.conf, not alphabetically.
        EXPECT_EQ(tools.getAvailableShares(kServer, &guest, nullptr, 0),
                  (std::vector<std::string>{"pub", "priv"}));
    });
}

TEST(SMBToolsTest, ListingGivesNamesSizesAndKinds) {
    withSamba([](SambaPeer&, const std::string&) {
        CfgShare guest = anonymous();
        NetworkTools tools;
        std::vector<LightResourceInfo> infos;
        tools.listDirectory(kServer, &guest, nullptr, "pub", "", infos, false, 0);
        const auto entries = byName(infos);
        // Dot entries and hidden files never appear; a name holding
        // NT_STATUS_ is a name, not a status.
        std::vector<std::string> names;
        for (const auto& e : entries) names.push_back(e.first);
        // Map order is byte order, so the capital N sorts before the lower-case names.
        EXPECT_EQ(names, (std::vector<std::string>{"NT_STATUS_notes.txt", "a.txt", kOddName, "sub"}));
        ASSERT_EQ(entries.count("a.txt"), 1u);
        EXPECT_EQ(entries.at("a.txt").getSize(), 6);
        EXPECT_FALSE(entries.at("a.txt").isTraversable());
        EXPECT_EQ(entries.at("a.txt").getContentType(), "text/plain");
        // The file was written moments ago, so a time in milliseconds since the epoch passes. One
        // in seconds, around 1.7 billion, would fall far short.
        EXPECT_GT(entries.at("a.txt").getDateLastModified(), 1600000000000LL);
        EXPECT_EQ(entries.at("sub").getSize(), -1);
        EXPECT_TRUE(entries.at("sub").isTraversable());

        // Emptied so that the size check below counts this call's entries alone.
        infos.clear();
        tools.listDirectory(kServer, &guest, nullptr, "pub", "sub", infos, false, 0);
        ASSERT_EQ(infos.size(), 1u);
        EXPECT_EQ(infos[0].getName(), "inner.bin");
        EXPECT_EQ(infos[0].getSize(), 3000);

        // The flag describes the entry itself.
        infos.clear();
        tools.listDirectory(kServer, &guest, nullptr, "pub", "sub", infos, true, 0);
        ASSERT_EQ(infos.size(), 1u);
        EXPECT_EQ(infos[0].getName(), "sub");
        EXPECT_TRUE(infos[0].isTraversable());
    });
}

TEST(SMBToolsTest, DownloadIsByteIdentical) {
    withSamba([](SambaPeer& samba, const std::string& tmp) {
        std::string bytes;
        // Starts 0x00, 0xef, 0xde, so handling the data as text would show. The product alone
        // repeats every 256 bytes; i / 13 breaks that, and bytes 4096 apart differ. The arithmetic
        // must stay unsigned: 299999 * 7919 is 2375692081, too large for a 32-bit int.
        for (unsigned i = 0; i < 300000; ++i) bytes.push_back(static_cast<char>((i * 7919u + i / 13u) & 0xffu));
        writeText(samba.share() + "/sub/data.bin", bytes);
        CfgShare guest = anonymous();
        NetworkTools tools;
        const std::string local = tmp + "/fetched.bin";
        writeText(local, "stale");  // replaced, not appended to
        tools.getFile(kServer, &guest, nullptr, "pub", "sub/data.bin", local, 0);
        // Compared with == inside EXPECT_TRUE so that a mismatch does not print 300000 binary
        // bytes.
        EXPECT_TRUE(readAll(local) == bytes);

        // An empty location means the share's root when listing, but names no file to fetch.
        EXPECT_THROW(tools.getFile(kServer, &guest, nullptr, "pub", "", local, 0), invalid_argument_exception);
        try {
            tools.getFile(kServer, &guest, nullptr, "pub", "sub/none.bin", local, 0);
            ADD_FAILURE() << "a missing file was fetched";
        } catch (const traversable_exception& e) {
            EXPECT_NE(std::string(e.what()).find("NT_STATUS_OBJECT_NAME_NOT_FOUND"), std::string::npos) << e.what();
        }
        // A file named like a status is fetched like any other.
        tools.getFile(kServer, &guest, nullptr, "pub", "NT_STATUS_notes.txt", local, 0);
        // One byte also shows that nothing of the 300000 fetched earlier remains in the local
        // file.
        EXPECT_EQ(readAll(local), "n");
    });
}

TEST(SMBToolsTest, CredentialsChooseTheLoginAndFailuresMapToExceptions) {
    withSamba([](SambaPeer&, const std::string& tmp) {
        NetworkTools tools;
        std::vector<LightResourceInfo> infos;

        // The account's own credentials, then a mount record's, which win.
        CfgShare alice = account(SambaPeer::USER, SambaPeer::PASSWORD);
        // "priv" admits only this user, so a listing proves that the account's name and password
        // were really sent.
        tools.listDirectory(kServer, &alice, nullptr, "priv", "", infos, false, 0);
        EXPECT_EQ(byName(infos).count("a.txt"), 1u);

        // The user name is right and only the password wrong. The server maps unknown users to
        // guest, so an invented name would not test a failed login. Since alice's own password
        // would work, the refusal proves that the record's was used.
        CfgMount wrong(kServer, "priv", "", SambaPeer::USER, "not-the-password", "", CfgMount::TYPE_USER);
        try {
            tools.listDirectory(kServer, &alice, &wrong, "priv", "", infos, false, 0);
            ADD_FAILURE() << "a wrong password was accepted";
        } catch (const network_authentication_exception& e) {
            EXPECT_STREQ(e.what(), "Login failure for server: 127.0.0.1");
        }
        CfgShare guest = anonymous();
        // Here the guest is turned away by the share's "valid users" line and not by a bad
        // password, yet the same exception type is expected.
        EXPECT_THROW(tools.listDirectory(kServer, &guest, nullptr, "priv", "", infos, false, 0),
                     network_authentication_exception);

        // An anonymous mount record runs without a password although the
        // account has one.
        CfgMount anon(kServer, "pub", "", LinuxNetwork::ANON_USER, "", "", CfgMount::TYPE_USER);
        // The vector may still hold the "priv" entries from above, which would satisfy the check
        // for a non-empty list.
        infos.clear();
        tools.listDirectory(kServer, &alice, &anon, "pub", "", infos, false, 0);
        EXPECT_FALSE(infos.empty());

        try {
            tools.listDirectory(kServer, &guest, nullptr, "nosuch", "", infos, false, 0);
            ADD_FAILURE() << "a missing share was listed";
        } catch (const traversable_exception& e) {
            EXPECT_STREQ(e.what(), "Unable to access server: 127.0.0.1, NT_STATUS_BAD_NETWORK_NAME");
        }
        // A missing folder in an existing share must throw as well, so that a caller can tell it
        // from an empty folder.
        EXPECT_THROW(tools.listDirectory(kServer, &guest, nullptr, "pub", "missing", infos, false, 0),
                     traversable_exception);
        // No server on that address: refused, never an empty list.
        EXPECT_THROW(tools.getAvailableShares("127.0.0.2", &guest, nullptr, 0), traversable_exception);

        CfgShare nobody = account("");
        // An account without a user name is refused even though the anonymous mount record passed
        // along could log in.
        EXPECT_THROW(tools.getAvailableShares(kServer, &nobody, &anon, 0), network_inaccessible);
        // Counted after the refused logins, whose credential files must go just like those of
        // successful runs.
        EXPECT_EQ(credentialFolders(tmp), 0u);
    });
}

TEST(SMBToolsTest, QuotesDollarsAndBackquotesReachTheServerUnchanged) {
    withSamba([](SambaPeer& samba, const std::string& tmp) {
        CfgShare guest = anonymous();
        NetworkTools tools;
        std::vector<LightResourceInfo> infos;
        tools.listDirectory(kServer, &guest, nullptr, "pub", kOddName, infos, false, 0);
        ASSERT_EQ(infos.size(), 1u);
        EXPECT_EQ(infos[0].getName(), std::string(kOddName) + ".txt");
        const std::string local = tmp + "/" + kOddName + " local";
        // The odd characters appear in the remote path and in the local one, so both have to
        // survive quoting in the same command.
        tools.getFile(kServer, &guest, nullptr, "pub", std::string(kOddName) + "/" + kOddName + ".txt",
                      local, 0);
        EXPECT_EQ(readAll(local), "odd content");

        // Shell syntax is a name like any other: nothing runs.
        const std::string marker = samba.folder() + "/marker";
        // Both forms of command substitution are tried. The type matters: traversable_exception
        // means the name was looked up and not found, whereas invalid_argument_exception would
        // mean it was refused beforehand.
        EXPECT_THROW(tools.listDirectory(kServer, &guest, nullptr, "pub", "$(touch " + marker + ")`touch " +
                                             marker + "`", infos, false, 0),
                     traversable_exception);
        EXPECT_FALSE(pathExists(marker));
    });
}

TEST(SMBToolsTest, NamesThatWouldChangeTheCommandAreRefusedBeforeAnyRun) {
    withSamba([](SambaPeer& samba, const std::string& tmp) {
        CfgShare guest = anonymous();
        NetworkTools tools;
        std::vector<LightResourceInfo> infos;
        const std::string marker = samba.folder() + "/marker";
        const std::string local = tmp + "/out";
        struct Case {
            const char* what;
            std::string server, share, location;
        };
        // smbclient separates its commands with semicolons and runs what follows "!" in a local
        // shell. Placed between double quotes, the first location would close the quote after
        // a.txt and run touch. The marker file is the target in each case that carries a command,
        // so one check after the loop covers them.
        const Case cases[] = {
            {"a command after a semicolon", kServer, "pub", "a.txt\";!touch " + marker + ";\""},
            {"a second get", kServer, "pub", "x\"; get a.txt " + marker + "; \""},
            {"a new line", kServer, "pub", "a.txt\n!touch " + marker},
            {"a control character", kServer, "pub", std::string("a\x01.txt")},
            {"an option as server", "-Uroot%x", "pub", ""},
            {"a path in the server", "127.0.0.1\\pub", "pub", ""},
            {"a path in the share", kServer, "pub\\sub", ""},
            {"a semicolon in the share", kServer, "pub;x", ""},
        };
        for (const Case& c : cases) {
            EXPECT_THROW(tools.listDirectory(c.server, &guest, nullptr, c.share, c.location, infos, false, 0),
                         invalid_argument_exception)
                << c.what;
            // getFile refuses an empty location with this same exception, so a valid name is
            // filled in where the server or share is the part under test. Otherwise those cases
            // would pass without their bad value being looked at.
            EXPECT_THROW(tools.getFile(c.server, &guest, nullptr, c.share,
                                       c.location.empty() ? "a.txt" : c.location, local, 0),
                         invalid_argument_exception)
                << c.what;
        }
        // The local path becomes part of the smbclient command too, so it is held to the same rule
        // as the remote name.
        EXPECT_THROW(tools.getFile(kServer, &guest, nullptr, "pub", "a.txt", local + "\";!touch " + marker, 0),
                     invalid_argument_exception);
        // With its leading hyphen this would be read as an smbclient option instead of a host.
        EXPECT_THROW(tools.getAvailableShares("-N", &guest, nullptr, 0), invalid_argument_exception);
        EXPECT_FALSE(pathExists(marker));
        // a.txt exists and is readable by guests, so a local file here would mean that a download
        // ran before the refusal.
        EXPECT_FALSE(pathExists(local));
    });
}

}  // namespace
}  // namespace tov_shared
