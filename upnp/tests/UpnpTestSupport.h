// Shared pieces of the UPnP client's tests: a log captured into a private
// folder (inside forked children only: the logger is process-wide), the
// scripted HTTP peer, and a second network namespace for the peer end of the
// veth pair that prepareNamespace(true) makes.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/ZLog.h"
#include "common/local_config.h"
#include "common/tests/ChildProcess.h"
#include "common/tests/suite/TestPaths.h"
#include "upnp/ContentInterface.h"
#include "upnp/SSDPListener.h"
#include "common/tests/ForkedTest.h"
#include "tests/peer/NamespaceTest.h"

namespace upnp_test {

using service_double::TempDir;
using service_double::readText;

// Our end of the veth pair, and the peer namespace's end.
const char* const kLocalAddress = "10.213.0.1";
const char* const kPeerAddress = "10.213.0.2";

// Every discovery event as a line ("found <location> from <address>",
// "alive <location>", "lost <location>"), from the endpoints' threads.
class EventLog : public tov_shared::SSDPListener {
public:
    void rootDeviceFound(tov_shared::URL location, boost::asio::ip::udp::endpoint sender, const Headers&) override {
        add("found " + location.getText() + " from " + sender.address().to_string(), false);
    }
    void rootDeviceAlive(tov_shared::URL location, const Headers&) override { add("alive " + location.getText(), false); }
    void rootDeviceLost(tov_shared::URL location, const Headers&) override { add("lost " + location.getText(), true); }

    bool waitFor(const std::string& event, std::chrono::seconds limit) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, limit, [&] { return seen.count(event) > 0; });
    }
    // A byebye may name no location: counted.
    bool waitForLost(int count, std::chrono::seconds limit) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, limit, [&] { return lost >= count; });
    }
    std::set<std::string> withPrefix(const std::string& prefix) {
        std::lock_guard<std::mutex> lock(mutex);
        std::set<std::string> out;
        for (const auto& e : seen)
            if (e.rfind(prefix, 0) == 0) out.insert(e);
        return out;
    }
    std::string all() {
        std::lock_guard<std::mutex> lock(mutex);
        std::string out;
        for (const auto& e : seen) out += e + "\n";
        return out;
    }

private:
    void add(const std::string& event, bool isLost) {
        std::lock_guard<std::mutex> lock(mutex);
        seen.insert(event);
        if (isLost) ++lost;
        changed.notify_all();
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::set<std::string> seen;
    int lost = 0;
};

// Runs body in a forked child inside a new network namespace with loopback
// and the veth pair "vsd0" (10.213.0.1/24) / "vsd1": the only place where a
// test may send multicast.
inline void inVethNamespace(const std::function<void()>& body, int timeoutSeconds) {
    tov_shared::testing_support::runForked(
        [&] {
            ASSERT_EQ(0, ::unshare(CLONE_NEWNET));
            ASSERT_TRUE(service_double::prepareNamespace(true));
            body();
        },
        timeoutSeconds);
}

// What a fixed command line prints (no outside input reaches it).
inline std::string commandOutput(const char* command) {
    std::string out;
    if (FILE* pipe = ::popen(command, "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof(buf), pipe)) out += buf;
        ::pclose(pipe);
    }
    return out;
}

// Every log line at TRACE into dir, from the call on.
inline void captureLog(const TempDir& dir) {
    tov_shared::ZLog::setCustomLogPath(dir.path);
    tov_shared::ZLog::init("upnp", true, false, tov_shared::LOG_TRACE, 3, 1 << 26);
}
inline std::string loggedText(const TempDir& dir) {
    tov_shared::ZLog::flush();
    return readText(dir.file("upnp.0.log"));
}

// A python peer process started with its stdout on a pipe; the first line
// it prints is kept (the scripted HTTP server prints "PORT <n>").
class Process {
public:
    explicit Process(const std::vector<std::string>& words) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        pid = ::fork();
        if (pid < 0) return;
        if (pid == 0) {
            ::close(fds[0]);
            ::dup2(fds[1], 1);
            ::close(fds[1]);
            std::vector<char*> argv;
            for (const auto& w : words) argv.push_back(const_cast<char*>(w.c_str()));
            argv.push_back(nullptr);
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        out = ::fdopen(fds[0], "r");
    }
    // SIGTERM (servers say byebye then), SIGKILL when it has not ended
    // within 30 seconds (gerbera can hang in its shutdown; a loaded machine
    // can take many seconds over a clean one).
    ~Process() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            int status = 0;
            const bool ended = service_double::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; },
                                                          std::chrono::seconds(30));
            if (!ended) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
            }
        }
        if (out) std::fclose(out);
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    std::string firstLine() {
        char buf[256] = {0};
        if (out && std::fgets(buf, sizeof(buf), out)) return buf;
        return std::string();
    }
    pid_t pid = -1;

private:
    FILE* out = nullptr;
};

// Holds the processes stopped while it lives: a search sent meanwhile waits
// in their sockets and is answered once they go on. Discovery searches
// inside SSDP::initialize, before its listener is in, and a peer that
// answers at once would answer no one.
class Held {
public:
    explicit Held(std::vector<pid_t> pids_) : pids(std::move(pids_)) {
        for (const pid_t pid : pids) {
            int status = 0;
            held = held && ::kill(pid, SIGSTOP) == 0 && ::waitpid(pid, &status, WUNTRACED) == pid &&
                   WIFSTOPPED(status);
        }
    }
    ~Held() {
        for (const pid_t pid : pids) ::kill(pid, SIGCONT);
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    bool held = true;

private:
    std::vector<pid_t> pids;
};

// The scripted HTTP server on host, answering every connection with pieces
// and recording each request under record (record, record.2, ...).
class ScriptServer {
public:
    // gap: seconds between the pieces (the script's default when negative).
    ScriptServer(const std::string& host, const std::vector<std::string>& pieces, const std::string& record,
                 double gap = -1)
        : process(arguments(host, pieces, record, gap)) {
        std::sscanf(process.firstLine().c_str(), "PORT %d", &port);
    }
    std::string url(const std::string& path) const {
        return "http://" + host_ + ":" + std::to_string(port) + path;
    }
    int port = 0;

private:
    std::vector<std::string> arguments(const std::string& host, const std::vector<std::string>& pieces,
                                       const std::string& record, double gap) {
        host_ = host;
        std::vector<std::string> words = {"python3", std::string(PROJECT_SOURCE_DIR) +
                                                         "/common/tests/peer/http_script_server.py",
                                          "--host", host};
        if (!record.empty()) {
            words.push_back("--record");
            words.push_back(record);
        }
        if (gap >= 0) {
            words.push_back("--gap");
            words.push_back(std::to_string(gap));
        }
        for (const auto& p : pieces) {
            words.push_back("--piece");
            words.push_back(p);
        }
        return words;
    }
    std::string host_;
    Process process;
};

// A 200 answer carrying body (text/xml), closed after it.
inline std::string okReply(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// The pieces of a 200 answer carrying body: the head, then one byte each
// (a ScriptServer with a gap trickles it).
inline std::vector<std::string> trickledReply(const std::string& body) {
    std::vector<std::string> pieces = {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                       "\r\n\r\n"};
    for (char c : body) pieces.push_back(std::string(1, c));
    return pieces;
}

// The request bytes a scripted server recorded, waiting (bounded) for them.
inline std::string recorded(const std::string& path) {
    service_double::eventually([&] { return !readText(path).empty(); }, std::chrono::seconds(10));
    return readText(path);
}

// Inside a namespace made with prepareNamespace(true): moves "vsd1" into a
// new namespace held by a sleeping process, gives it 10.213.0.2/24 and
// brings it and loopback up. Programs run there through `command`.
class PeerNamespace {
public:
    PeerNamespace() {
        tov_shared::testing_support::ChildOptions options;
        options.namespaces = CLONE_NEWNET;
        options.loopbackUp = false;
        holderProcess = std::make_unique<tov_shared::testing_support::ChildProcess>(
            std::vector<std::string>{"sleep", "600"}, options);
        holder = holderProcess->pid();
        if (holder <= 0) return;
        const std::string own = link("/proc/self/ns/net");
        const std::string theirs = "/proc/" + std::to_string(holder) + "/ns/net";
        if (!service_double::eventually(
                [&] {
                    const std::string l = link(theirs);
                    return !l.empty() && l != own;
                },
                std::chrono::seconds(10)))
            return;
        ready = service_double::run({"ip", "link", "set", "vsd1", "netns", std::to_string(holder)}) == 0 &&
                service_double::run(command({"ip", "link", "set", "lo", "up"})) == 0 &&
                // The media servers' UPnP library fails to bind while an IPv6
                // address of the link is still tentative; IPv4 is all we use.
                service_double::run(command({"sh", "-c", "echo 1 > /proc/sys/net/ipv6/conf/vsd1/disable_ipv6"})) == 0 &&
                service_double::run(command({"ip", "addr", "add", std::string(kPeerAddress) + "/24", "dev", "vsd1"})) == 0 &&
                service_double::run(command({"ip", "link", "set", "vsd1", "up"})) == 0 &&
                // Announcements of peers that pick no multicast interface.
                service_double::run(command({"ip", "route", "add", "224.0.0.0/4", "dev", "vsd1"})) == 0;
        // The veth comes up a moment after its second end.
        if (ready)
            ready = service_double::eventually(
                [] { return commandOutput("ip -o link show vsd0").find("LOWER_UP") != std::string::npos; },
                std::chrono::seconds(10));
    }
    ~PeerNamespace() = default;  // the holder's process group goes with it
    PeerNamespace(const PeerNamespace&) = delete;
    PeerNamespace& operator=(const PeerNamespace&) = delete;

    // The words that run a program inside the peer namespace.
    std::vector<std::string> command(std::vector<std::string> words) const {
        words.insert(words.begin(), {"nsenter", "--net=/proc/" + std::to_string(holder) + "/ns/net", "--"});
        return words;
    }
    bool ready = false;

private:
    static std::string link(const std::string& path) {
        char buf[128] = {0};
        const ssize_t n = ::readlink(path.c_str(), buf, sizeof(buf) - 1);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }
    std::unique_ptr<tov_shared::testing_support::ChildProcess> holderProcess;
    pid_t holder = -1;
};

// The id path ("upnp://<server>/<id>/...") of the first object whose title
// starts with prefix, found breadth first through at most 300 containers.
inline std::string findByTitle(const tov_shared::ContentInterface& content, const std::string& server,
                               const std::string& prefix, bool wantContainer) {
    std::deque<std::string> queue = {tov_shared::local_config::UPNP_PREFIX + server};
    for (int visited = 0; !queue.empty() && visited < 300; ++visited) {
        const std::string path = queue.front();
        queue.pop_front();
        int64_t total = -1;
        std::list<tov_shared::UPNPFile> children;
        try {
            children = content.browse(path, 0, 0, total);
        } catch (const std::exception&) {
            continue;
        }
        for (const auto& child : children) {
            const std::string childPath = path + "/" + child.getID();
            if (child.isContainer() == wantContainer && child.getTitle().rfind(prefix, 0) == 0) return childPath;
            if (child.isContainer()) queue.push_back(childPath);
        }
    }
    return std::string();
}

}  // namespace upnp_test
