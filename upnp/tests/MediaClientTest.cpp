// The whole client against real media servers, minidlna (searchable, a
// folder of 10,000 items) and gerbera (a small tree, not searchable), in the
// peer namespace of a veth pair: discovery through the manager, listings
// with totals, objects by id, a media item fetched byte for byte, search
// paths, and byebye removing a server.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <map>
#include <set>

#include "UpnpTestSupport.h"
#include "common/Exceptions.h"
#include "common/local_config.h"
#include "upnp/ContentInterface.h"
#include "upnp/SSDP.h"
#include "upnp/SSDPMulticast.h"
#include "upnp/UPNPLayer.h"
#include "upnp/UPNPManager.h"

namespace tov_shared {
namespace {

using upnp_test::PeerNamespace;
using upnp_test::Process;
using upnp_test::TempDir;
using upnp_test::findByTitle;
using boost::asio::ip::udp;

class StatusRecorder : public UPNPStatusListener {
public:
    void statusUpdated(int32_t status) override {
        std::lock_guard<std::mutex> lock(mutex);
        seen.insert(status);
    }
    bool saw(int32_t status) {
        std::lock_guard<std::mutex> lock(mutex);
        return seen.count(status) > 0;
    }

private:
    std::mutex mutex;
    std::set<int32_t> seen;
};

// The sender ports each location answered from.
class AnswerPorts : public SSDPListener {
public:
    void rootDeviceFound(URL location, udp::endpoint sender, const Headers&) override {
        std::lock_guard<std::mutex> lock(mutex);
        ports[location.getText()].insert(sender.port());
    }
    void rootDeviceAlive(URL, const Headers&) override {}
    void rootDeviceLost(URL, const Headers&) override {}
    std::size_t of(const std::string& location) {
        std::lock_guard<std::mutex> lock(mutex);
        return ports[location].size();
    }

private:
    std::mutex mutex;
    std::map<std::string, std::set<unsigned short>> ports;
};

std::string serverAt(UPNPLayer& layer, const std::string& port) {
    for (const auto& root : layer.getRootDevices())
        if (root->getLocation().getPort() == std::stoi(port) && !root->getDevices().empty())
            return root->getDevices().front()->getFriendlyName();
    return std::string();
}

int countOf(const std::vector<std::string>& names, const std::string& name) {
    return static_cast<int>(std::count(names.begin(), names.end(), name));
}

TEST(MediaClientTest, MinidlnaAndGerberaThroughTheManager) {
    upnp_test::inVethNamespace([] {
        TempDir dir;
        PeerNamespace peer;
        ASSERT_TRUE(peer.ready);
        for (const char* sub : {"media", "media/big", "db", "gmedia", "gerbera", "out"})
            ASSERT_EQ(::mkdir(dir.file(sub).c_str(), 0755), 0) << sub;
        std::string song;
        for (int i = 0; i < 6000; ++i) song += static_cast<char>((i * 131 + 7) % 256);
        service_double::writeText(dir.file("media/song.mp3"), song);
        service_double::writeText(dir.file("gmedia/song.mp3"), song);
        // The smallest file minidlna takes for an mp3: a frame header and some.
        const std::string frame = std::string("\xff\xfb\x90\x00", 4) + std::string(2000, '\0');
        for (int i = 0; i < 10000; ++i) {
            char name[32];
            std::snprintf(name, sizeof(name), "media/big/t%05d.mp3", i);
            service_double::writeText(dir.file(name), frame);
        }
        service_double::writeText(dir.file("minidlna.conf"),
                                  "media_dir=" + dir.file("media") + "\ndb_dir=" + dir.file("db") + "\nlog_dir=" +
                                      dir.path + "\nport=8200\nnetwork_interface=vsd1\ninotify=no\n"
                                      "notify_interval=10\nfriendly_name=MiniTest\n");
        auto minidlna = std::make_unique<Process>(peer.command(
            {"minidlnad", "-f", dir.file("minidlna.conf"), "-P", dir.file("minidlna.pid"), "-S", "-R"}));
        auto gerbera = std::make_unique<Process>(
            peer.command({"gerbera", "-m", dir.file("gerbera"), "-f", "cfg", "-e", "vsd1", "-p", "49152", "-a",
                          dir.file("gmedia"), "-l", dir.file("gerbera.log")}));

        UPNPManager* manager = UPNPManager::getInstance();
        const ContentInterface& content = manager->getContentInterface();
        EXPECT_TRUE(content.getServerNames().empty());
        StatusRecorder early;
        manager->addStatusListener(&early);

        // Searches every 3 seconds instead of 40: repeated answers come soon.
        SSDP* ssdp = new SSDP();
        ssdp->own(SSDPMulticast::start(ssdp, upnp_test::kLocalAddress, SSDP::GROUP_ADDRESS, 1900, 30124, 3));
        UPNPLayer* layer = new UPNPLayer(ssdp);
        auto* answers = new AnswerPorts();  // lives with the SSDP, until the child ends
        ssdp->addListener(answers);
        manager->initialize(layer);
        manager->initialize();  // nothing more

        std::string mini, gerb;
        ASSERT_TRUE(service_double::eventually(
            [&] {
                mini = serverAt(*layer, "8200");
                gerb = serverAt(*layer, "49152");
                const auto names = content.getServerNames();
                return !mini.empty() && !gerb.empty() && countOf(names, mini) == 1 && countOf(names, gerb) == 1;
            },
            std::chrono::seconds(40)))
            << service_double::readText(dir.file("gerbera.log"));
        EXPECT_EQ(mini, "MiniTest");
        const auto firstRoots = layer->getRootDevices();
        EXPECT_TRUE(service_double::eventually([&] { return early.saw(0) && early.saw(3); }, std::chrono::seconds(5)));
        // A late listener hears 0 at once.
        StatusRecorder late;
        manager->addStatusListener(&late);
        EXPECT_TRUE(service_double::eventually([&] { return late.saw(0); }, std::chrono::seconds(5)));
        manager->removeStatusListener(&early);
        manager->removeStatusListener(&late);

        EXPECT_TRUE(content.isSearchable(local_config::UPNP_PREFIX + mini));
        EXPECT_FALSE(content.isSearchable(local_config::UPNP_PREFIX + gerb));

        // minidlna: the 10,000-item folder whole once its scan is done. The
        // scan takes minutes on a loaded machine; minidlna logs its end.
        ASSERT_TRUE(service_double::eventually(
            [&] { return service_double::readText(dir.file("minidlna.log")).find(" finished (") != std::string::npos; },
            std::chrono::minutes(15)))
            << service_double::readText(dir.file("minidlna.log"));
        std::string big;
        std::list<UPNPFile> all;
        int64_t bigTotal = -1;
        ASSERT_TRUE(service_double::eventually(
            [&] {
                if (big.empty()) big = findByTitle(content, mini, "big", true);
                if (big.empty()) return false;
                bigTotal = -1;
                all = content.browse(big, 0, 0, bigTotal);
                return all.size() == 10000u;
            },
            std::chrono::seconds(60)))
            << big << " " << all.size();
        EXPECT_EQ(bigTotal, 10000);
        std::set<std::string> titles;
        for (const auto& object : all) titles.insert(object.getTitle());
        EXPECT_EQ(titles.size(), 10000u);
        int64_t pageTotal = -1;
        EXPECT_EQ(content.browse(big, 9995, 100, pageTotal).size(), 5u);
        EXPECT_EQ(pageTotal, 10000);

        // The root containers, with their totals, on both.
        for (const auto& name : {mini, gerb}) {
            int64_t total = -1;
            const auto root = content.browse(local_config::UPNP_PREFIX + " " + name + " //", 0, 0, total);
            EXPECT_FALSE(root.empty()) << name;
            EXPECT_EQ(total, static_cast<int64_t>(root.size())) << name;
            for (const auto& object : root) EXPECT_TRUE(object.isContainer()) << name << " " << object;
        }

        // An item by id and its content, byte for byte, on both servers.
        for (const auto& name : {mini, gerb}) {
            std::string item;
            ASSERT_TRUE(service_double::eventually(
                [&] { return !(item = findByTitle(content, name, "song", false)).empty(); },
                std::chrono::seconds(60)))
                << name << service_double::readText(dir.file("gerbera.log"));
            const UPNPFile info = content.getInfo(item);
            EXPECT_EQ(item.substr(item.rfind('/') + 1), info.getID()) << name;
            EXPECT_EQ(info.getTitle().rfind("song", 0), 0u) << name;
            const LightResourceInfo entry = info.toResourceInfo(UPNPFile::THUMBNAILS_SUPPORTED);
            EXPECT_EQ(entry.getSize(), static_cast<int64_t>(song.size())) << name;
            EXPECT_FALSE(entry.isTraversable());
            const std::string local = dir.file("out/" + name);
            ASSERT_TRUE(content.transferMedia(item, local)) << name;
            EXPECT_EQ(service_double::readText(local), song) << name;
            struct stat st{};
            EXPECT_EQ(::stat(local.c_str(), &st), 0);
            EXPECT_EQ(st.st_size, static_cast<off_t>(song.size()));
        }
        // Nothing of the private staging folders stays behind.
        EXPECT_EQ(service_double::countEntries(dir.file("out").c_str()), 2);

        // A title search on minidlna and the paths of its hits, which lead
        // back to the hits.
        int64_t hitsTotal = -1;
        std::list<UPNPFile> hits;
        // minidlna indexes an item for search a moment after it lists it.
        ASSERT_TRUE(service_double::eventually(
            [&] {
                hits = content.search(local_config::UPNP_PREFIX + mini, 0, 100, hitsTotal,
                                      "dc:title contains " + ContentService::quoted("song"));
                return !hits.empty();
            },
            std::chrono::seconds(30)));
        const auto paths = content.buildPaths(local_config::UPNP_PREFIX + mini, "base/x", hits);
        ASSERT_EQ(paths.size(), hits.size());
        auto hit = hits.begin();
        for (const auto& path : paths) {
            ASSERT_EQ(path.rfind("/base/" + mini + "/", 0), 0u) << path;
            const UPNPFile again = content.getInfo(local_config::UPNP_PREFIX + path.substr(6));
            EXPECT_EQ(again.getID(), (hit++)->getID()) << path;
        }
        EXPECT_THROW(content.getInfo(local_config::UPNP_PREFIX + mini + "/no-such-id"), upnp_exception);
        try {
            content.browse(local_config::UPNP_PREFIX + "Nobody", 0, 0, hitsTotal);
            ADD_FAILURE() << "no server named Nobody";
        } catch (const upnp_exception& e) {
            EXPECT_STREQ(e.what(), "Invalid UPnP path root: Nobody");
        }

        // Many search rounds later (one every 3 seconds): each server still
        // once, each description read once (gerbera answers from a new port
        // every time).
        EXPECT_TRUE(service_double::eventually(
            [&] { return answers->of("http://10.213.0.2:49152/description.xml") >= 2; }, std::chrono::seconds(20)));
        const auto names = content.getServerNames();
        EXPECT_EQ(countOf(names, mini), 1);
        EXPECT_EQ(countOf(names, gerb), 1);
        EXPECT_EQ(layer->getRootDevices(), firstRoots);

        // byebye removes the server; what a caller holds stays usable.
        const auto held = manager->findContentService(gerb);
        ASSERT_TRUE(held);
        // On a loaded machine a server may take many seconds to say byebye.
        gerbera.reset();
        EXPECT_TRUE(service_double::eventually([&] { return countOf(content.getServerNames(), gerb) == 0; },
                                               std::chrono::seconds(60)))
            << service_double::readText(dir.file("gerbera.log"));
        EXPECT_FALSE(held->getServiceType().empty());
        EXPECT_EQ(countOf(content.getServerNames(), mini), 1);
        minidlna.reset();
        EXPECT_TRUE(service_double::eventually([&] { return content.getServerNames().empty(); },
                                               std::chrono::seconds(60)))
            << service_double::readText(dir.file("minidlna.log"));
    }, 1380);
}

}  // namespace
}  // namespace tov_shared
