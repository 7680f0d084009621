// Host name resolution that a caller can walk away from. getaddrinfo cannot
// be interrupted, so each lookup runs on a thread of its own, owned by one
// process-wide pool that joins the threads whose lookups have ended; the
// caller waits on the lookup's shared state until the answer, its own
// deadline or cancel() from another thread, whichever comes first. A lookup
// left behind finishes on its thread and frees its state by itself.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tov_shared {

class NameResolver {
public:
    enum class Outcome { Resolved, Failed, Cancelled, TimedOut };

    class Lookup {
    public:
        // Ends a wait() in progress or to come with Cancelled.
        void cancel();
        // Blocks until resolved, failed, cancelled or the deadline passed; an
        // answer that came before the cancel is still returned.
        Outcome wait(std::chrono::steady_clock::time_point deadline);
        // After Resolved: the addresses in the resolver's order.
        std::vector<boost::asio::ip::tcp::endpoint> endpoints() const;
        // After Failed: the resolver's message.
        std::string error() const;

    private:
        friend class NameResolver;
        void finish(std::vector<boost::asio::ip::tcp::endpoint> found, std::string failure);

        mutable std::mutex lock;
        std::condition_variable changed;
        bool done = false;
        bool cancelled = false;
        std::vector<boost::asio::ip::tcp::endpoint> found;
        std::string failure;
    };

    // Starts resolving host (numeric port as service, TCP, any family
    // configured on the machine).
    static std::shared_ptr<Lookup> start(const std::string& host, uint16_t port);
    // Joins the threads whose lookups have ended, for a process that leaves
    // without running its destructors; a lookup still running is left to it.
    static void joinFinished();
};

}  // namespace tov_shared
