// One XML document of the UPnP client (a description, a SOAP reply, a
// DIDL-Lite result) held as a property tree with a validity flag, read by
// dot paths. Fetched over plain HTTP, or parsed from a text or a stream.
// The wrapper knows nothing of UPnP; failures show only as an invalid
// document (and its log lines), never as an exception.
#pragma once

#include <boost/property_tree/ptree.hpp>
#include <cstdint>
#include <sstream>
#include <string>

#include "common/SimpleHTTPReader.h"
#include "common/URL.h"

namespace tov_shared {

class DocumentWrapper {
public:
    using Tree = boost::property_tree::ptree;

    // Body caps of one fetch: descriptions and SCPDs, SOAP replies.
    static const int64_t DESCRIPTION_LIMIT = 1 << 20;
    static const int64_t SOAP_REPLY_LIMIT = 16 << 20;
    // Deepest element nesting read; a deeper document is invalid (the
    // reader recurses once per level).
    static const std::size_t MAX_DEPTH = 256;
    // Longest document text written into one log line.
    static const std::size_t LOG_TEXT_LIMIT = 16384;

    // Milliseconds a fetch may take, each wait and the whole exchange.
    static const int64_t FETCH_TIME_LIMIT = 10000;

    // GET (empty body) or POST of the URL within FETCH_TIME_LIMIT; a body
    // over maxBodySize bytes leaves the document invalid.
    DocumentWrapper(const URL& url, const SimpleHTTPReader::HeaderMap& headers, const std::string& body,
                    int64_t maxBodySize);
    explicit DocumentWrapper(const std::string& text);
    explicit DocumentWrapper(std::stringstream& stream);
    // An invalid, empty document (a request that was refused before it left).
    struct Invalid {};
    explicit DocumentWrapper(Invalid);
    ~DocumentWrapper() = default;
    DocumentWrapper(const DocumentWrapper&) = delete;
    DocumentWrapper& operator=(const DocumentWrapper&) = delete;

    bool isValid() const { return valid; }
    // Body bytes a fetch brought in (a body cut at the cap counts it whole).
    int64_t getFetchedBytes() const { return fetched; }
    const Tree& getDocument() const { return document; }

    // A path is keys joined by "."; each step takes the first child whose key
    // is exactly the key; the empty path names the starting node.
    std::string getString(const std::string& path) const { return getString(document, path); }
    bool hasChild(const std::string& path) const { return hasChild(document, path); }
    // A deep copy of the node into out; out is untouched when the path misses.
    bool getChild(const std::string& path, Tree& out) const { return getChild(document, path, out); }

    static std::string getString(const Tree& node, const std::string& path);
    static bool hasChild(const Tree& node, const std::string& path);
    static bool getChild(const Tree& node, const std::string& path, Tree& out);

    // Text for a log line: at most LOG_TEXT_LIMIT bytes, with a note of the rest.
    static std::string logText(const std::string& text);

private:
    static const Tree* find(const Tree& node, const std::string& path);
    void parse(std::stringstream& stream);

    Tree document;
    bool valid = true;
    int64_t fetched = 0;
};

}  // namespace tov_shared
