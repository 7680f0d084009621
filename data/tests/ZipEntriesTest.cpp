// The entries of a folder zip, from a resource tree whose descriptions the
// test chooses over real folders: names below folders, top-level files, the
// share name of a network path, empty folders, duplicate names, mounted
// shares.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "common/Exceptions.h"
#include "common/tests/TestSupport.h"
#include "data/ZipEntry.h"
#include "shared/resource/tests/StreamlessResources.h"

using namespace tov_shared;

namespace {

// A tree of virtual paths over the folder disk: folders list their
// children; a description's name may differ from the path's last component
// (a network share's); a mounted path lies in a folder of its own.
class Tree : public resource_test::StreamlessResources {
public:
    Tree() { ::mkdir(disk.c_str(), 0755); }
    void folder(const std::string& path, const std::string& name, std::vector<std::string> children,
                const std::string& mount = "") {
        folders[path] = std::move(children);
        names[path] = name;
        if (!mount.empty()) mounts[path] = dir.file(mount);
        std::filesystem::create_directories(local(path));
    }
    void file(const std::string& path, const std::string& name) {
        names[path] = name;
        testing_support::writeText(local(path), "content");
    }
    std::string local(const std::string& path) {
        for (const auto& [mounted, at] : mounts)
            if (path.compare(0, mounted.size(), mounted) == 0) return at + path.substr(mounted.size());
        return disk + path;
    }
    LightResourceInfo getVirtualInfo(const std::string& path, bool, bool) override {
        if (!names.count(path)) throw file_not_found_exception("Resource not found: " + path);
        return LightResourceInfo(names[path], names[path], folders.count(path) > 0, 1, 0, "", {}, false, 0, false);
    }
    bool resolvePath(const std::string& path, std::string& devicePath, std::string& localPath, PathAccess) override {
        if (path.empty()) return false;
        if (!names.count(path)) throw file_not_found_exception("Resource not found: " + path);
        if (refused.count(path)) throw file_access_exception("Access denied: " + path);
        devicePath = disk + path;
        localPath = local(path);
        return localPath != devicePath;
    }
    GetChildrenResponse getChildren(const std::string& path, LightPagination, bool) override {
        std::list<LightResourceInfo> list;
        for (const std::string& child : folders.at(path)) list.push_back(getVirtualInfo(path + "/" + child, true, true));
        return GetChildrenResponse(list, static_cast<int32_t>(list.size()), 0);
    }
    void refreshServers() override {}
    int32_t getSecurity() override { return 0; }
    bool authorizeResource(const GetResourceAuthorizeParams&) override { return false; }
    void startSearch(const SearchStartParams&) override {}
    SearchUpdateResponse updateSearch(int64_t, bool) override { return SearchUpdateResponse(); }

    testing_support::TempDir dir;
    const std::string disk = dir.file("disk");
    std::map<std::string, std::vector<std::string>> folders;
    std::map<std::string, std::string> names;
    std::map<std::string, std::string> mounts;
    std::set<std::string> refused;
};

struct Collected {
    std::vector<std::string> devicePaths;
    std::vector<std::string> entryNames;
};

// The entries in walk order; a folder's own entries sorted, since the walk
// lists them in the folder's order.
Collected collect(Tree& tree, const std::vector<std::string>& paths) {
    Collected out;
    for (const ZipEntry& entry : resolveZipEntries(tree, paths)) {
        out.devicePaths.push_back(entry.file);
        out.entryNames.push_back(entry.name);
    }
    return out;
}

TEST(ZipEntries, FoldersNameTheirFilesAndEmptyFoldersAddNothing) {
    Tree tree;
    tree.folder("/Docs", "Docs", {"a.txt", "Sub", "Empty"});
    tree.file("/Docs/a.txt", "a.txt");
    tree.folder("/Docs/Sub", "Sub", {"b.txt"});
    tree.file("/Docs/Sub/b.txt", "b.txt");
    tree.folder("/Docs/Empty", "Empty", {});
    tree.file("/a.txt", "a.txt");
    tree.file("/b.txt", "b.txt");
    Collected folder = collect(tree, {"/Docs"});
    std::sort(folder.entryNames.begin(), folder.entryNames.end());
    std::sort(folder.devicePaths.begin(), folder.devicePaths.end());
    EXPECT_EQ((std::vector<std::string>{"Docs/Sub/b.txt", "Docs/a.txt"}), folder.entryNames);
    EXPECT_EQ((std::vector<std::string>{tree.disk + "/Docs/Sub/b.txt", tree.disk + "/Docs/a.txt"}),
              folder.devicePaths);
    const Collected files = collect(tree, {"/a.txt", "/b.txt"});
    EXPECT_EQ((std::vector<std::string>{"a.txt", "b.txt"}), files.entryNames);
}

TEST(ZipEntries, ANetworkShareIsNamedByItsPath) {
    Tree tree;
    tree.folder("/Network/server/share", "Shared documents", {"x.txt"}, "media/m1");
    tree.file("/Network/server/share/x.txt", "x.txt");
    tree.folder("/Local/share", "Shared documents", {"y.txt"});
    tree.file("/Local/share/y.txt", "y.txt");
    const Collected network = collect(tree, {"/Network/server/share"});
    EXPECT_EQ(std::vector<std::string>{"share/x.txt"}, network.entryNames);
    // A mounted share is read through its mount.
    EXPECT_EQ(std::vector<std::string>{tree.dir.file("media/m1/x.txt")}, network.devicePaths);
    EXPECT_EQ(std::vector<std::string>{"Shared documents/y.txt"}, collect(tree, {"/Local/share"}).entryNames);
}

TEST(ZipEntries, SameNamesAreKeptAndMissingPathsFail) {
    Tree tree;
    tree.folder("/A", "Docs", {"n.txt"});
    tree.file("/A/n.txt", "n.txt");
    tree.folder("/B", "Docs", {"n.txt"});
    tree.file("/B/n.txt", "n.txt");
    EXPECT_EQ((std::vector<std::string>{"Docs/n.txt", "Docs/n.txt"}), collect(tree, {"/A", "/B"}).entryNames);
    EXPECT_THROW(collect(tree, {"/missing"}), file_not_found_exception);
}

// The virtual root ("Computer") zips its shares; a share that cannot be
// mapped is left out, the others are packed.
TEST(ZipEntries, TheRootZipsEveryShareItCanMap) {
    Tree tree;
    tree.folder("", "Computer", {"Home", "Closed"});
    tree.folder("/Home", "Home", {"h.txt"});
    tree.file("/Home/h.txt", "h.txt");
    tree.folder("/Closed", "Closed", {"c.txt"});
    tree.file("/Closed/c.txt", "c.txt");
    tree.refused.insert("/Closed");
    EXPECT_EQ(std::vector<std::string>{"Computer/Home/h.txt"}, collect(tree, {""}).entryNames);
}

}  // namespace
