// Browsing a 10,000-item container of a real media server (minidlna, in the
// peer namespace of a veth pair, as the UPnP client's tests run it) through
// the UPnP manager's content interface, beside curl sending the same SOAP
// Browse requests (the same envelopes, headers and pages of 500: twenty
// requests) to the same server in the same run. The manager's figure
// includes reading every reply into objects; curl's only receiving them.
// Aim: manager time <= 1.3x curl (median of the repetitions).
// Needs root (a network namespace and a veth pair), minidlnad and curl;
// without them it says why and exits 0 (a run that fails exits 1).
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "common/local_config.h"
#include "upnp/ContentInterface.h"
#include "upnp/SSDP.h"
#include "upnp/SSDPMulticast.h"
#include "upnp/UPNPActionInvocation.h"
#include "upnp/UPNPLayer.h"
#include "upnp/UPNPManager.h"
#include "upnp/tests/UpnpTestSupport.h"

namespace sd = service_double;
using tov_shared::ContentInterface;
using tov_shared::ContentService;

namespace {

const int kItems = 10000;
const char* const kServer = "MiniBench";

// A program on the PATH, by its full path; empty when absent.
std::string onPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/sbin:/usr/bin:/sbin:/bin";
    dirs += ":/usr/sbin:/sbin";
    size_t start = 0;
    while (start <= dirs.size()) {
        const size_t colon = dirs.find(':', start);
        const std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return std::string();
}

int skip(const std::string& why) {
    std::printf("upnp_browse_bench skipped: %s\n", why.c_str());
    return 0;
}

int fail(const std::string& why) {
    std::fprintf(stderr, "upnp_browse_bench failed: %s\n", why.c_str());
    return 1;
}

// One curl run posting every page's envelope in turn (--next: one process,
// its connection kept where the server allows), replies written to out
// (a name pattern with "#" for the page) or discarded.
std::vector<std::string> curlCommand(const std::string& curl, const std::string& url, const std::string& soapAction,
                                     const std::vector<std::string>& bodies, const std::string& out) {
    std::vector<std::string> words = {curl};
    for (size_t i = 0; i < bodies.size(); ++i) {
        if (i > 0) words.push_back("--next");
        words.insert(words.end(), {"-sSf", "-H", "Content-Type: text/xml", "-H", "SOAPACTION: \"" + soapAction + "\"",
                                   "--data-binary", "@" + bodies[i]});
        if (!out.empty()) words.insert(words.end(), {"-o", out + std::to_string(i)});
        words.push_back(url);
    }
    return words;
}

size_t countText(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

int run(int argc, char** argv) {
    const std::string minidlna = onPath("minidlnad");
    const std::string curl = onPath("curl");
    if (minidlna.empty()) return skip("minidlnad not installed");
    if (curl.empty()) return skip("curl not installed");
    if (::unshare(CLONE_NEWNET) != 0) return skip("no network namespace (needs root)");
    if (!sd::prepareNamespace(true)) return skip("no veth pair in the namespace");

    sd::TempDir dir;
    upnp_test::PeerNamespace peer;
    if (!peer.ready) return skip("the peer namespace could not be made");
    for (const char* sub : {"media", "media/big", "db", "pages"}) ::mkdir(dir.file(sub).c_str(), 0755);
    // The smallest file minidlna takes for an mp3: a frame header and some.
    const std::string frame = std::string("\xff\xfb\x90\x00", 4) + std::string(2000, '\0');
    for (int i = 0; i < kItems; ++i) {
        char name[32];
        std::snprintf(name, sizeof(name), "media/big/t%05d.mp3", i);
        sd::writeText(dir.file(name), frame);
    }
    sd::writeText(dir.file("minidlna.conf"), "media_dir=" + dir.file("media") + "\ndb_dir=" + dir.file("db") +
                                                 "\nlog_dir=" + dir.path +
                                                 "\nport=8200\nnetwork_interface=vsd1\ninotify=no\n"
                                                 "notify_interval=10\nfriendly_name=" + kServer + "\n");
    upnp_test::Process server(
        peer.command({minidlna, "-f", dir.file("minidlna.conf"), "-P", dir.file("minidlna.pid"), "-S", "-R"}));
    if (!sd::eventually([&] { return sd::readText(dir.file("minidlna.log")).find(" finished (") != std::string::npos; },
                        std::chrono::minutes(15))) {
        std::fprintf(stderr, "%s\n", sd::readText(dir.file("minidlna.log")).c_str());
        return fail("minidlna did not finish its scan");
    }

    // Discovery as in the agent, searching every 3 seconds; the SSDP and the
    // layer live until the process ends.
    auto* ssdp = new tov_shared::SSDP();
    ssdp->own(tov_shared::SSDPMulticast::start(ssdp, upnp_test::kLocalAddress, tov_shared::SSDP::GROUP_ADDRESS,
                                               1900, 30124, 3));
    tov_shared::UPNPManager* manager = tov_shared::UPNPManager::getInstance();
    manager->initialize(new tov_shared::UPNPLayer(ssdp));
    const ContentInterface& content = manager->getContentInterface();
    std::string big;
    int64_t total = -1;
    if (!sd::eventually(
            [&] {
                if (big.empty()) big = upnp_test::findByTitle(content, kServer, "big", true);
                total = -1;
                return !big.empty() && content.browse(big, 0, 0, total).size() == static_cast<size_t>(kItems);
            },
            std::chrono::seconds(120)))
        return fail("the manager did not find the 10,000 items (" + big + ")");

    // The same requests for curl: the envelopes the manager's pages send.
    const std::shared_ptr<ContentService> service = manager->findContentService(kServer);
    tov_shared::UPNPAction* action = service ? service->getAction("Browse") : nullptr;
    if (!action) return fail("no Browse action");
    const std::string objectId = big.substr(big.rfind('/') + 1);
    std::vector<std::string> bodies;
    for (int64_t at = 0; at < kItems; at += ContentService::PAGE_SIZE) {
        tov_shared::UPNPActionInvocation invocation(service.get(), action, "u:BrowseResponse");
        for (const auto& argument : std::list<tov_shared::UPNPArgumentValue>{
                 {"ObjectID", objectId},
                 {"BrowseFlag", "BrowseDirectChildren"},
                 {"Filter", "*"},
                 {"StartingIndex", std::to_string(at)},
                 {"RequestedCount", std::to_string(ContentService::PAGE_SIZE)},
                 {"SortCriteria", ""}})
            invocation.addArgument(argument);
        bodies.push_back(dir.file("pages/request-" + std::to_string(bodies.size())));
        sd::writeText(bodies.back(), invocation.envelope());
    }
    const std::string url = service->makeURL(service->getControlURL()).getText();
    const std::string soapAction = service->getServiceType() + "#Browse";
    // curl's replies hold every item once.
    if (bench_support::runQuietly(curlCommand(curl, url, soapAction, bodies, dir.file("pages/reply-"))) != 0)
        return fail("curl could not browse " + url);
    size_t items = 0;
    for (size_t i = 0; i < bodies.size(); ++i)
        items += countText(sd::readText(dir.file("pages/reply-" + std::to_string(i))), "&lt;item ");
    if (items != static_cast<size_t>(kItems)) return fail("curl's replies hold " + std::to_string(items) + " items");
    const std::vector<std::string> reference = curlCommand(curl, url, soapAction, bodies, std::string());

    bench_support::initializeRepeated(argc, argv);
    benchmark::RegisterBenchmark("manager", [&](benchmark::State& state) {
        for (auto _ : state) {
            int64_t seen = -1;
            const auto all = content.browse(big, 0, 0, seen);
            if (all.size() != static_cast<size_t>(kItems) || seen != kItems) {
                const std::string what = "short listing: " + std::to_string(all.size()) + " objects, total " +
                                         std::to_string(seen);
                state.SkipWithError(what.c_str());
            }
        }
    })->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
    benchmark::RegisterBenchmark("curl", [&](benchmark::State& state) {
        for (auto _ : state)
            if (bench_support::runQuietly(reference) != 0) state.SkipWithError("curl failed");
    })->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
    bench_support::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double mine = reporter.medianOf("manager"), theirs = reporter.medianOf("curl");
    if (mine > 0 && theirs > 0)
        std::printf("UPnP browse of %d items in %zu pages: manager %.1f ms, curl %.1f ms, ratio %.2fx "
                    "(aim <= 1.3x), median of %zu repetitions\n",
                    kItems, bodies.size(), mine, theirs, mine / theirs, reporter.repetitions("manager"));
    benchmark::Shutdown();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int code = 0;
    {
        // minidlna and the peer namespace end with this scope.
        code = run(argc, argv);
    }
    std::fflush(nullptr);
    // The discovery threads have no stop of their own: the process ends here.
    ::_exit(code);
}
