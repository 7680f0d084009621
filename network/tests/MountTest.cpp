// Share mounting: the mount point, the options and the credential file that
// mount.cifs receives (a recording stand-in in the installation folder: the
// kernel here has no cifs), how its errors are read, the real mount.cifs
// failing in a private mount namespace, and name resolution with nmblookup
// against a real nmbd across a veth pair.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/fsuid.h>
#include <sys/stat.h>

#include <set>
#include <string>
#include <vector>

#include "common/Exceptions.h"
#include "common/File.h"
#include "common/StringTools.h"
#include "common/User.h"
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
using testing_support::InstallFolder;
using testing_support::pathExists;
using testing_support::PeerNamespace;
using testing_support::readAll;
using testing_support::runForked;
using testing_support::SambaPeer;
using testing_support::shell;
using testing_support::TempDir;

// Records its arguments, then the credential file's mode, owner and
// content and its folder's mode; fails as MOUNT_RESULT asks.
const char* const kRecordingMount =
    "#!/bin/sh\n"
    "out=\"$(dirname \"$0\")/mount-args\"\n"
    "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$out\"\n"
    "cred=\"${4##*credentials=}\"\n"
    "stat -c '%a %U' \"$cred\" >> \"$out\"\n"
    "cat \"$cred\" >> \"$out\"\n"
    "stat -c '%a' \"$(dirname \"$cred\")\" >> \"$out\"\n"
    "case \"$MOUNT_RESULT\" in\n"
    "  missing) echo 'mount error(2): No such file or directory'; exit 32;;\n"
    "  refused) echo 'mount error(13): Permission denied'; exit 32;;\n"
    "esac\n"
    "exit 0\n";

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

mode_t modeOf(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

std::vector<std::string> recorded(const InstallFolder& install) {
    std::vector<std::string> lines;
    std::string text = readAll(install / "mount-args");
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    return lines;
}

// A forked child in a namespace of its own with the recording mount.cifs
// installed and TMPDIR and the mount root in folders of its own.
template <typename Body>
void withRecordingMount(Body body) {
    runForked([&] {
        ASSERT_TRUE(enterNamespace());
        InstallFolder install;
        install.addScript("mount.cifs", kRecordingMount);
        TempDir tmp;
        ::setenv("TMPDIR", tmp.path.c_str(), 1);
        body(install, tmp.path);
    }, 120);
}

TEST(MountTest, MountsForTheAccountWithACredentialFileOfItsOwn) {
    withRecordingMount([](InstallFolder& install, const std::string& tmp) {
        NetworkTools tools(tmp + "/media/.vessolin");
        CfgShare alice("code", "vtest_alice", "pw", "", "", "", "", "", 0, "");
        // The marker in any case is anonymous: an empty user line, the
        // record's password and domain.
        CfgMount anon("NOWHERE", "pub", "", "__anon_user_cred__", "p'w$", "DOM", CfgMount::TYPE_USER);
        std::string location = "//NOWHERE/pub";
        LocalShare share;
        tools.mapShare(&alice, &anon, "NOWHERE", "pub", location, share);

        const std::vector<std::string> args = recorded(install);
        ASSERT_EQ(args.size(), 9u) << readAll(install / "mount-args");
        EXPECT_EQ(args[0], "//NOWHERE/pub");
        EXPECT_EQ(args[1], share.getMappedName());
        EXPECT_EQ(args[2], "-o");
        // No address: the name is not resolvable here, so no "ip=".
        // The share's set-id files, devices and programs are never honoured.
        const std::string prefix =
            "iocharset=utf8,uid=1001,gid=1004,file_mode=0600,dir_mode=0700,nosuid,nodev,noexec,credentials=";
        ASSERT_TRUE(startsWith(args[3], prefix)) << args[3];
        const std::string credentials = args[3].substr(prefix.size());
        EXPECT_TRUE(startsWith(credentials, tmp + "/vessolin-cred-")) << credentials;
        EXPECT_EQ(args[4], "600 root");
        EXPECT_EQ(args[5], "username=");
        EXPECT_EQ(args[6], "password=p'w$");
        EXPECT_EQ(args[7], "domain=DOM");
        EXPECT_EQ(args[8], "700");
        EXPECT_FALSE(pathExists(credentials));

        EXPECT_EQ(location, share.getMappedName());
        EXPECT_EQ(share.getNetworkLocation(), "//NOWHERE/pub");
        EXPECT_EQ(share.getUser(), "");
        EXPECT_EQ(share.getDomain(), "DOM");
        EXPECT_EQ(share.getAccount(), "vtest_alice");
        EXPECT_TRUE(startsWith(share.getMappedName(), tmp + "/media/.vessolin/ZVLS-")) << share.getMappedName();
        EXPECT_EQ(modeOf(tmp + "/media/.vessolin"), 0711u);
        EXPECT_TRUE(pathExists(share.getMappedName()));
    });
}

TEST(MountTest, EachLocationAccountUserAndDomainGetsItsOwnMountPoint) {
    withRecordingMount([](InstallFolder&, const std::string& tmp) {
        NetworkTools tools(tmp + "/mnt");
        CfgShare alice("code", "vtest_alice", "", "", "", "", "", "", 0, "");
        CfgShare bob("code", "vtest_bob", "", "", "", "", "", "", 0, "");
        struct Case {
            CfgShare* account;
            const char* location;
            const char* user;
            const char* domain;
        };
        const Case cases[] = {
            {&alice, "//Server/Share", "u", "d"}, {&alice, "//server/share", "u", "d"},
            {&bob, "//server/share", "u", "d"},   {&alice, "//server/share", "v", "d"},
            {&alice, "//server/share", "u", "e"},
        };
        std::set<std::string> points;
        for (const Case& c : cases) {
            CfgMount mount("server", "share", "", c.user, "pw", c.domain, CfgMount::TYPE_USER);
            std::string location = c.location;
            LocalShare share;
            tools.mapShare(c.account, &mount, "server", "share", location, share);
            points.insert(share.getMappedName());
        }
        EXPECT_EQ(points.size(), 5u);
        // The same request again finds the same mount point.
        CfgMount mount("server", "share", "", "u", "other password", "d", CfgMount::TYPE_USER);
        std::string location = "//server/share";
        LocalShare share;
        tools.mapShare(&alice, &mount, "server", "share", location, share);
        EXPECT_EQ(points.count(share.getMappedName()), 1u);
    });
}

TEST(MountTest, FailedMountsAreReportedAndLeaveTheLocation) {
    withRecordingMount([](InstallFolder& install, const std::string& tmp) {
        NetworkTools tools(tmp + "/mnt");
        CfgShare alice("code", "vtest_alice", "", "", "", "", "", "", 0, "");
        CfgMount mount("NAS", "media", "", "smbuser", "pw", "", CfgMount::TYPE_USER);
        struct Case {
            const char* result;
            const char* kind;
            const char* message;
        };
        const Case cases[] = {
            {"missing", "traverse", "server share: //NAS/media does not exist!"},
            {"refused", "auth", "Local share mapping failure: path=//NAS/media, user=smbuser"},
        };
        for (const Case& c : cases) {
            ::setenv("MOUNT_RESULT", c.result, 1);
            std::string location = "//NAS/media";
            LocalShare share;
            try {
                tools.mapShare(&alice, &mount, "NAS", "media", location, share);
                ADD_FAILURE() << c.result << " mounted";
            } catch (const traversable_exception& e) {
                EXPECT_STREQ(c.kind, "traverse");
                EXPECT_STREQ(e.what(), c.message);
            } catch (const network_authentication_exception& e) {
                EXPECT_STREQ(c.kind, "auth");
                EXPECT_STREQ(e.what(), c.message);
            }
            EXPECT_EQ(location, "//NAS/media");
            // The record is filled before the mount is tried; the empty
            // mount point stays.
            EXPECT_EQ(share.getNetworkLocation(), "//NAS/media");
            EXPECT_TRUE(pathExists(share.getMappedName()));
        }
        ::unsetenv("MOUNT_RESULT");

        // A mount.cifs others may change is never run; neither is one for
        // a name that is no local account, or a hostile server name.
        ::unlink((install / "mount-args").c_str());
        ::chmod((install / "mount.cifs").c_str(), 0777);
        std::string location = "//NAS/media";
        LocalShare share;
        EXPECT_THROW(tools.mapShare(&alice, &mount, "NAS", "media", location, share),
                     network_authentication_exception);
        ::chmod((install / "mount.cifs").c_str(), 0755);
        CfgShare ghost("code", "no-such-local-user", "", "", "", "", "", "", 0, "");
        EXPECT_THROW(tools.mapShare(&ghost, &mount, "NAS", "media", location, share), network_inaccessible);
        EXPECT_THROW(tools.mapShare(&alice, &mount, "-oremount", "media", location, share),
                     invalid_argument_exception);
        std::string newline = "//NAS/media\n,uid=0";
        EXPECT_THROW(tools.mapShare(&alice, &mount, "NAS", "media", newline, share), invalid_argument_exception);
        EXPECT_FALSE(pathExists(install / "mount-args"));
    });
}

// Credential files are the process's own, also on a thread that works as the
// account: an exclusive 0600 file in a 0700 folder of its own, both owned by
// the process and removed together; the thread keeps the account's identity.
TEST(CredentialFileTest, PrivateToTheProcessAndRemovedWithItsFolder) {
    runForked([] {
        TempDir tmp;
        ::chmod(tmp.path.c_str(), 0777);
        ::setenv("TMPDIR", tmp.path.c_str(), 1);
        User alice("vtest_alice", "Alice-Pass-1", "", false);
        if (!alice.isAuthenticated()) GTEST_SKIP() << "no test accounts (scripts/make-fixtures.sh)";
        alice.impersonate();
        const std::string path = NetworkTools::createCredentialFile("smbuser", "pa ss'w$rd", "DOM");
        EXPECT_EQ(::setfsuid(static_cast<uid_t>(-1)), static_cast<int>(alice.getUid()));
        alice.revertIdentity();
        struct stat file, folder;
        ASSERT_EQ(::stat(path.c_str(), &file), 0);
        ASSERT_EQ(::stat(File(path).getParent().c_str(), &folder), 0);
        EXPECT_EQ(file.st_mode & 07777, 0600u);
        EXPECT_EQ(file.st_uid, ::geteuid());
        EXPECT_EQ(folder.st_mode & 07777, 0700u);
        EXPECT_EQ(folder.st_uid, ::geteuid());
        EXPECT_EQ(readAll(path), "username=smbuser\npassword=pa ss'w$rd\ndomain=DOM\n");
        // Two files never share a folder or a name.
        const std::string second = NetworkTools::createCredentialFile("", "", "");
        EXPECT_NE(File(second).getParent(), File(path).getParent());
        EXPECT_EQ(readAll(second), "username=\npassword=\ndomain=\n");

        NetworkTools::removeCredentialFile(path);
        NetworkTools::removeCredentialFile(second);
        EXPECT_FALSE(pathExists(path));
        EXPECT_FALSE(pathExists(File(path).getParent()));
        EXPECT_FALSE(pathExists(File(second).getParent()));
        // Gone already, or never made: no error.
        EXPECT_NO_THROW(NetworkTools::removeCredentialFile(path));
        EXPECT_NO_THROW(NetworkTools::removeCredentialFile(""));
    });
}

// A line break or NUL in a value would add a line of its own to the file
// the tools read (a second "password=", an "uid=" for mount.cifs): refused
// before any file is written, for the mount and for every other tool run.
TEST(CredentialFileTest, LineBreaksAndNulAreRefusedBeforeAnyFileIsWritten) {
    withRecordingMount([](InstallFolder& install, const std::string& tmp) {
        NetworkTools tools(tmp + "/mnt");
        CfgShare alice("code", "vtest_alice", "", "", "", "", "", "", 0, "");
        const std::string bad[] = {"a\nb", "a\rb", std::string("a\0b", 3), "\n", "pw\r\nuid=0"};
        for (const std::string& value : bad) {
            for (int field = 0; field < 3; ++field) {
                SCOPED_TRACE(std::to_string(field) + ": " + StringTools::replaceAll(value, std::string(1, '\0'), "<NUL>"));
                const std::string user = field == 0 ? "smb" + value : "smbuser";
                const std::string password = field == 1 ? value : "pw";
                const std::string domain = field == 2 ? value : "DOM";
                EXPECT_THROW(NetworkTools::createCredentialFile(user, password, domain), invalid_argument_exception);
                CfgMount mount("NAS", "media", "", user, password, domain, CfgMount::TYPE_USER);
                std::string location = "//NAS/media";
                LocalShare share;
                EXPECT_THROW(tools.mapShare(&alice, &mount, "NAS", "media", location, share),
                             invalid_argument_exception);
                EXPECT_EQ(location, "//NAS/media");
                EXPECT_FALSE(pathExists(install / "mount-args"));
                for (const auto& entry : boost::filesystem::directory_iterator(tmp))
                    EXPECT_FALSE(startsWith(entry.path().filename().string(), "vessolin-cred-")) << entry.path();
            }
        }
        // Other control characters are the account's to choose.
        const std::string path = NetworkTools::createCredentialFile("smb\tuser", "p\x01w", "D");
        EXPECT_EQ(readAll(path), "username=smb\tuser\npassword=p\x01w\ndomain=D\n");
        NetworkTools::removeCredentialFile(path);
    });
}

TEST(MountTest, MountErrorsAreReadLineByLine) {
    NetworkTools tools("/nonexistent");
    EXPECT_NO_THROW(tools.checkMountError({"mount error(13): Permission denied\n",
                                           "Refer to the mount.cifs(8) manual page\n"},
                                          "//a/b"));
    EXPECT_NO_THROW(tools.checkMountError({"\xff No such file or directory\n"}, "//a/b"));
    EXPECT_NO_THROW(tools.checkMountError({}, "//a/b"));
    try {
        tools.checkMountError({"Retrying with upper case share name\n",
                               "  mount error(2): No such file or directory  \n"},
                              "//a/b");
        ADD_FAILURE() << "a missing share was not seen";
    } catch (const traversable_exception& e) {
        EXPECT_STREQ(e.what(), "server share: //a/b does not exist!");
    }
}

// The real mount.cifs against a real smbd: this kernel cannot mount cifs, so
// the mount fails and is reported; it runs in a private mount namespace.
TEST(MountTest, RealMountCifsFailureIsReported) {
    if (!testing_support::pathExists("/sbin/mount.cifs")) GTEST_SKIP() << "no mount.cifs";
    runForked([] {
        ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
        ASSERT_EQ(::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
        ASSERT_TRUE(enterNamespace());
        SambaPeer samba;
        ASSERT_TRUE(samba.isStarted()) << samba.log();
        InstallFolder install;
        ASSERT_TRUE(install.addCopy("mount.cifs", "/sbin/mount.cifs"));
        TempDir tmp;
        NetworkTools tools(tmp.path + "/mnt");
        CfgShare alice("code", "vtest_alice", "", "", "", "", "", "", 0, "");
        CfgMount mount("127.0.0.1", "priv", "", SambaPeer::USER, SambaPeer::PASSWORD, "", CfgMount::TYPE_USER);
        std::string location = "//127.0.0.1/priv";
        LocalShare share;
        const bool cifs = shell("grep -qw cifs /proc/filesystems") == 0;
        try {
            tools.mapShare(&alice, &mount, "127.0.0.1", "priv", location, share);
            EXPECT_TRUE(cifs) << "mounted without cifs in the kernel";
            ::umount(share.getMappedName().c_str());
        } catch (const network_authentication_exception& e) {
            EXPECT_FALSE(cifs) << e.what();
            EXPECT_STREQ(e.what(), "Local share mapping failure: path=//127.0.0.1/priv, user=vtest_alice");
        }
    }, 120);
}

TEST(MountTest, ServerNamesResolveThroughNetBIOS) {
    runForked([] {
        ASSERT_TRUE(enterNamespace());
        PeerNamespace peer;
        ASSERT_TRUE(peer.isReady());
        SambaPeer samba(testing_support::peerNameServer(peer));
        ASSERT_TRUE(testing_support::peerNameServerAnswers()) << samba.log();

        InstallFolder install;
        install.addScript("mount.cifs", kRecordingMount);
        TempDir tmp;
        NetworkTools tools(tmp.path + "/mnt");
        EXPECT_EQ(tools.resolveServerIP("PEERSRV"), PeerNamespace::PEER_ADDRESS);
        EXPECT_EQ(tools.resolveServerIP("NOSUCHSRV"), "");
        EXPECT_EQ(tools.resolveServerIP("-A"), "");

        CfgShare alice("code", "vtest_alice", "", "", "", "", "", "", 0, "");
        CfgMount mount("PEERSRV", "pub", "", "u", "pw", "", CfgMount::TYPE_USER);
        std::string location = "//PEERSRV/pub";
        LocalShare share;
        tools.mapShare(&alice, &mount, "PEERSRV", "pub", location, share);
        const std::vector<std::string> args = recorded(install);
        ASSERT_GE(args.size(), 4u);
        EXPECT_TRUE(startsWith(args[3], "ip=10.213.7.2,iocharset=utf8,")) << args[3];
    }, 150);
}

}  // namespace
}  // namespace tov_shared
