// Drives a proxy negotiation machine over a real loopback connection to the
// scripted proxy of tests/peer/scripted_proxy.py, then checks that the
// tunnel carries bytes both ways ("ping" answered by "pong").
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/algorithm/hex.hpp>
#include <boost/asio.hpp>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "HTTPSocketTestSupport.h"
#include "common/Exceptions.h"
#include "common/HTTPProxy.h"
#include "common/HTTPSocket.h"
#include "common/ProxySettings.h"
#include "common/SocksProxy.h"

namespace tov_shared {
namespace testing_support {

struct ProxyRun {
    std::string failure;                // io_exception text, empty on success
    bool tunnelWorks = false;           // "ping" went through and "pong" came back
    std::vector<std::string> received;  // what the proxy read, one entry per message
    int port = 0;                       // the proxy's port
};

inline std::string firstMessage(HTTPProxy& proxy) { return proxy.request(); }
inline std::string firstMessage(SocksProxy& proxy) { return proxy.start(); }

// Runs the machine over a new connection to 127.0.0.1:port into result.
template <class Machine>
void drive(int port, Machine machine, ProxyRun& result) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    boost::system::error_code connectError;
    socket.connect({boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)},
                   connectError);
    if (connectError) {
        result.failure = "connect failed: " + connectError.message();
        return;
    }
    timeval limit{10, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    try {
        std::string send = firstMessage(machine);
        bool open = false;
        for (int round = 0; round < 100 && !open; ++round) {
            if (!send.empty()) boost::asio::write(socket, boost::asio::buffer(send));
            char bytes[512];
            boost::system::error_code ec;
            const std::size_t n = socket.read_some(boost::asio::buffer(bytes), ec);
            if (ec) throw io_exception("read failed: " + ec.message());
            open = machine.feed(bytes, n, send);
        }
        if (open) {
            boost::asio::write(socket, boost::asio::buffer(std::string("ping")));
            char reply[4];
            boost::system::error_code ec;
            boost::asio::read(socket, boost::asio::buffer(reply), ec);
            result.tunnelWorks = !ec && std::string(reply, 4) == "pong";
        }
    } catch (const io_exception& e) {
        result.failure = e.what();
    }
}

template <class Factory>
ProxyRun runScripted(const std::string& scenario, const std::string& dir, const std::string& user,
                     const std::string& password, Factory factory) {
    ProxyRun result;
    const std::string record = dir + "/record-" + scenario;
    PeerProcess peer({PeerProcess::script("scripted_proxy.py"), scenario, record, user, password});
    if (peer.port <= 0) {
        result.failure = "peer did not start";
        return result;
    }
    result.port = peer.port;
    drive(peer.port, factory(peer.port), result);
    peer.waitExit(std::chrono::seconds(20));
    std::ifstream in(record);
    std::string line;
    while (std::getline(in, line)) result.received.push_back(boost::algorithm::unhex(line));
    return result;
}

// A free loopback port (bound, then released for the daemon to take).
inline int freePort() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(
        io, {boost::asio::ip::address_v4::loopback(), 0});
    return acceptor.local_endpoint().port();
}

// A real proxy daemon run in the foreground; stopped when this ends.
class Daemon {
public:
    Daemon(const std::vector<std::string>& argv, int port) {
        pid = ::fork();
        if (pid == 0) {
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        for (int i = 0; i < 100 && !ready; ++i) {
            boost::asio::io_context io;
            boost::asio::ip::tcp::socket probe(io);
            boost::system::error_code ec;
            probe.connect({boost::asio::ip::address_v4::loopback(),
                           static_cast<unsigned short>(port)}, ec);
            if (!ec) ready = true;
            else ::usleep(100000);
        }
    }
    ~Daemon() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
    }
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;
    pid_t pid = -1;
    bool ready = false;
};

// A TLS service double that answers each connection with the TLS version it
// negotiated, for tests of the HTTPS client through a proxy. Mixed into a
// fixture: startService in SetUp, resetProxy in TearDown.
class VersionServiceBehindProxy {
protected:
    void startService() {
        certs = std::make_unique<TestCertificates>();
        ASSERT_TRUE(certs->ok);
        ::setenv("SSL_CERT_FILE", certs->caFile().c_str(), 1);
        service = std::make_unique<PeerProcess>(std::vector<std::string>{
            PeerProcess::script("tls_server.py"), "--cert", certs->path("leaf", ".pem"), "--key",
            certs->path("leaf", ".key"), "--mode", "version"});
        ASSERT_GT(service->port, 0);
    }
    static void resetProxy() { HTTPSocket::setProxySettings(ProxySettings()); }
    // The first line the service sent through the proxy, or the failure.
    std::string fetch(int32_t type, int port, const std::string& user, const std::string& password) {
        ProxySettings proxy;
        proxy.setHost("127.0.0.1");
        proxy.setPort(port);
        proxy.setType(type);
        proxy.setUser(user);
        proxy.setPassword(password);
        HTTPSocket::setProxySettings(proxy);
        HTTPSocket socket(URL("https://localhost:" + std::to_string(service->port) + "/"), nullptr);
        try {
            if (!socket.connect()) return "not connected";
        } catch (const io_exception& e) {
            return e.what();
        }
        std::string line;
        socket.readLine(line);
        socket.close(true);
        return line;
    }
    std::unique_ptr<TestCertificates> certs;
    std::unique_ptr<PeerProcess> service;
};

}  // namespace testing_support
}  // namespace tov_shared
