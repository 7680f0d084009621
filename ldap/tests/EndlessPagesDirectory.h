// A directory that never runs out of pages, written from the protocol
// (RFC 4511 messages in BER, the paged-results control of RFC 2696): on
// loopback it accepts any bind, answers the root DSE with one naming
// context, and answers every search below it with entriesPerPage person
// entries and a paged-results response whose cookie is never empty. Its
// root DSE can instead name no context, or refuse the search with a result
// code. One connection at a time; stopped and joined with the object.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>

namespace tov_shared {
namespace testing_support {

class EndlessPagesDirectory {
public:
    static constexpr const char* CONTEXT = "dc=endless,dc=test";
    // What the root DSE search gets: the context, an entry without any
    // naming context, or no entry and the result code REFUSED_CODE
    // (insufficientAccessRights).
    enum class RootDSE { OneContext, NoContext, Refused };
    static constexpr int REFUSED_CODE = 50;

    explicit EndlessPagesDirectory(int entriesPerPage, RootDSE rootDSE = RootDSE::OneContext)
        : perPage(entriesPerPage), root(rootDSE) {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listener, 4) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length) != 0)
            throw std::runtime_error("no loopback listener for the directory");
        listenPort = ntohs(a.sin_port);
        thread = std::thread([this] { serve(); });
    }
    ~EndlessPagesDirectory() {
        stop = true;
        thread.join();
        ::close(listener);
    }
    EndlessPagesDirectory(const EndlessPagesDirectory&) = delete;
    EndlessPagesDirectory& operator=(const EndlessPagesDirectory&) = delete;

    int port() const { return listenPort; }
    // Search requests below the naming context answered so far.
    int64_t pagesServed() const { return pages.load(); }

private:
    // ---- BER ----------------------------------------------------------------
    static std::string length(size_t n) {
        if (n < 0x80) return std::string(1, static_cast<char>(n));
        std::string bytes;
        for (; n; n >>= 8) bytes.insert(bytes.begin(), static_cast<char>(n & 0xFF));
        return std::string(1, static_cast<char>(0x80 | bytes.size())) + bytes;
    }
    static std::string tlv(unsigned char tag, const std::string& content) {
        return std::string(1, static_cast<char>(tag)) + length(content.size()) + content;
    }
    static std::string octets(const std::string& text) { return tlv(0x04, text); }
    static std::string result(int code) {
        return tlv(0x0A, std::string(1, static_cast<char>(code))) + octets("") + octets("");
    }
    static std::string success() { return result(0); }
    static std::string message(const std::string& id, const std::string& op, const std::string& controls = "") {
        return tlv(0x30, id + op + controls);
    }
    static std::string entry(const std::string& dn, const std::string& attribute, const std::string& value) {
        return tlv(0x64, octets(dn) + tlv(0x30, tlv(0x30, octets(attribute) + tlv(0x31, octets(value)))));
    }

    // ---- socket ---------------------------------------------------------------
    bool wait(int fd) {
        while (!stop) {
            pollfd p{fd, POLLIN, 0};
            const int ready = ::poll(&p, 1, 100);
            if (ready > 0) return true;
            if (ready < 0 && errno != EINTR) return false;
        }
        return false;
    }
    bool readExact(int fd, std::string& out, size_t n) {
        out.clear();
        while (out.size() < n) {
            if (!wait(fd)) return false;
            char buffer[4096];
            const ssize_t got = ::recv(fd, buffer, std::min(sizeof buffer, n - out.size()), 0);
            if (got <= 0) return false;
            out.append(buffer, static_cast<size_t>(got));
        }
        return true;
    }
    // One element: its tag and its content.
    bool readElement(int fd, unsigned char& tag, std::string& content) {
        std::string head;
        if (!readExact(fd, head, 2)) return false;
        tag = static_cast<unsigned char>(head[0]);
        size_t n = static_cast<unsigned char>(head[1]);
        if (n & 0x80) {
            std::string bytes;
            if ((n & 0x7F) > 4 || !readExact(fd, bytes, n & 0x7F)) return false;
            n = 0;
            for (unsigned char b : bytes) n = (n << 8) | b;
        }
        return n < (1u << 20) && readExact(fd, content, n);
    }
    static bool sendAll(int fd, const std::string& data) {
        for (size_t sent = 0; sent < data.size();) {
            const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    }

    void serve() {
        while (!stop) {
            if (!wait(listener)) continue;
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            converse(fd);
            ::close(fd);
        }
    }

    // Answers one connection's requests until it ends.
    void converse(int fd) {
        unsigned char tag = 0;
        std::string body;
        while (!stop && readElement(fd, tag, body) && tag == 0x30 && body.size() > 2) {
            // messageID: a short INTEGER element, copied into the answers.
            const size_t idLength = 2 + static_cast<unsigned char>(body[1]);
            if (body[0] != 0x02 || idLength >= body.size()) return;
            const std::string id = body.substr(0, idLength);
            const unsigned char op = static_cast<unsigned char>(body[idLength]);
            std::string answer;
            if (op == 0x60) {  // BindRequest
                answer = message(id, tlv(0x61, success()));
            } else if (op == 0x63) {  // SearchRequest: the base DN comes first
                const size_t opHead = idLength + 2 + ((body[idLength + 1] & 0x80) ? (body[idLength + 1] & 0x7F) : 0);
                if (opHead + 2 > body.size() || body[opHead] != 0x04) return;
                if (body[opHead + 1] == 0) {
                    if (root == RootDSE::OneContext)
                        answer = message(id, entry("", "namingContexts", CONTEXT)) +
                                 message(id, tlv(0x65, success()));
                    else if (root == RootDSE::NoContext)
                        answer = message(id, entry("", "supportedLDAPVersion", "3")) +
                                 message(id, tlv(0x65, success()));
                    else
                        answer = message(id, tlv(0x65, result(REFUSED_CODE)));
                } else {
                    const int64_t page = ++pages;
                    for (int i = 0; i < perPage; ++i) {
                        const std::string name = "p" + std::to_string(page) + "-" + std::to_string(i);
                        answer += message(id, entry("cn=" + name + "," + CONTEXT, "objectClass", "person"));
                    }
                    const std::string value = tlv(0x30, tlv(0x02, std::string(1, '\0')) + octets("more"));
                    const std::string control = tlv(0x30, octets("1.2.840.113556.1.4.319") + octets(value));
                    answer += message(id, tlv(0x65, success()), tlv(0xA0, control));
                }
            } else if (op == 0x42) {  // UnbindRequest
                return;
            } else {
                continue;  // AbandonRequest and anything else: no answer
            }
            if (!sendAll(fd, answer)) return;
        }
    }

    const int perPage;
    const RootDSE root;
    int listener = -1;
    int listenPort = 0;
    std::atomic<bool> stop{false};
    std::atomic<int64_t> pages{0};
    std::thread thread;
};

}  // namespace testing_support
}  // namespace tov_shared
