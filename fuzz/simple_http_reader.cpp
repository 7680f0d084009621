// The plain HTTP reader against a loopback server that answers its request
// with the input (head and body as the fuzzer made them) and closes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "common/SimpleHTTPReader.h"
#include "common/URL.h"
#include "common/ZLog.h"

using tov_shared::SimpleHTTPReader;

namespace {

int listener() {
    static int fd = [] {
        int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        ::listen(s, 4);
        return s;
    }();
    return fd;
}

int portOf(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// Reads the request's head, then sends answer and closes.
void serveOnce(const std::string& answer) {
    const int client = ::accept4(listener(), nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(client, buffer, sizeof(buffer));
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
    }
    for (std::size_t sent = 0; sent < answer.size();) {
        const ssize_t n = ::send(client, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    ::close(client);
}

// One serving thread for the process, taking one answer per input: a thread
// made per input cost more than the read it served.
class Server {
public:
    Server() : thread([this] { run(); }) {}
    ~Server() {
        {
            std::lock_guard<std::mutex> lock(mtx);
            stopping = true;
        }
        changed.notify_all();
        thread.join();
    }

    // Hands the answer to the thread; finish waits until it was sent.
    void start(const std::string& answer) {
        std::lock_guard<std::mutex> lock(mtx);
        pending = &answer;
        changed.notify_all();
    }
    void finish() {
        std::unique_lock<std::mutex> lock(mtx);
        changed.wait(lock, [this] { return !pending; });
    }

private:
    void run() {
        std::unique_lock<std::mutex> lock(mtx);
        for (;;) {
            changed.wait(lock, [this] { return stopping || pending; });
            if (stopping) return;
            const std::string* answer = pending;
            lock.unlock();
            serveOnce(*answer);
            lock.lock();
            pending = nullptr;
            changed.notify_all();
        }
    }

    std::mutex mtx;
    std::condition_variable changed;
    const std::string* pending = nullptr;  // null once served
    bool stopping = false;
    std::thread thread;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (tov_shared::ZLog::setReportingLevel(tov_shared::LOG_FATAL), true);
    (void)quiet;
    const std::string answer(reinterpret_cast<const char*>(data), size);
    static Server server;
    server.start(answer);
    SimpleHTTPReader reader(
        tov_shared::URL("http://127.0.0.1:" + std::to_string(portOf(listener())) + "/x"), {});
    reader.setTimeout(2000);
    reader.read("");
    server.finish();
    return 0;
}
