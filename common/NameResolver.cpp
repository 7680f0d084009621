/*
 * Resolves host names to TCP endpoints on background threads, so that a caller can wait with a
 * deadline or be cancelled while the blocking system lookup goes on. Starting a lookup returns a
 * shared object that the worker also holds; the worker fills it under its lock and wakes the
 * waiters. A process-wide pool keeps the threads and joins the finished ones.
 */
#include "NameResolver.h"

#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <list>
#include <thread>

namespace tov_shared {

namespace {

using boost::asio::ip::tcp;

// Owns the lookup threads: each finished thread is joined by the next start
// or at process exit.
class LookupThreads {
public:
    // Takes the list out under the lock and joins outside it. A lookup still running is waited
    // for, so a slow one delays process exit.
    ~LookupThreads() {
        std::list<Entry> all;
        {
            std::lock_guard<std::mutex> guard(lock);
            all.swap(threads);
        }
        for (Entry& entry : all)
            if (entry.thread.joinable()) entry.thread.join();
    }

    // Joining finished threads first keeps the list from growing with every lookup ever made. The
    // flag is set as the thread's last step, so joining a flagged thread under the lock waits only
    // for it to return.
    void run(std::function<void()> work) {
        std::lock_guard<std::mutex> guard(lock);
        joinFinishedLocked();
        auto finished = std::make_shared<std::atomic<bool>>(false);
        threads.push_back(Entry{std::thread([work, finished] {
                                    work();
                                    *finished = true;
                                }),
                                finished});
    }

    void joinFinished() {
        std::lock_guard<std::mutex> guard(lock);
        joinFinishedLocked();
    }

private:
    void joinFinishedLocked() {
        for (auto it = threads.begin(); it != threads.end();) {
            if (*it->finished) {
                it->thread.join();
                it = threads.erase(it);
            } else {
                ++it;
            }
        }
    }

    struct Entry {
        std::thread thread;
        // Shared with the thread itself, which sets it through its own copy wherever the entry is
        // stored.
        std::shared_ptr<std::atomic<bool>> finished;
    };
    std::mutex lock;
    std::list<Entry> threads;
};

LookupThreads& lookupThreads() {
    static LookupThreads pool;
    return pool;
}

void resolve(const std::string& host, uint16_t port, std::vector<tcp::endpoint>& found,
             std::string& failure) {
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    // The port is passed as decimal text, so no service name is looked up, and address families
    // the host has not configured are left out.
    hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
    struct addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (rc != 0) {
        // EAI_SYSTEM means the actual reason is in errno; other codes have their own text.
        failure = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
        return;
    }
    for (struct addrinfo* at = list; at; at = at->ai_next) {
        tcp::endpoint endpoint;
        if (at->ai_addrlen > endpoint.capacity()) continue;
        std::memcpy(endpoint.data(), at->ai_addr, at->ai_addrlen);
        endpoint.resize(at->ai_addrlen);
        found.push_back(endpoint);
    }
    ::freeaddrinfo(list);
    // wait reads an empty failure as success, so an empty list must set a message. Resolved
    // therefore comes with at least one endpoint.
    if (found.empty()) failure = "no address";
}

}  // namespace

// Releases the waiters only; a running system lookup continues on its thread and may still deliver
// its result here.
void NameResolver::Lookup::cancel() {
    std::lock_guard<std::mutex> guard(lock);
    cancelled = true;
    changed.notify_all();
}

NameResolver::Outcome NameResolver::Lookup::wait(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> guard(lock);
    const bool ended = changed.wait_until(guard, deadline, [this] { return done || cancelled; });
    // An answer already there wins over a cancel that came after it.
    if (!done && cancelled) return Outcome::Cancelled;
    // False only when the deadline passed with neither an answer nor a cancel; the lookup goes on,
    // so a caller may wait again.
    if (!ended) return Outcome::TimedOut;
    return failure.empty() ? Outcome::Resolved : Outcome::Failed;
}

std::vector<boost::asio::ip::tcp::endpoint> NameResolver::Lookup::endpoints() const {
    std::lock_guard<std::mutex> guard(lock);
    return found;
}

std::string NameResolver::Lookup::error() const {
    std::lock_guard<std::mutex> guard(lock);
    return failure;
}

// Result, message and flag change under one lock, so a waiter that sees done also sees the
// matching result.
void NameResolver::Lookup::finish(std::vector<boost::asio::ip::tcp::endpoint> result,
                                  std::string message) {
    std::lock_guard<std::mutex> guard(lock);
    found = std::move(result);
    failure = std::move(message);
    done = true;
    changed.notify_all();
}

std::shared_ptr<NameResolver::Lookup> NameResolver::start(const std::string& host, uint16_t port) {
    auto lookup = std::make_shared<Lookup>();
    // An address literal needs no lookup thread.
    boost::system::error_code ec;
    const boost::asio::ip::address literal = boost::asio::ip::make_address(host, ec);
    if (!ec) {
        // The lookup is finished before it is returned, so waiting on it gives Resolved without
        // blocking.
        lookup->finish({tcp::endpoint(literal, port)}, std::string());
        return lookup;
    }
    // Capturing lookup by value keeps it alive until the worker has finished, even if the caller
    // drops its pointer after a timeout.
    lookupThreads().run([lookup, host, port] {
        std::vector<tcp::endpoint> found;
        std::string failure;
        resolve(host, port, found, failure);
        lookup->finish(std::move(found), std::move(failure));
    });
    return lookup;
}

void NameResolver::joinFinished() { lookupThreads().joinFinished(); }

}  // namespace tov_shared
