// New TLS connections per second made by HTTPSocket (resolution, TCP, full
// handshake with certificate verification, close) to a loopback
// `openssl s_server`, beside `openssl s_time -new` against the same server
// in the same run. Prints both rates and their ratio (aim: at least 0.8).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/HTTPSocket.h"
#include "common/ZLog.h"
#include "common/tests/TestSupport.h"

using namespace tov_shared;
using testing_support::freeLoopbackPort;

namespace {

// Creates a throwaway certificate authority and server certificate, runs openssl's TLS server as a
// child process, and counts the fresh connections two clients complete against it. The three
// globals below tie the steps together: startServer fills them, connectOnce and sTimeRate read the
// port, and stopServer needs the pid and folder to clean up. Measuring therefore makes sense only
// after startServer has returned true and before stopServer runs.
std::string dir;
int serverPort = 0;
pid_t serverPid = -1;

// The child's stdout goes to out, or is discarded when out is negative. A failed exec ends the
// child with 127, and reaping the child is left to the caller.
pid_t spawn(const std::vector<std::string>& args, int out) {
    pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        int devnull = ::open("/dev/null", O_RDWR);
        ::dup2(devnull, 0);
        ::dup2(out >= 0 ? out : devnull, 1);
        ::dup2(devnull, 2);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

bool run(const std::vector<std::string>& args) {
    int status = 0;
    ::waitpid(spawn(args, -1), &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The output of a command.
std::string capture(const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe(fds) != 0) return std::string();
    // The parent closes its own write end straight after the spawn; while that stayed open, read
    // would never report end of file and the loop would hang.
    pid_t pid = spawn(args, fds[1]);
    ::close(fds[1]);
    // Drained before waiting: a child that filled the pipe would block on its write and never
    // exit.
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof(buffer))) > 0) text.append(buffer, n);
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    return text;
}

// Each call builds a new socket, so no connection is carried over from one call to the next. The
// readiness probe, the registered benchmark and clientRate all go through here.
bool connectOnce() {
    HTTPSocket socket(URL("https://127.0.0.1:" + std::to_string(serverPort) + "/"), nullptr);
    const bool ok = socket.connect();
    socket.close(true);
    return ok;
}

bool startServer() {
    char tmpl[] = "/tmp/vessolin-bench-tls-XXXXXX";
    if (!::mkdtemp(tmpl)) return false;
    dir = tmpl;
    // Shared by both key requests; -nodes leaves the keys unencrypted, as nobody can type a
    // passphrase with stdin on /dev/null.
    const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                         "-nodes"};
    std::vector<std::string> ca = {"openssl", "req", "-x509"};
    ca.insert(ca.end(), ec.begin(), ec.end());
    ca.insert(ca.end(), {"-keyout", dir + "/ca.key", "-out", dir + "/ca.pem", "-subj", "/CN=Bench CA",
                         "-days", "2", "-addext", "basicConstraints=critical,CA:TRUE"});
    std::vector<std::string> leaf = {"openssl", "req", "-new"};
    leaf.insert(leaf.end(), ec.begin(), ec.end());
    // The client connects by address, so the certificate must name that IP. The name sits in the
    // request, and -copy_extensions carries it into the signed certificate.
    leaf.insert(leaf.end(), {"-keyout", dir + "/leaf.key", "-out", dir + "/leaf.csr", "-subj",
                             "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
    if (!run(ca) || !run(leaf) ||
        !run({"openssl", "x509", "-req", "-in", dir + "/leaf.csr", "-CA", dir + "/ca.pem", "-CAkey",
              dir + "/ca.key", "-CAcreateserial", "-out", dir + "/leaf.pem", "-days", "2",
              "-copy_extensions", "copy"}))
        return false;
    ::setenv("SSL_CERT_FILE", (dir + "/ca.pem").c_str(), 1);
    serverPort = freeLoopbackPort();
    serverPid = spawn({"openssl", "s_server", "-quiet", "-accept",
                       "127.0.0.1:" + std::to_string(serverPort), "-cert", dir + "/leaf.pem", "-key",
                       dir + "/leaf.key", "-no_ticket"},
                      -1);
    // A full connection is the readiness test, so a certificate the client rejects also ends in
    // false. The pauses alone add up to 100 x 50 ms = 5 s.
    for (int i = 0; i < 100; ++i) {
        if (connectOnce()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

void stopServer() {
    // The pid is still -1 when setup failed before the server was spawned, and kill(-1) would
    // signal every process this user may signal.
    if (serverPid > 0) {
        ::kill(serverPid, SIGTERM);
        ::waitpid(serverPid, nullptr, 0);
    }
    // rmdir removes only an empty folder, so each file made there has to be listed; ca.srl comes
    // from -CAcreateserial.
    for (const char* name : {"ca.key", "ca.pem", "ca.srl", "leaf.key", "leaf.csr", "leaf.pem"})
        ::unlink((dir + "/" + name).c_str());
    ::rmdir(dir.c_str());
}

// Connections per wall-clock second reported by `openssl s_time -new`.
double sTimeRate(int seconds) {
    const std::string text = capture({"openssl", "s_time", "-connect",
                                      "127.0.0.1:" + std::to_string(serverPort), "-new", "-time",
                                      std::to_string(seconds)});
    // "<n> connections in <t> real seconds, ..."
    const std::size_t at = text.find(" real seconds");
    if (at == std::string::npos) return 0;
    // Parsing starts after the preceding newline, or at 0 if there is none. "900 connections in
    // 4.00 real seconds" gives 225.
    const std::size_t line = text.rfind('\n', at);
    long count = 0;
    double elapsed = 0;
    if (std::sscanf(text.c_str() + (line == std::string::npos ? 0 : line + 1),
                    "%ld connections in %lf real seconds", &count, &elapsed) != 2 ||
        elapsed <= 0)
        return 0;
    return count / elapsed;
}

// The last connection may run past the deadline, so the count is divided by the measured time: 600
// in 3.02 s is 198.7, not 200. Failed attempts use up time but are not counted.
double clientRate(int seconds) {
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::seconds(seconds);
    long count = 0;
    while (std::chrono::steady_clock::now() < end)
        if (connectOnce()) ++count;
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return count / elapsed;
}

void BM_HTTPSocketNewConnection(benchmark::State& state) {
    for (auto _ : state) {
        if (!connectOnce()) state.SkipWithError("connect failed");
    }
    state.counters["connections/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
// Real time makes the rate per wall-clock second; CPU time would leave out the waits for the
// server.
BENCHMARK(BM_HTTPSocketNewConnection)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    ZLog::setReportingLevel(LOG_ERROR);
    if (!startServer()) {
        std::fprintf(stderr, "openssl s_server did not start\n");
        stopServer();
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    // The two clients run one after the other, so they do not compete for the server.
    const double reference = sTimeRate(3);
    const double ours = clientRate(3);
    std::printf("new TLS connections/s: HTTPSocket %.0f, openssl s_time -new %.0f, ratio %.2f "
                "(aim >= 0.80)\n",
                ours, reference, reference > 0 ? ours / reference : 0.0);
    stopServer();
    return 0;
}
