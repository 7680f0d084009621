/*
 * Turns a reply into the bytes of an HTTP/1.0 response and builds stock replies from one table of
 * status lines and HTML bodies. Both uses look a status up through statusText, so an unknown code
 * gets the 500 entry in either. The buffers point into that table, the constants below and the
 * reply itself instead of copying.
 */
#include "server/Reply.h"

#include <map>

namespace http {
namespace server {

namespace {

struct StatusText {
    std::string line;
    std::string body;
};

// Built once: the status lines and stock bodies of the codes this server
// answers with (307 is the plain listener's redirect to HTTPS).
const std::map<int, StatusText>& statusTable() {
    // A function-local static is initialised once even when several threads arrive together, and
    // is only read afterwards, so lookups need no lock.
    static const std::map<int, StatusText> table = [] {
        const std::pair<int, const char*> reasons[] = {
            {200, "OK"},
            {201, "Created"},
            {202, "Accepted"},
            {204, "No Content"},
            {300, "Multiple Choices"},
            {301, "Moved Permanently"},
            {302, "Moved Temporarily"},
            {304, "Not Modified"},
            {307, "Temporary Redirect"},
            {400, "Bad Request"},
            {401, "Unauthorized"},
            {403, "Forbidden"},
            {404, "Not Found"},
            {500, "Internal Server Error"},
            {501, "Not Implemented"},
            {502, "Bad Gateway"},
            {503, "Service Unavailable"},
        };
        // The texts live as long as the process: the buffers point into them.
        std::map<int, StatusText> out;
        for (const auto& r : reasons) {
            const std::string code = std::to_string(r.first);
            std::string body;
            // A 200 is the one code left with an empty body; 204 has a fixed text, and the others
            // are composed from code and reason.
            if (r.first == 204)
                body = "<html><head><title>No Content</title></head><body><h1>204 Content</h1></body></html>";
            else if (r.first != 200)
                body = std::string("<html><head><title>") + r.second + "</title></head><body><h1>" + code +
                       " " + r.second + "</h1></body></html>";
            // The stored line already ends in CRLF, so to_buffers adds none after it.
            out[r.first] = StatusText{"HTTP/1.0 " + code + " " + r.second + "\r\n", body};
        }
        return out;
    }();
    return table;
}

const StatusText& statusText(int status) {
    const auto& table = statusTable();
    const auto it = table.find(status);
    // at(500) cannot throw, as the table always holds 500.
    return it != table.end() ? it->second : table.at(500);
}

// Arrays of characters, not string literals: a buffer over a literal would also send its
// terminating NUL.
const char nameValueSeparator[] = {':', ' '};
const char crlf[] = {'\r', '\n'};

}  // namespace

// Changing or destroying the reply, its headers or its content before the write completes would
// leave these buffers dangling.
std::vector<boost::asio::const_buffer> reply::to_buffers() const {
    std::vector<boost::asio::const_buffer> buffers;
    buffers.push_back(boost::asio::buffer(statusText(status).line));
    for (const header& h : headers) {
        buffers.push_back(boost::asio::buffer(h.name));
        buffers.push_back(boost::asio::buffer(nameValueSeparator));
        buffers.push_back(boost::asio::buffer(h.value));
        buffers.push_back(boost::asio::buffer(crlf));
    }
    // This CRLF is the empty line that ends the headers, and is needed even when there are none.
    buffers.push_back(boost::asio::buffer(crlf));
    buffers.push_back(boost::asio::buffer(content));
    return buffers;
}

std::string reply::to_string() const {
    std::string out;
    for (const auto& b : to_buffers()) out.append(static_cast<const char*>(b.data()), b.size());
    return out;
}

// An unknown status stays in the reply's status field although text and body are those of 500.
reply reply::stock_reply(int status) {
    reply r;
    r.status = status;
    r.content = statusText(status).body;
    // The length is taken from the content at this moment: 0 for 200, 85 for 404. Code that
    // replaces content afterwards must update this header too, since to_buffers writes headers as
    // they stand.
    r.headers = {{"Content-Length", std::to_string(r.content.size())},
                 {"Content-Type", "text/html"},
                 {"Connection", "close"}};
    return r;
}

}  // namespace server
}  // namespace http
