#include "server/commands/AccountAnswers.h"

#include <cstdio>

namespace http {
namespace server {

namespace {

// Quotes, backslashes and control bytes escaped; the rest (slashes of a URL
// included) as it is.
std::string quoted(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof(escape), "\\u%04x", c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace

std::string codeAnswer(const std::string& code) { return "{ \"result\":false, \"code\":" + code + " }"; }

// A message may name a value the request gave: escaped like a URL.
std::string messageAnswer(const std::string& text) { return "{ \"result\":false, \"msg\":\"" + quoted(text) + "\" }"; }

std::string redirectAnswer(const std::string& url) {
    // The URL comes from the service: escaped so it cannot change the answer.
    return std::string("{ \"result\":") + (url.empty() ? "false" : "true") + ",\"redirectURL\":\"" +
           quoted(url) + "\" }";
}

}  // namespace server
}  // namespace http
