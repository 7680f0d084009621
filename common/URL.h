// Address of a service, proxy or media server: protocol, host, port, path and
// query parameters, parsed from a text or built from parts. The parser knows no
// user information, IPv6 literals or fragments and never decodes escapes;
// callers rely on that (a proxy given as "host:port" parses as http).
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>

namespace tov_shared {

class URL {
public:
    using Query = std::map<std::string, std::string>;

    URL();
    // Throws boost::bad_lexical_cast when the text names a port that is not a
    // signed 32-bit decimal number.
    URL(std::string text);
    URL(const std::string& protocol, const std::string& host, int32_t port, const std::string& path,
        const Query& query);
    URL(const URL& other, const std::string& path);

    // The reader for texts from outside (a server's reply, a manifest, a
    // device description): parses as the text constructor does, but a port
    // that is no signed 32-bit decimal number gives false, url unchanged.
    static bool read(const std::string& text, URL& url);

    const std::string& getText() const { return text; }
    const std::string& getProtocol() const { return protocol; }
    const std::string& getHost() const { return host; }
    int32_t getPort() const { return port; }
    const std::string& getPath() const { return path; }
    const Query& getQuery() const { return query; }
    bool isValid() const { return port != 0; }

    static std::string build(const std::string& protocol, const std::string& host, int32_t port,
                             const std::string& path, const Query& query);
    static std::string encode(const std::string& text);
    static bool decode(const std::string& in, std::string& out);

    // Written for an empty host; never a server of this system.
    static const char* const placeholderHost;

private:
    // False when the port text is no number; the fields are then partly set.
    bool parse(std::string rest);

    std::string text;
    std::string protocol;
    std::string host;
    std::string path;
    Query query;
    int32_t port;
};

bool operator==(const std::string& text, const URL& url);
std::ostream& operator<<(std::ostream& os, const URL& url);

}  // namespace tov_shared
