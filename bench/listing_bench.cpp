// Listing a folder through the resource handler (every entry described, as
// GET_CHILDREN does) in pages of 1000, each page's reply JSON built and
// written as the control connection writes it (one compressed frame, here to
// /dev/null), beside two references in the same run: the same work done
// plainly (find printing each entry's kind, size, time and name into a pipe,
// one process reading it and building the same reply text page by page,
// each page deflated at the protocol's level 9 and written to /dev/null),
// and find alone printing into /dev/null. Folders of 1,000, 10,000 and
// 100,000 files. Each row is the median of the repetitions (5 unless
// --benchmark_repetitions says otherwise), the rows interleaved. Run it
// pinned (taskset -c A,B): find and the bench then share the same cores.
// Aims: the handler within 1.15x the plain reference at 100,000 (its ratio
// to find alone printed beside); time per entry flat within 1.5x from 1,000
// to 100,000.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zlib.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "common/CompressedFrame.h"
#include "common/MimeTypeMap.h"
#include "shared/lightAPI/Response.h"
#include "shared/lightAPI/Vocabulary.h"
#include "shared/resource/FileResourceHandler.h"

namespace {

const int kSizes[] = {1000, 10000, 100000};
constexpr int kPage = 1000;
std::string g_dir;
int g_devnull = -1;

std::string folderOf(int files) { return "/d-" + std::to_string(files); }

bool makeFolders() {
    g_dir = bench_support::makeTempFolder("listingbench");
    if (g_dir.empty()) return false;
    for (const int files : kSizes) {
        const std::string folder = g_dir + folderOf(files);
        if (::mkdir(folder.c_str(), 0755) != 0) return false;
        const auto nameOf = [](int i) { return "file-" + std::to_string(i) + (i % 3 ? ".txt" : ".jpg"); };
        if (!bench_support::makeEmptyFiles(folder, files, nameOf)) return false;
    }
    return true;
}

void BM_Handler(benchmark::State& state, int files) {
    tov_shared::FileResourceHandler handler(g_dir, tov_shared::FileResourceHandler::THUMBNAILS_ALL);
    // As the sending thread keeps it: each reply is written over the last.
    std::string json;
    for (auto _ : state) {
        int64_t token = 0;
        size_t seen = 0;
        for (int page = 0; page <= files / kPage + 1; ++page) {
            tov_shared::GetChildrenResponse listing =
                handler.getChildren(folderOf(files), tov_shared::LightPagination(token, kPage), true);
            const size_t entries = listing.getList().size();
            seen += entries;
            token = listing.getPageToken();
            // As the command and the control connection do: the listing moves
            // into the reply, the line's end is added to the reply's text.
            tov_shared::Response(tov_shared::OK, 1, std::move(listing)).writeJSON(json);
            json += '\n';
            uint64_t length = 0;
            const std::unique_ptr<uint8_t[]> frame = tov_shared::CompressedFrame::encode(
                reinterpret_cast<const uint8_t*>(json.data()), json.size(), length);
            if (::write(g_devnull, frame.get(), length) != static_cast<ssize_t>(length)) state.SkipWithError("write");
            // The last page's token is the folder's entry count, not 0.
            if (entries < static_cast<size_t>(kPage)) break;
        }
        if (seen != static_cast<size_t>(files)) {
            state.SkipWithError("wrong entry count");
            break;
        }
    }
}

void BM_Find(benchmark::State& state, int files) {
    for (auto _ : state) {
        if (bench_support::runQuietly({"/usr/bin/find", g_dir + folderOf(files), "-maxdepth", "1", "-printf",
                                       "%s %T@ %p\n"}) != 0) {
            state.SkipWithError("find failed");
            break;
        }
    }
}

// The plain reference's reading end: find's output through a pipe.
class FindPipe {
public:
    explicit FindPipe(const std::string& folder) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
        const std::vector<std::string> words = {"/usr/bin/find", folder, "-mindepth", "1", "-maxdepth", "1",
                                                "-printf", "%y %s %T@ %f\\n"};
        std::vector<char*> argv;
        for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(ends[1]);
        fd_ = ends[0];
    }
    ~FindPipe() {
        if (fd_ >= 0) ::close(fd_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    // The next line without its newline; false at the end.
    bool next(std::string& line) {
        for (;;) {
            const size_t end = buffer_.find('\n', at_);
            if (end != std::string::npos) {
                line.assign(buffer_, at_, end - at_);
                at_ = end + 1;
                return true;
            }
            buffer_.erase(0, at_);
            at_ = 0;
            char chunk[65536];
            const ssize_t n = fd_ < 0 ? 0 : ::read(fd_, chunk, sizeof chunk);
            if (n <= 0) return false;
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }
    bool succeeded() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        int status = 0;
        const bool ok = pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status) &&
                        WEXITSTATUS(status) == 0;
        pid_ = -1;
        return ok;
    }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string buffer_;
    size_t at_ = 0;
};

void appendNumber(std::string& out, int64_t value) {
    char digits[24];
    out.append(digits, static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, value).ptr - digits));
}

// The reply's text for one entry, as plainly as it can be written: the
// names of the fixture need no escapes, the flags are those of a root
// listing of a folder of its own (writable, deleteable).
void appendEntry(std::string& out, const std::string& name, bool folder, int64_t size, int64_t modified) {
    out += "{\"name\":\"";
    out += name;
    out += "\",\"nameDisplay\":\"";
    out += name;
    out += folder ? "\",\"isTraversable\":true,\"size\":" : "\",\"isTraversable\":false,\"size\":";
    appendNumber(out, folder ? -1 : size);
    out += ",\"lastServerSize\":";
    appendNumber(out, folder ? -1 : size);
    out += ",\"dateLastModified\":";
    appendNumber(out, modified);
    out += ",\"lastServerDateLastModified\":";
    appendNumber(out, modified);
    out += ",\"authRequired\":false,\"cache\":true,\"shareable\":true,"
           "\"iconType\":\"DEFAULT\",\"sortType\":\"ALPHA\",\"searchable\":true,\"sendEncrypted\":false,";
    out += name[0] == '.' ? "\"hidden\":true," : "\"hidden\":false,";
    out += "\"writable\":true,\"deleteable\":true,\"renamable\":true,\"copyable\":true,\"locked\":false,"
           "\"lockOwner\":false,\"shared\":false,\"atomicShared\":false,\"atomicEditShared\":false,"
           "\"virtualSize\":false,\"randomWrite\":true,\"viewOnly\":false,\"hasRevisionSupport\":false,"
           "\"nodeProvider\":false,\"nodeProviderOffline\":false,\"nodeProviderDisabled\":false,";
    // Empty texts are left out, as the reply leaves them out.
    const std::string type = folder ? std::string() : tov_shared::MimeTypeMap::lookup(name);
    if (!type.empty()) {
        out += "\"contentType\":\"";
        out += type;
        out += "\",";
    }
    out += "\"errorType\":\"NOT_SET\",\"errorCode\":\"ThirdSideUnknown\",";
    // The bench registers no thumbnail extension (the agent's start-up does).
    out += "\"hasThumbnail\":false}";
}

void buildReply(std::string& reply, const std::string& json, int64_t childCount, int64_t token) {
    reply = "{\"responseID\":1,\"rsp\":\"OK\",\"getChildrenResult\":{\"childCount\":";
    appendNumber(reply, childCount);
    reply += ",\"pageToken\":";
    appendNumber(reply, token);
    reply += ",\"childList\":[";
    reply += json;
    reply += "]}}\n";
}

// One page's reply deflated at level 9 and written to /dev/null.
bool sendPage(std::string& json, int64_t childCount, int64_t token, std::vector<Bytef>& frame) {
    std::string reply;
    buildReply(reply, json, childCount, token);
    uLongf length = compressBound(reply.size());
    frame.resize(length + 8);
    if (compress2(frame.data() + 8, &length, reinterpret_cast<const Bytef*>(reply.data()), reply.size(), 9) != Z_OK)
        return false;
    json.clear();
    return ::write(g_devnull, frame.data(), length + 8) == static_cast<ssize_t>(length + 8);
}

void BM_Plain(benchmark::State& state, int files) {
    std::string line, json;
    std::vector<Bytef> frame;
    for (auto _ : state) {
        FindPipe find(g_dir + folderOf(files));
        int inPage = 0, seen = 0;
        bool ok = true;
        while (ok && find.next(line)) {
            // "<kind> <size> <seconds.fraction> <name>"
            const size_t a = line.find(' '), b = line.find(' ', a + 1), c = line.find(' ', b + 1);
            if (c == std::string::npos) {
                ok = false;
                break;
            }
            int64_t size = 0, seconds = 0;
            std::from_chars(line.data() + a + 1, line.data() + b, size);
            std::from_chars(line.data() + b + 1, line.data() + c, seconds);
            if (inPage) json += ',';
            appendEntry(json, line.substr(c + 1), line[0] == 'd', size, seconds * 1000);
            ++seen;
            if (++inPage == kPage) {
                ok = sendPage(json, inPage, seen, frame);
                inPage = 0;
            }
        }
        if (ok) ok = sendPage(json, inPage, seen, frame);
        if (!find.succeeded() || !ok || seen != files) {
            state.SkipWithError("the plain listing failed");
            break;
        }
    }
}

// Whether the plain reference writes the handler's entries byte for byte:
// the first page of the smallest folder both ways, from its entry list on.
void compareTexts() {
    const int files = kSizes[0];
    tov_shared::FileResourceHandler handler(g_dir, tov_shared::FileResourceHandler::THUMBNAILS_ALL);
    std::string ours;
    tov_shared::Response(tov_shared::OK, 1,
                         handler.getChildren(folderOf(files), tov_shared::LightPagination(0, kPage), true))
        .writeJSON(ours);
    ours += '\n';
    std::string line, json, plain;
    FindPipe find(g_dir + folderOf(files));
    for (int seen = 0; seen < kPage && find.next(line); ++seen) {
        const size_t a = line.find(' '), b = line.find(' ', a + 1), c = line.find(' ', b + 1);
        if (c == std::string::npos) break;
        int64_t size = 0, seconds = 0;
        std::from_chars(line.data() + a + 1, line.data() + b, size);
        std::from_chars(line.data() + b + 1, line.data() + c, seconds);
        if (seen) json += ',';
        appendEntry(json, line.substr(c + 1), line[0] == 'd', size, seconds * 1000);
    }
    find.succeeded();
    buildReply(plain, json, files, files);
    const std::string list = "\"childList\":[";
    const size_t o = ours.find(list), p = plain.find(list);
    if (o == std::string::npos || p == std::string::npos) {
        std::printf("plain reference: no entry list to compare\n");
        return;
    }
    const std::string a = ours.substr(o), b = plain.substr(p);
    if (a == b) {
        std::printf("plain reference: the same entry text as the handler's (%zu bytes for %d entries)\n",
                    a.size(), files);
        return;
    }
    size_t at = 0;
    while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
    std::printf("plain reference: entry text differs at byte %zu: handler \"%s\" | plain \"%s\"\n", at,
                a.substr(at > 40 ? at - 40 : 0, 100).c_str(), b.substr(at > 40 ? at - 40 : 0, 100).c_str());
}

}  // namespace

int main(int argc, char** argv) {
    bench_support::initializeRepeated(argc, argv);
    g_devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (g_devnull < 0 || !makeFolders()) {
        std::fprintf(stderr, "cannot make the folders\n");
        return 1;
    }
    compareTexts();
    for (const int files : kSizes) {
        const std::string n = std::to_string(files);
        bench_support::registerRow("handler " + n, BM_Handler, files);
        bench_support::registerRow("plain " + n, BM_Plain, files);
        bench_support::registerRow("find " + n, BM_Find, files);
    }
    bench_support::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("pages of %d with their reply JSON, deflated; ", kPage);
    bench_support::printScaling(reporter, "handler", "plain", {std::begin(kSizes), std::end(kSizes)}, 1.15);
    for (const int files : kSizes) {
        const std::string n = std::to_string(files);
        const double own = reporter.medianOf("handler " + n), find = reporter.medianOf("find " + n);
        if (own > 0 && find > 0)
            std::printf("%7d entries: find alone %8.1f ms | handler %.2fx find's time\n", files, find, own / find);
    }
    bench_support::runQuietly({"/bin/rm", "-rf", g_dir});
    benchmark::Shutdown();
    return 0;
}
