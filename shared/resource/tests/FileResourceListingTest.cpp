// Describing and listing against real folders: a large folder paged to its
// end, the windows of unpaged listings, hidden, blocked and Samba-hidden
// entries, the virtual, network, UPnP and report roots, the account's real
// rights on each entry, and the thumbnail modes.
#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pwd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "common/InstalledInstance.h"
#include "common/JsonNode.h"
#include "common/Exceptions.h"
#include "common/User.h"
#include "common/tests/ForkedTest.h"
#include "common/tests/LogCapture.h"
#include "common/tests/TestSupport.h"
#include "common/tests/suite/TestPaths.h"
#include "config/DataHandler.h"
#include "config/SMBConfig.h"
#include "device/IDeviceThumbnails.h"
#include "device/ISMBManager.h"
#include "network/INetworkManager.h"
#include "network/SMBServerList.h"
#include "reports/Reports.h"
#include "shared/lightAPI/JsonTree.h"
#include "shared/lightAPI/ResourceType.h"
#include "shared/resource/FileResourceHandler.h"
#include "shared/resource/Shares.h"
#include "shared/resource/tests/FakeNetwork.h"
#include "shared/resource/tests/FixedShares.h"
#include "shared/resource/tests/SambaRules.h"
#include "thumbs/Thumbnails.h"

namespace tov_shared {
namespace {

using testing_support::TempDir;
using testing_support::writeText;
using resource_test::SambaRules;

using resource_test::FakeNetwork;
using resource_test::FixedShares;

// Denies reading for names that contain "samba-hidden" and allows everything else, so a listing
// shows whether it asks the manager about each entry's name.
class HidingSMB : public ISMBManager {
public:
    bool canRead(const std::string& name, const std::string&) override {
        return name.find("samba-hidden") == std::string::npos;
    }
    bool canWrite(const std::string&, const std::string&) override { return true; }
};

// Switches the calling thread's file-system identity, and back on exit.
class FsIdentity {
public:
    // setfsuid and setfsgid return the previous id, so one call both switches and saves. Inside
    // the parentheses the names mean the parameters, outside them the members. Linux lets only a
    // privileged process take a foreign id; leaving user 0 this way drops the file-system
    // capabilities but not the right to set the group, so the second call still works.
    FsIdentity(uid_t uid, gid_t gid)
        : uid(static_cast<uid_t>(::setfsuid(uid))), gid(static_cast<gid_t>(::setfsgid(gid))) {}
    // Here the names mean the members, which hold the ids from before the switch. Restoring in the
    // destructor covers an early return from a failed ASSERT too.
    ~FsIdentity() {
        ::setfsgid(gid);
        ::setfsuid(uid);
    }
    // A copy would restore the old identity when it ends, while the original is still in use.
    FsIdentity(const FsIdentity&) = delete;
    FsIdentity& operator=(const FsIdentity&) = delete;

private:
    // Members are initialised in the order of their declaration, so the user is switched before
    // the group.
    uid_t uid;
    gid_t gid;
};

// Keeps the order of the response, so comparing two results also compares the order of their
// entries.
std::vector<std::string> namesOf(const GetChildrenResponse& response) {
    std::vector<std::string> names;
    for (const LightResourceInfo& entry : response.getList()) names.push_back(entry.getName());
    return names;
}

class FileResourceListingTest : public ::testing::Test {
protected:
    void SetUp() override {
        docs = dir / "Documents";
        ::mkdir(docs.c_str(), 0755);
        // Docs is the one share with a real folder. The other three have scheme roots, which send
        // the handler down its network, UPnP and report branches.
        list.entries = {Share("Docs", docs, ResourceType::HOME), Share("Network", "smb://", ResourceType::NETWORK),
                        Share("Media", "upnp://", ResourceType::UPNP), Share("Reports", "rpt://", ResourceType::REPORTS)};
        list.regenerate();
    }

    // Turns a call into the text of its exception, so a test can compare messages. A call that
    // returns gives "no exception", which makes a missing failure readable in the test's output.
    // Results have to leave the call through its captures.
    std::string failure(const std::function<void()>& call) {
        try {
            call();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "no exception";
    }

    TempDir dir;
    std::string docs;
    // The handler points to this list, so the list has to be declared first and destroyed last.
    FixedShares list;
    FileResourceHandler handler{&list, FileResourceHandler::THUMBNAILS_NONE};
};

TEST_F(FileResourceListingTest, APagedFolderListsEveryEntryExactlyOnceAndResumesItsStream) {
    // With pages of 100, 250 files give two full pages and a last one of 50, which the loop
    // recognises by its size.
    for (int i = 0; i < 250; ++i) writeText(docs + "/f" + std::to_string(i), "x");
    // A multiset keeps repeated names, so an entry listed on two pages raises the total above 250.
    std::multiset<std::string> seen;
    std::vector<int64_t> tokens;
    int64_t token = 0;
    // The bound ends the test if a token stops advancing; three pages are enough when all is well.
    for (int page = 0; page < 10; ++page) {
        const GetChildrenResponse response = handler.getChildren("/Docs", LightPagination(token, 100), true);
        EXPECT_LE(response.getList().size(), 100u);
        // A paged listing counts the entries of its page, while an unpaged window reports the
        // whole folder's count.
        EXPECT_EQ(response.getChildCount(), static_cast<int32_t>(response.getList().size()));
        for (const std::string& name : namesOf(response)) seen.insert(name);
        token = response.getPageToken();
        tokens.push_back(token);
        if (response.getList().size() < 100) break;
    }
    // At the end the token is the number of entries; asked again, the end
    // answers an empty page with the same token.
    EXPECT_EQ(tokens, (std::vector<int64_t>{100, 200, 250}));
    const GetChildrenResponse after = handler.getChildren("/Docs", LightPagination(250, 100), true);
    EXPECT_TRUE(after.getList().empty());
    EXPECT_EQ(after.getPageToken(), 250);
    ASSERT_EQ(seen.size(), 250u);
    for (int i = 0; i < 250; ++i) EXPECT_EQ(seen.count("f" + std::to_string(i)), 1u) << i;
    // The finished listing leaves no stream open.
    std::vector<std::string> whole;
    // This listing has to start from the first entry. Had it picked up a stream left over from the
    // paging, it would return fewer than 250.
    EXPECT_EQ(handler.generateFileList("/Docs", File(docs), whole, true, std::nullopt), 250);
    EXPECT_EQ(whole.size(), 250u);

    // A token is a position, not a handle: another handler resumes it alike.
    const GetChildrenResponse first = handler.getChildren("/Docs", LightPagination(0, 100), true);
    FileResourceHandler other(&list, FileResourceHandler::THUMBNAILS_NONE);
    // The second handler has not seen the first page, so it must find position 100 in the folder
    // by itself, while the first one may go on from where it stood.
    EXPECT_EQ(namesOf(other.getChildren("/Docs", LightPagination(100, 100), true)),
              namesOf(handler.getChildren("/Docs", LightPagination(first.getPageToken(), 100), true)));
}

TEST_F(FileResourceListingTest, UnpagedWindowsCountEveryNameAndRefuseAStartPastTheEnd) {
    for (int i = 0; i < 12; ++i) writeText(docs + "/n" + std::to_string(i), "x");
    // The order of names in a folder is not specified, so the full listing serves as the reference
    // for the windows taken from it.
    const std::vector<std::string> all = namesOf(handler.getChildren("/Docs", LightPagination(), false));
    ASSERT_EQ(all.size(), 12u);
    const GetChildrenResponse window = handler.getChildren("/Docs", LightPagination(5, 10), false);
    // Start 5 with count 10 would end at 15; the window is cut at the 12 names there are and holds
    // 7.
    EXPECT_EQ(namesOf(window), std::vector<std::string>(all.begin() + 5, all.end()));
    // The count is that of all names, not of the 7 in the window, and the token is the position
    // after the window's last name.
    EXPECT_EQ(window.getChildCount(), 12);
    EXPECT_EQ(window.getPageToken(), 12);
    // A start equal to the number of names is the end and gives an empty window; one more, 13, is
    // past it and is refused.
    EXPECT_TRUE(handler.getChildren("/Docs", LightPagination(12, 10), false).getList().empty());
    EXPECT_EQ(failure([&] { handler.getChildren("/Docs", LightPagination(13, 10), false); }),
              "Invalid argument (pagination) passed to getChildren. Probable cause, request from previous session");
}

// Pages at the 64-bit edges: a window of the names or the pagination
// failure, paged or not, never a wrapped window.
TEST_F(FileResourceListingTest, EdgePagesGiveAWindowOrTheFailure) {
    for (int i = 0; i < 12; ++i) writeText(docs + "/n" + std::to_string(i), "x");
    const std::vector<std::string> all = namesOf(handler.getChildren("/Docs", LightPagination(), false));
    ASSERT_EQ(all.size(), 12u);
    // Each value is used as start and as count, which makes 25 pairs, with the sums that would
    // overflow among them.
    const int64_t edges[] = {INT64_MIN, -1, 0, 5, INT64_MAX};
    for (int64_t start : edges) {
        for (int64_t count : edges) {
            const std::string what = std::to_string(start) + "," + std::to_string(count);
            // A negative start or count is refused, and so is a start past the 12 names. A large
            // count is valid and gets cut.
            const bool valid = start >= 0 && count >= 0 && start <= 12;
            std::vector<std::string> names;
            // The names leave through the capture. If a valid pair threw, they would stay empty
            // and fail the comparison below, since none of the valid windows here is empty.
            const std::string failed = failure([&] {
                names = namesOf(handler.getChildren("/Docs", LightPagination(start, count), false));
            });
            if (!valid) {
                EXPECT_EQ(failed, "Invalid argument (pagination) passed to getChildren. Probable cause, request "
                                  "from previous session")
                    << what;
                continue;
            }
            // A count of 0 means no limit. The count is compared with what is left, 12 - start,
            // because start + count would overflow for 5 and INT64_MAX. So 5,5 ends at 10, while
            // 5,INT64_MAX and 5,0 end at 12.
            const int64_t end = count == 0 || count >= 12 - start ? 12 : start + count;
            EXPECT_EQ(names, std::vector<std::string>(all.begin() + start, all.begin() + end)) << what;
            // Paged, the start is a directory position: a window or nothing.
            std::vector<std::string> paged;
            // The returned text is dropped on purpose: a failure is as good as a window here, and
            // the size is what gets checked.
            failure([&] { paged = namesOf(handler.getChildren("/Docs", LightPagination(start, count), true)); });
            EXPECT_LE(paged.size(), all.size()) << what;
        }
    }
}

// The folder gets one entry of each kind: a dot file, a plain file, one the manager denies, a
// blocked folder and a FIFO.
TEST_F(FileResourceListingTest, HiddenEntriesAreMarkedBlockedAndSambaHiddenOnesLeave) {
    writeText(docs + "/.dotfile", "x");
    writeText(docs + "/plain.txt", "x");
    writeText(docs + "/samba-hidden.txt", "x");
    ::mkdir((docs + "/blocked").c_str(), 0755);
    ::mkfifo((docs + "/pipe").c_str(), 0644);
    HidingSMB smb;
    handler.setSMBManager(&smb);
    // The settings object is shared by the whole process, so the blocked path is added in a child
    // and ends with it.
    testing_support::runForked([&] {
        DataHandler::getSettings()->addBlockPath(docs + "/blocked");
        std::map<std::string, bool> hidden;
        const GetChildrenResponse listing = handler.getChildren("/Docs", LightPagination(), false);
        for (const LightResourceInfo& entry : listing.getList())
            hidden[entry.getName()] = entry.isHidden();
        // The dot file stays in the listing and carries the hidden mark. The blocked folder, the
        // denied file and the FIFO are missing altogether, as the exact comparison of the map
        // shows.
        EXPECT_EQ(hidden, (std::map<std::string, bool>{{".dotfile", true}, {"plain.txt", false}}));
    });
}

TEST_F(FileResourceListingTest, SambaRulesOfTheAccountHideWholeShares) {
    // The Samba rules are worked out for a real system account, so the test is skipped where the
    // fixture users have not been created.
    if (!::getpwnam("vtest_alice")) GTEST_SKIP() << "fixture users missing: run scripts/make-fixtures.sh";
    const std::string conf = std::string(TEST_SOURCE_DIR) + "/fixtures/smb.conf";
    // testparm checks the fixture first, so a broken configuration fails here with testparm's own
    // words and not later as a puzzling listing.
    const std::string check = "testparm -s '" + conf + "' >/dev/null 2>'" + (dir / "testparm.err") + "'";
    ASSERT_EQ(std::system(check.c_str()), 0) << testing_support::readAll(dir / "testparm.err");

    const std::string hidden = dir / "hidden";
    ::mkdir(hidden.c_str(), 0755);
    writeText(hidden + "/h.txt", "x");
    writeText(docs + "/d.txt", "x");
    // A new entry reaches the handler through the regeneration, so both steps are needed.
    list.entries.push_back(Share("Hidden", hidden, ResourceType::ROOT));
    list.regenerate();
    const User alice("vtest_alice", "Alice-Pass-1", "", false);
    SMBConfig config;
    ASSERT_TRUE(config.load(alice, {conf}));
    SambaRules rules(config, alice);
    handler.setSMBManager(&rules);
    EXPECT_EQ(namesOf(handler.getChildren("/Docs", LightPagination(), false)), std::vector<std::string>{"d.txt"});
    // The folder holds h.txt, so an empty list can come only from the rules. A share that is
    // hidden from the account answers as an empty folder and does not throw.
    const GetChildrenResponse none = handler.getChildren("/Hidden", LightPagination(), false);
    EXPECT_TRUE(none.getList().empty());
    EXPECT_EQ(none.getChildCount(), 0);
}

TEST_F(FileResourceListingTest, LocalDescriptions) {
    writeText(docs + "/notes.txt", "plain ascii text\n");
    // In a child: the capture's logger lives and ends there.
    testing_support::runForked([&] {
        testing_support::LogCapture& log = testing_support::LogCapture::instance();
        log.mark();
        // Describing a missing file does not throw: the failure comes back inside the description,
        // with its message, its type and the name taken from the path.
        const LightResourceInfo missing = handler.getVirtualInfo("/Docs/missing.txt", false, true);
        EXPECT_EQ(missing.getMessageError(), "File does not exist");
        EXPECT_EQ(missing.getErrorType().getName(), ERROR_TYPE_FILE_NOT_FOUND.getName());
        EXPECT_EQ(missing.getName(), "missing.txt");
        // A missing file is a failure like any other: its line names the path.
        const std::string line = "Error while processing info for: " + docs + "/missing.txt : File does not exist";
        ASSERT_TRUE(log.waitFor(line)) << log.text();
        const std::string text = log.text();
        const size_t at = text.find(line);
        // Steps back to the start of the line that holds the message. If it is the first line,
        // rfind gives npos, and adding 1 wraps round to 0, the start of the text.
        const size_t begin = text.rfind('\n', at) + 1;
        // Looks only at the part of that line before the message, so an [ERROR] on some other line
        // cannot satisfy the check.
        EXPECT_NE(text.substr(begin, at - begin).find("[ERROR]"), std::string::npos) << text;
    });

    const LightResourceInfo notes = handler.getVirtualInfo("/Docs/notes.txt", false, true);
    EXPECT_EQ(notes.getContentType(), "text/plain");
    // The 16 characters of the text and its newline.
    EXPECT_EQ(notes.getSize(), 17);
    EXPECT_FALSE(notes.isTraversable());
    EXPECT_GT(notes.getDateLastModified(), 0);
    // The first flag asks for the character set too; without it the same file is plain
    // "text/plain".
    EXPECT_EQ(handler.getVirtualInfo("/Docs/notes.txt", true, true).getContentType().rfind("text/plain; charset=", 0), 0u);

    const LightResourceInfo folder = handler.getInfo(File(docs), false, false);
    EXPECT_TRUE(folder.isTraversable());
    EXPECT_EQ(folder.getSize(), -1);
    // A folder that is the root of a share gets the share's type as its icon, even when it is
    // described by its real path.
    EXPECT_EQ(folder.getIconType(), ResourceType::HOME);
    EXPECT_EQ(handler.getInfo(File("/"), false, false).getName(), "Computer");
    EXPECT_EQ(handler.getVirtualInfo("/", false, true).getName(), "Computer");
    const LightResourceInfo shareRoot = handler.getVirtualInfo("/Docs", false, true);
    EXPECT_EQ(shareRoot.getName(), "Docs");
    // The root of a share is described from the share and not from the folder behind it, so it has
    // no modification time and reports 0.
    EXPECT_EQ(shareRoot.getDateLastModified(), 0);
}

TEST_F(FileResourceListingTest, RightsAreTheAccountsOwn) {
    writeText(docs + "/mine.txt", "x", 0644);
    // mkdir cuts its mode by the umask, so the exact bits are set with chmod afterwards. In an
    // open folder anyone may remove entries; with the sticky bit only the owner of the entry or of
    // the folder may, or a privileged user.
    const std::string open = dir / "open";
    const std::string sticky = dir / "sticky";
    ::mkdir(open.c_str(), 0777);
    ::mkdir(sticky.c_str(), 0777);
    ::chmod(open.c_str(), 0777);
    ::chmod(sticky.c_str(), 01777);
    // The temporary folder is set to 0755 below, because the other account has to pass through it
    // to reach these files.
    writeText(open + "/f", "x", 0644);
    writeText(sticky + "/f", "x", 0666);
    ::chmod(dir.path.c_str(), 0755);

    struct Case {
        std::string path;
        bool writable, deleteable;
    };
    // Writing depends on the file's mode, deleting on its folder. mine.txt is 0644 in a 0755
    // folder, so neither is allowed. open/f is 0644 in a 0777 folder: it can be deleted but not
    // written. sticky/f is 0666 under the sticky bit, which turns that round.
    const Case asNobody[] = {{docs + "/mine.txt", false, false}, {open + "/f", false, true}, {sticky + "/f", true, false}};
    {
        // The block ends this identity before the same file is described again as root below.
        FsIdentity nobody(65534, 65534);
        for (const Case& c : asNobody) {
            const LightResourceInfo info = handler.getInfo(File(c.path), false, false);
            EXPECT_EQ(info.isWritable(), c.writable) << c.path;
            EXPECT_EQ(info.isDeleteable(), c.deleteable) << c.path;
            // Renaming changes the folder just as deleting does, so the two rights go together.
            EXPECT_EQ(info.isRenamable(), c.deleteable) << c.path;
        }
    }
    const LightResourceInfo asRoot = handler.getInfo(File(docs + "/mine.txt"), false, false);
    EXPECT_TRUE(asRoot.isWritable());
    EXPECT_TRUE(asRoot.isDeleteable());
}

// Each listed entry is described exactly as describing it alone describes
// it, under the account's identity: rights, links followed to what they
// name, and entries of a folder the account may read but not search.
TEST_F(FileResourceListingTest, ListedEntriesAreDescribedAsEachAloneIsDescribed) {
    const std::string open = dir / "open";
    const std::string sticky = dir / "sticky";
    const std::string readOnly = dir / "read-only";
    // The content is made while the folder is 0755, and the final mode is set last, free of the
    // umask. All three folders get the same entries, so differences in the results come from the
    // folder's mode and the account.
    for (const auto& [folder, mode] : {std::pair<std::string, mode_t>{open, 0777}, {sticky, 01777}, {readOnly, 0755}}) {
        ::mkdir(folder.c_str(), 0755);
        writeText(folder + "/mine.txt", "x", 0644);
        writeText(folder + "/anyone.txt", "xyz", 0666);
        ::mkdir((folder + "/sub").c_str(), 0755);
        // A relative link to a neighbour, an absolute one to a folder elsewhere and one to
        // nothing: the first two are described as their targets, the third is left out.
        ASSERT_EQ(::symlink("anyone.txt", (folder + "/to-file").c_str()), 0);
        ASSERT_EQ(::symlink(docs.c_str(), (folder + "/to-folder").c_str()), 0);
        ASSERT_EQ(::symlink("missing", (folder + "/dangling").c_str()), 0);
        ::chmod(folder.c_str(), mode);
    }
    // Readable, not searchable, for others.
    ::chmod(readOnly.c_str(), 0744);
    ::chmod(dir.path.c_str(), 0755);
    list.entries.push_back(Share("Open", open, ResourceType::ROOT));
    list.entries.push_back(Share("Sticky", sticky, ResourceType::ROOT));
    list.entries.push_back(Share("ReadOnly", readOnly, ResourceType::ROOT));
    list.regenerate();

    // The whole JSON text is compared, so a difference in any field it carries is noticed, not
    // just in those a test would think of naming.
    const auto text = [](const LightResourceInfo& info) { return Json::toString(JsonTree(info.toJSON()).get()); };
    struct Case {
        const char* share;
        const std::string* folder;
        uid_t uid;
        size_t described;  // entries with a size, not an error
    };
    // The five described entries are two files, a folder and two good links. With mode 0744 the
    // other account can read the names in ReadOnly but not look at the entries themselves, so none
    // of them gets a size and the count is 0.
    const Case cases[] = {{"/Open", &open, 0, 5},         {"/Open", &open, 65534, 5},
                          {"/Sticky", &sticky, 0, 5},     {"/Sticky", &sticky, 65534, 5},
                          {"/ReadOnly", &readOnly, 0, 5}, {"/ReadOnly", &readOnly, 65534, 0}};
    for (const Case& c : cases) {
        // The identity lasts for the whole round, so the listing and each single description are
        // made with the same rights.
        FsIdentity account(c.uid, c.uid);
        for (const bool paged : {false, true}) {
            // A limit of 100 is above the number of entries, so the paged and the unpaged way must
            // both give the complete folder.
            const GetChildrenResponse listing = handler.getChildren(c.share, LightPagination(0, 100), paged);
            std::set<std::string> names;
            size_t described = 0;
            for (const LightResourceInfo& entry : listing.getList()) {
                names.insert(entry.getName());
                const LightResourceInfo alone = handler.getInfo(File(*c.folder + "/" + entry.getName()), false, false);
                EXPECT_EQ(text(entry), text(alone)) << c.share << " as " << c.uid;
                // An entry that could not be examined still appears, with an error text in place
                // of its details, and is not counted here.
                if (entry.getMessageError().empty()) ++described;
            }
            // The dangling link is not listed; the others name what they
            // point to, and where the folder is not searchable they are
            // not listed either.
            std::set<std::string> expected = {"anyone.txt", "mine.txt", "sub"};
            if (c.described) expected.insert({"to-file", "to-folder"});
            EXPECT_EQ(names, expected) << c.share << " as " << c.uid;
            EXPECT_EQ(described, c.described) << c.share << " as " << c.uid;
        }
    }
    FsIdentity nobody(65534, 65534);
    std::map<std::string, std::tuple<bool, bool, int64_t>> rights;  // writable, deleteable, size
    const GetChildrenResponse listing = handler.getChildren("/Sticky", LightPagination(), false);
    for (const LightResourceInfo& entry : listing.getList())
        rights[entry.getName()] = {entry.isWritable(), entry.isDeleteable(), entry.getSize()};
    // A link shows the rights and size of its target: to-file is writable with 3 bytes like
    // anyone.txt, and to-folder is not writable because Documents is 0755. Folders have size -1.
    // Nothing here can be deleted, because the account owns neither the entries nor the sticky
    // folder.
    const std::map<std::string, std::tuple<bool, bool, int64_t>> expected = {
        {"anyone.txt", {true, false, 3}}, {"mine.txt", {false, false, 1}}, {"sub", {false, false, -1}},
        {"to-file", {true, false, 3}},    {"to-folder", {false, false, -1}}};
    EXPECT_EQ(rights, expected);
}

// A long page is described in two halves at once: every entry of it, in
// every window, is still described as it alone is under the account's
// identity, in the folder's order.
TEST_F(FileResourceListingTest, ALongPageIsDescribedEntryByEntryUnderTheAccount) {
    const std::string big = dir / "big";
    ::mkdir(big.c_str(), 0777);
    ::chmod(big.c_str(), 0777);
    ::chmod(dir.path.c_str(), 0755);
    // Four kinds of entry take turns, which gives 175 of each and mixes them through the whole
    // page.
    constexpr int files = 700;
    for (int i = 0; i < files; ++i) {
        const std::string n = std::to_string(i);
        // The contents follow the number, so sizes differ between entries: mine-4 holds 1 byte,
        // anyone-697 holds 6. A description that ended up at the wrong entry would show.
        switch (i % 4) {
            case 0: writeText(big + "/mine-" + n + ".txt", n, 0644); break;
            case 1: writeText(big + "/anyone-" + n + ".jpg", n + n, 0666); break;
            case 2: ::mkdir((big + "/sub-" + n).c_str(), 0755); break;
            // The target was made two rounds earlier: 7 % 4 is 3, so to-7 points to anyone-5.jpg,
            // and 5 % 4 is 1. No link dangles, so all 700 entries are listed.
            default: ASSERT_EQ(::symlink(("anyone-" + std::to_string(i - 2) + ".jpg").c_str(),
                                         (big + "/to-" + n).c_str()), 0);
        }
    }
    list.entries.push_back(Share("Big", big, ResourceType::ROOT));
    list.regenerate();
    const auto text = [](const LightResourceInfo& info) { return Json::toString(JsonTree(info.toJSON()).get()); };

    struct Window {
        bool paged;
        int64_t start, count;
        size_t entries;
    };
    // A limit above the total gives all 700, and so does an unpaged count of 0. The window 123+400
    // lies inside the folder and ends at 523, so it also tries a start that is not 0.
    const Window windows[] = {{true, 0, 1000, files}, {true, 0, 500, 500}, {false, 0, 0, files},
                              {false, 123, 400, 400}, {false, 0, 300, 300}};
    // Taken once, before the identity changes, as the folder's order that every window is held
    // against.
    const std::vector<std::string> all = namesOf(handler.getChildren("/Big", LightPagination(), false));
    ASSERT_EQ(all.size(), static_cast<size_t>(files));
    for (const uid_t uid : {uid_t(0), uid_t(65534)}) {
        FsIdentity account(uid, uid);
        for (const Window& w : windows) {
            const GetChildrenResponse listing =
                handler.getChildren("/Big", LightPagination(w.start, w.count), w.paged);
            // This has to be an ASSERT: the comparison below walks the reference list by the
            // window's length and could run past its end if the length were wrong.
            ASSERT_EQ(listing.getList().size(), w.entries) << w.start << "+" << w.count << " as " << uid;
            const std::vector<std::string> names = namesOf(listing);
            // The paged windows here all begin at position 0; an unpaged one is compared from its
            // own start, such as the 124th name for start 123.
            EXPECT_TRUE(std::equal(names.begin(), names.end(), all.begin() + (w.paged ? 0 : w.start)))
                << w.start << "+" << w.count << " as " << uid;
            for (const LightResourceInfo& entry : listing.getList()) {
                const LightResourceInfo alone = handler.getInfo(File(big + "/" + entry.getName()), false, false);
                EXPECT_EQ(text(entry), text(alone)) << entry.getName() << " as " << uid;
                EXPECT_TRUE(entry.getMessageError().empty()) << entry.getName() << " as " << uid;
                // Root may write everything, the account only the files
                // anyone may write and the links to them.
                const bool anyones = entry.getName().rfind("anyone-", 0) == 0 || entry.getName().rfind("to-", 0) == 0;
                EXPECT_EQ(entry.isWritable(), uid == 0 || anyones) << entry.getName() << " as " << uid;
            }
        }
    }
}

TEST_F(FileResourceListingTest, VirtualRootNetworkAndUpnpRoots) {
    // Listing the virtual root regenerates the shares each time. "/" and "" both name it, hence
    // two more generations.
    const int before = list.generations;
    const GetChildrenResponse root = handler.getChildren("/", LightPagination(), false);
    handler.getChildren("", LightPagination(), false);
    EXPECT_EQ(list.generations, before + 2);
    EXPECT_EQ(namesOf(root), (std::vector<std::string>{"Docs", "Network", "Media", "Reports"}));
    EXPECT_EQ(root.getChildCount(), 4);
    // The entries follow the order of the share list, so the second one is the network root.
    const LightResourceInfo network = *std::next(root.getList().begin());
    EXPECT_EQ(network.getIconType(), ResourceType::NETWORK);
    // The values are joined with "or", so a single right granted to the network root fails the
    // check.
    EXPECT_FALSE(network.isShareable() || network.isSearchable() || network.isWritable() ||
                 network.isCopyable() || network.isCache() || network.isDeleteable());
    const LightResourceInfo docsEntry = root.getList().front();
    // A share can be shared on and opened, but the share itself cannot be deleted or renamed,
    // whatever the rights on its folder are.
    EXPECT_TRUE(docsEntry.isShareable() && docsEntry.isCache() && docsEntry.isTraversable());
    EXPECT_FALSE(docsEntry.isDeleteable() || docsEntry.isRenamable());

    // Without a network manager the network root is an empty folder and can still be described,
    // while any path below it is an error.
    EXPECT_TRUE(handler.getChildren("/Network", LightPagination(), false).getList().empty());
    EXPECT_EQ(handler.getVirtualInfo("/Network", false, false).getName(), "Network");
    EXPECT_EQ(failure([&] { handler.getChildren("/Network/srv/share", LightPagination(), false); }),
              "Network resource not found: /Network/srv/share");
    EXPECT_EQ(failure([&] { handler.getVirtualInfo("/Network/srv", false, true); }),
              "Network resource not found: /Network/srv");

    EXPECT_TRUE(handler.getChildren("/Media", LightPagination(), false).getList().empty());
    // The message names the first segment after the label, the server, and not the rest of the
    // path.
    EXPECT_EQ(failure([&] { handler.getChildren("/Media/server1/0/4", LightPagination(), false); }),
              "Invalid UPnP path root: server1");
    EXPECT_EQ(failure([&] { handler.getVirtualInfo("/Media/server2", false, true); }),
              "Invalid UPnP path root: server2");
    EXPECT_THROW(handler.getChildren("/Media/x", LightPagination(), false), upnp_exception);
    EXPECT_THROW(handler.getChildren("/Nowhere", LightPagination(), false), file_not_found_exception);
    // A missing folder under a known label is a different failure from an unknown label, so
    // callers can tell the two apart by class.
    EXPECT_THROW(handler.getChildren("/Docs/missing", LightPagination(), false), traversable_exception);
}

TEST_F(FileResourceListingTest, ReportEntriesJoinTheFirstPageOnly) {
    writeText(docs + "/a", "x");
    writeText(docs + "/b", "x");
    // In each entry "virtual" says where the report shows up: "path" is the folder and "name" the
    // name in it. So r.csv joins Docs, and s.csv appears under the report root.
    writeText(dir / "dbgen.json", R"({"whitelist": [
        {"vessolin.resource-script": "true", "vessolin.smb-path": "/tmp/r.csv",
         "virtual": {"path": "/Docs", "name": "r.csv"}},
        {"vessolin.resource-script": "true", "vessolin.smb-path": "/tmp/s.csv",
         "virtual": {"path": "/Reports", "name": "s.csv"}}]})");
    testing_support::runForked([&] {
        Reports whitelist;
        // Installs the local whitelist as the process's instance for the length of the scope. The
        // whitelist is declared first, so it is still alive when the scope ends.
        const InstalledInstance<Reports>::Scope installed(whitelist);
        whitelist.loadWhitelist(dir / "dbgen.json");
        // The page limit is 1, yet two entries come back: the report is added behind the page's
        // file and does not use up the limit.
        const GetChildrenResponse first = handler.getChildren("/Docs", LightPagination(0, 1), true);
        EXPECT_EQ(namesOf(first).back(), "r.csv");
        EXPECT_EQ(first.getChildCount(), 2);
        // The token counts the folder's own entries, so the report does not shift it, and the next
        // page holds the second file alone.
        const GetChildrenResponse second = handler.getChildren("/Docs", LightPagination(first.getPageToken(), 1), true);
        EXPECT_EQ(second.getList().size(), 1u);
        EXPECT_NE(namesOf(second).back(), "r.csv");
        // Start 1 is not the first page in the unpaged way either: of the two files one is left,
        // and no report is added.
        EXPECT_EQ(namesOf(handler.getChildren("/Docs", LightPagination(1, 0), false)).size(), 1u);

        // The report root lists the entries assigned to it; r.csv belongs to Docs and stays out.
        const GetChildrenResponse reports = handler.getChildren("/Reports", LightPagination(), false);
        EXPECT_EQ(namesOf(reports), std::vector<std::string>{"s.csv"});
        EXPECT_EQ(handler.getVirtualInfo("/Reports", false, false).getName(), "Reports");
        const LightResourceInfo report = handler.getVirtualInfo("/Reports/s.csv", false, true);
        EXPECT_EQ(report.getName(), "s.csv");
        EXPECT_EQ(report.getIconType(), ResourceType::REPORT);
    });
}

// Answers each request with the same text and records the path, so a test can see which requests
// reached the device.
class CountingThumbnails : public IDeviceThumbnails {
public:
    std::unique_ptr<std::string> getThumbnail(const std::string& path, const GetResourceParams&) override {
        asked.push_back(path);
        return std::make_unique<std::string>("jpeg");
    }
    std::vector<std::string> asked;
};

TEST_F(FileResourceListingTest, ThumbnailsComeFromTheDeviceForLocalFilesOnly) {
    writeText(docs + "/p.jpg", "x");
    const GetResourceParams params;
    // Without a device to ask, the answer is null and not an exception, even though the file
    // exists.
    EXPECT_EQ(handler.getThumbnail("/Docs/p.jpg", params), nullptr);
    CountingThumbnails device;
    handler.setThumbnails(&device);
    const std::unique_ptr<std::string> made = handler.getThumbnail("/Docs/p.jpg", params);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(*made, "jpeg");
    // UPnP and report paths give null as well, although a device is now set.
    EXPECT_EQ(handler.getThumbnail("/Media/server/1", params), nullptr);
    EXPECT_EQ(handler.getThumbnail("/Reports/x", params), nullptr);
    // One request in all, with the real path and not the virtual one: the other paths were turned
    // away before the device was asked.
    EXPECT_EQ(device.asked, std::vector<std::string>{docs + "/p.jpg"});
    // Credentials need a network manager to take them.
    EXPECT_THROW(handler.authorizeResource(GetResourceAuthorizeParams::fromJSON(R"({"path": "/Network/srv"})")),
                 std::logic_error);
}

TEST_F(FileResourceListingTest, ThumbnailModes) {
    testing_support::runForked([&] {
        // The extension list belongs to the process, so it is filled in a child and does not reach
        // other tests.
        for (const char* extension : {"bmp", "bmp2", "png", "jpg", "jpeg", "gif"}) Thumbnails::addExtension(extension);
        struct Case {
            int32_t mode;
            const char* path;
            bool expected;
        };
        // Mode 0 refuses even a JPEG. Mode 1 accepts JPEG but not PNG, and mode 2 accepts the
        // registered extensions; upper case makes no difference. The unknown mode 3 behaves like
        // 0. No file is made for these paths, so the name alone decides.
        const Case cases[] = {{0, "/p/photo.jpg", false}, {1, "/p/photo.JPG", true}, {1, "/p/photo.png", false},
                              {2, "/p/photo.JPG", true},  {2, "/p/photo.png", true}, {2, "/p/x.bmp2", true},
                              {2, "/p/x.txt", false},     {3, "/p/photo.jpg", false}};
        for (const Case& c : cases) {
            const FileResourceHandler rooted("/", c.mode);
            EXPECT_EQ(rooted.hasThumbnail(c.path), c.expected) << c.mode << " " << c.path;
        }
    });
}

TEST_F(FileResourceListingTest, TheNetworkRootAndServersAnswerFromTheNetworkManager) {
    FakeNetwork network;
    network.servers = {"FILES", "PRINTS"};
    network.shareNames = {"pub", "priv"};
    handler.setNetworkManager(&network);
    // A value other than the default, to be found again on a listed share below.
    handler.setSecurity(2);

    const GetChildrenResponse root = handler.getChildren("/Network", LightPagination(), false);
    EXPECT_EQ(namesOf(root), (std::vector<std::string>{"FILES", "PRINTS"}));
    EXPECT_EQ(root.getChildCount(), 2);
    for (const LightResourceInfo& server : root.getList()) {
        EXPECT_EQ(server.getIconType(), ResourceType::SERVER);
        EXPECT_FALSE(server.isCopyable() || server.isWritable() || server.isDeleteable() || server.isRenamable());
    }
    EXPECT_EQ(handler.getVirtualInfo("/Network", false, false).getName(), "Network");

    // Start 1 without a limit skips "pub", and the count still covers both shares.
    const GetChildrenResponse shares = handler.getChildren("/Network/FILES", LightPagination(1, 0), false);
    EXPECT_EQ(namesOf(shares), std::vector<std::string>{"priv"});
    EXPECT_EQ(shares.getChildCount(), 2);
    EXPECT_EQ(shares.getList().front().getSecurity(), 2);
    const LightResourceInfo server = handler.getVirtualInfo("/Network/FILES", false, true);
    EXPECT_EQ(server.getName(), "FILES");
    // Nothing at a server has a thumbnail, whatever the manager says.
    EXPECT_FALSE(server.isHasThumbnail());
    // The network root leaves no entry in this record; the first one carries the server's name
    // together with the virtual path.
    ASSERT_EQ(network.asked.size(), 2u);
    EXPECT_NE(network.asked[0].find("FILES|/Network/FILES"), std::string::npos) << network.asked[0];
    // Listing servers and their shares, and describing a server, must not mount anything.
    EXPECT_TRUE(network.mounts.empty());
}

TEST_F(FileResourceListingTest, AShareIsListedAndDescribedThroughItsMount) {
    // A plain local folder plays the mounted share, so everything behind the mount is read from
    // real files.
    const std::string mount = dir / "mnt";
    ::mkdir(mount.c_str(), 0755);
    ::mkdir((mount + "/sub").c_str(), 0755);
    writeText(mount + "/sub/a.txt", "12345");
    writeText(mount + "/sub/b.txt", "x");
    FakeNetwork network;
    network.mountPoint = mount;
    handler.setNetworkManager(&network);

    // The path is taken apart as server FILES, share pub and the rest, sub; the listing then reads
    // sub below the mount point.
    const GetChildrenResponse listing = handler.getChildren("/Network/FILES/pub/sub", LightPagination(), false);
    std::vector<std::string> names = namesOf(listing);
    // The order in a folder is not fixed, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "b.txt"}));
    const LightResourceInfo file = handler.getVirtualInfo("/Network/FILES/pub/sub/a.txt", false, true);
    EXPECT_EQ(file.getName(), "a.txt");
    EXPECT_EQ(file.getSize(), 5);
    EXPECT_FALSE(file.isTraversable());
    // Each operation asks for its mount anew. A record holds the server, the share, the path
    // inside the share and the address to mount.
    EXPECT_EQ(network.mounts,
              (std::vector<std::string>{"FILES|pub|sub|//FILES/pub", "FILES|pub|sub/a.txt|//FILES/pub"}));

    std::string devicePath;
    std::string localPath;
    // True means that the path lies on a mount. With nothing behind the share's name, the local
    // path is the mount point itself.
    EXPECT_TRUE(handler.resolvePath("/Network/FILES/pub", devicePath, localPath, PathAccess::Write));
    EXPECT_EQ(localPath, mount);
    EXPECT_TRUE(handler.resolvePath("/Network/FILES/pub/sub/b.txt", devicePath, localPath, PathAccess::Read));
    EXPECT_EQ(localPath, mount + "/sub/b.txt");
    // A server alone has no mount, and no manager call is made for it.
    EXPECT_FALSE(handler.resolvePath("/Network/FILES", devicePath, localPath, PathAccess::Write));
    // The string still held the path from the call before, so the handler has to clear it;
    // otherwise a caller could work on the wrong file.
    EXPECT_TRUE(localPath.empty());
    // Two mounts from the listing and the description, and two from the resolved share paths; the
    // server alone added none.
    EXPECT_EQ(network.mounts.size(), 4u);

    // A failed mount reaches the caller unchanged.
    network.mountFailure = "Local share mapping failure: //FILES/priv";
    // The text set in the fake comes out word for word, and resolvePath below lets the same
    // failure through with its class intact.
    EXPECT_EQ(failure([&] { handler.getChildren("/Network/FILES/priv", LightPagination(), false); }),
              "Local share mapping failure: //FILES/priv");
    EXPECT_THROW(handler.resolvePath("/Network/FILES/priv/x", devicePath, localPath, PathAccess::Write),
                 network_authentication_exception);
}

}  // namespace
}  // namespace tov_shared
