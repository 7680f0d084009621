/*
 * Splits an address text into its parts with plain string searches and puts parts together into a
 * text again. A parsed URL keeps the text exactly as it was given, while one made from parts or
 * from another URL gets its text from build. Parsing cuts pieces off the front of one working
 * string: protocol, host with port, path, then query. Neither direction applies encode or decode,
 * so callers escape and unescape the values themselves.
 */
#include "URL.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/throw_exception.hpp>
#include <typeinfo>
#include <sstream>

namespace tov_shared {

// Names under .invalid are reserved and never resolve.
const char* const URL::placeholderHost = "unknown.invalid";

namespace {

int32_t defaultPort(const std::string& protocol) {
    if (boost::iequals(protocol, "https")) return 443;
    if (boost::iequals(protocol, "ftp")) return 21;
    return 80;
}

bool isUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '/' || c == ':' || c == '_' || c == '~';
}

}  // namespace

URL::URL() : port(0) {}

URL::URL(std::string rest) : port(80) {
    if (!parse(std::move(rest))) boost::throw_exception(boost::bad_lexical_cast(typeid(std::string), typeid(int32_t)));
}

bool URL::read(const std::string& text, URL& url) {
    URL parsed;
    if (!parsed.parse(text)) return false;
    url = std::move(parsed);
    return true;
}

bool URL::parse(std::string rest) {
    text = rest;
    port = 80;
    std::string::size_type pos = rest.find(":/");
    if (pos == std::string::npos) {
        protocol = "http";
    } else {
        protocol = rest.substr(0, pos);
        rest.erase(0, pos + 2);
        if (!rest.empty() && rest[0] == '/') rest.erase(0, 1);
    }
    port = defaultPort(protocol);

    pos = rest.find('/');
    if (pos == std::string::npos) {
        host = rest;
        rest.clear();
    } else {
        host = rest.substr(0, pos);
        // The slash stays in rest as the start of the path.
        rest.erase(0, pos);
    }

    pos = host.find(':');
    if (pos != std::string::npos) {
        // An empty port text, as in "cam:", does not convert and fails the parse.
        std::string portText = host.substr(pos + 1);
        host.erase(pos);
        // lexical_cast accepts an optional sign and digits only, range-checked.
        if (!boost::conversion::try_lexical_convert(portText, port)) return false;
    }

    pos = rest.find('?');
    if (pos == std::string::npos) {
        path = rest;
        rest.clear();
    } else {
        path = rest.substr(0, pos);
        rest.erase(0, pos + 1);
    }
    if (path.empty()) path = "/";

    // "a=1&&b&c=x=y" gives a="1", b="" and c="x=y": empty pieces are skipped and only the first
    // '=' splits. A repeated name keeps its last value.
    while (!rest.empty()) {
        std::string piece;
        pos = rest.find('&');
        if (pos == std::string::npos) {
            piece.swap(rest);
        } else {
            piece = rest.substr(0, pos);
            rest.erase(0, pos + 1);
        }
        if (piece.empty()) continue;
        std::string::size_type eq = piece.find('=');
        if (eq == std::string::npos)
            query[piece] = std::string();
        else
            query[piece.substr(0, eq)] = piece.substr(eq + 1);
    }
    return true;
}

URL::URL(const std::string& protocol_, const std::string& host_, int32_t port_,
         const std::string& path_, const Query& query_)
    : protocol(protocol_), host(host_), path(path_), query(query_), port(port_) {
    if (path.empty() || path[0] != '/') path.insert(0, "/");
    text = build(protocol, host, port, path, query);
}

// Keeps the other address's query and builds the text anew, so a default port written out in the
// original disappears.
URL::URL(const URL& other, const std::string& newPath)
    : URL(other.protocol, other.host, other.port, newPath, other.query) {}

std::string URL::build(const std::string& protocol, const std::string& host, int32_t port,
                       const std::string& path, const Query& query) {
    std::string out;
    int32_t knownDefault = 0;
    if (boost::iequals(protocol, "http")) {
        out = "http://";
        knownDefault = 80;
    } else if (boost::iequals(protocol, "https")) {
        out = "https://";
        knownDefault = 443;
    } else if (boost::iequals(protocol, "ftp")) {
        out = "ftp://";
        knownDefault = 21;
    } else {
        out = "unknown://";
    }
    out += host.empty() ? std::string(placeholderHost) : host;
    if (knownDefault == 0 || port != knownDefault) out += ":" + std::to_string(port);
    if (!path.empty()) {
        if (path[0] != '/' && path[0] != '\\') out += "/";
        out += path;
    }
    bool first = true;
    for (const auto& param : query) {
        out += first ? "?" : "&";
        first = false;
        out += param.first + "=" + param.second;
    }
    return out;
}

std::string URL::encode(const std::string& text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // Taken as unsigned so that bytes from 0x80 up give table indexes 0 to 15. Escaping goes byte
    // by byte: a blank becomes %20, and a two-byte UTF-8 character becomes two escapes.
    for (unsigned char c : text) {
        if (isUnreserved(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

// The two arguments must be different strings, since out is cleared before in is read. On false,
// out holds what was decoded up to the bad escape.
bool URL::decode(const std::string& in, std::string& out) {
    out.clear();
    for (std::string::size_type i = 0; i < in.size(); ++i) {
        char c = in[i];
        // encode writes a real plus as %2B, so its output survives this step.
        if (c == '+') {
            out += ' ';
        } else if (c == '%') {
            if (i + 2 >= in.size()) return false;
            std::istringstream is(in.substr(i + 1, 2));
            unsigned int value = 0;
            if (!(is >> std::hex >> value)) return false;
            out += static_cast<char>(value & 0xFF);
            i += 2;
        } else {
            out += c;
        }
    }
    return true;
}

bool operator==(const std::string& text, const URL& url) { return text == url.getText(); }

std::ostream& operator<<(std::ostream& os, const URL& url) {
    os << "URL: protocol=" << url.getProtocol() << ", host=" << url.getHost()
       << ", port=" << url.getPort() << ", path=" << url.getPath();
    if (!url.getQuery().empty()) {
        os << ", params [";
        bool first = true;
        for (const auto& param : url.getQuery()) {
            if (!first) os << ", ";
            first = false;
            os << param.first << "=" << param.second;
        }
        os << "]";
    }
    return os;
}

}  // namespace tov_shared
