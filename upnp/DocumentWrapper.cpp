/*
 * Fetches or receives an XML text, checks its nesting without recursion, and only then lets the
 * recursive Boost reader build the tree. A document starts out valid, and a failed fetch or parse
 * clears the flag, leaving the tree empty. Reading by path goes through find(), which hands out
 * pointers into the tree; the public readers turn these into a string, a flag or a copy, so no
 * caller holds a pointer into the document through them.
 */
#include "DocumentWrapper.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <boost/property_tree/xml_parser.hpp>
#include <exception>

#include "common/ZLog.h"

namespace tov_shared {

namespace {

// Whether the text nests elements deeper than the bound, told by one pass
// that recurses nowhere: comments, CDATA, declarations and instructions are
// skipped, quoted attribute values hide their markup, and empty elements
// ("<a/>") open no level. An unclosed construct ends the pass; the reader
// refuses such a text itself.
bool nestsDeeperThan(const std::string& text, std::size_t from, std::size_t bound) {
    // Gives the offset just behind the end mark, or npos when the construct is not closed, which
    // stops the loop below.
    const auto skipPast = [&](std::size_t offset, const char* end) {
        const std::size_t at = text.find(end, offset);
        return at == std::string::npos ? std::string::npos : at + std::strlen(end);
    };
    std::size_t depth = 0;
    std::size_t at = text.find('<', from);
    while (at != std::string::npos && at + 1 < text.size()) {
        const char next = text[at + 1];
        // Comments and CDATA must be told apart before the general "<!" case, since they may hold
        // ">" and unpaired brackets that would mislead the bracket count.
        if (text.compare(at, 4, "<!--") == 0) {
            at = skipPast(at + 4, "-->");
        } else if (text.compare(at, 9, "<![CDATA[") == 0) {
            at = skipPast(at + 9, "]]>");
        } else if (next == '?') {
            at = skipPast(at + 2, "?>");
        } else if (next == '!') {
            // A declaration; its internal subset in brackets may hold ">".
            std::size_t brackets = 0;
            // In <!DOCTYPE a [<!ENTITY b "c">]> the first ">" lies inside the brackets and is
            // passed; the one after "]" ends the declaration.
            for (++at; at < text.size(); ++at) {
                if (text[at] == '[') ++brackets;
                if (text[at] == ']' && brackets > 0) --brackets;
                if (text[at] == '>' && brackets == 0) break;
            }
            at = at < text.size() ? at + 1 : std::string::npos;
        } else {
            // Looks for the ">" that ends the tag, so that <a b="x>y"> is one tag. Only the same
            // kind of quote closes a value; an apostrophe within double quotes is plain text.
            char quote = 0;
            std::size_t end = at + 1;
            for (; end < text.size(); ++end) {
                const char c = text[end];
                if (quote) {
                    if (c == quote) quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '>') {
                    break;
                }
            }
            if (end >= text.size()) return false;
            if (next == '/') {
                // A closing tag without an opening one must not wrap the unsigned depth around.
                if (depth > 0) --depth;
            } else if (text[end - 1] != '/') {
                // With a bound of 2, <a><b><c> reaches depth 3 and is refused at c, while
                // <a><b><c/></b></a> stays at 2.
                if (++depth > bound) return true;
            }
            at = end + 1;
        }
        if (at != std::string::npos) at = text.find('<', at);
    }
    return false;
}

}  // namespace

DocumentWrapper::DocumentWrapper(const URL& url, const SimpleHTTPReader::HeaderMap& headers,
                                 const std::string& body, int64_t maxBodySize) {
    try {
        SimpleHTTPReader reader(url, headers, body);
        reader.setTimeout(FETCH_TIME_LIMIT);
        // A host that trickles its answer must not hold the fetch longer.
        reader.setDeadline(FETCH_TIME_LIMIT);
        reader.setMaxBodySize(maxBodySize);
        valid = reader.read("");
        // tellp() gives the number of bytes written to the response so far, or -1 on a failed
        // stream, which counts as 0.
        const std::streamoff held = reader.getResponse().tellp();
        fetched = held > 0 ? static_cast<int64_t>(held) : 0;
        const uint32_t status = reader.getStatusCode();
        // A success status with a failed read is what a body cut at the cap looks like, so the
        // full cap is charged: at least 1048576 bytes for a description with the default cap.
        // Failures with another status count only the bytes held.
        if (!valid && status >= 200 && status < 300) fetched = std::max(fetched, maxBodySize);
        if (valid) {
            ZLOG_TRACE << "SOAP Response: " << logText(reader.getResponse().str());
            // Parsing can only clear the valid flag, so it runs only after a successful read.
            parse(reader.getResponse());
        }
    } catch (const std::exception& e) {
        valid = false;
        ZLOG_WARNING << "Error processing root device XML: " << e.what();
    } catch (...) {
        valid = false;
        ZLOG_WARNING << "Unknown error processing root device XML";
    }
}

DocumentWrapper::DocumentWrapper(const std::string& text) {
    std::stringstream stream(text, std::ios::in | std::ios::out);
    parse(stream);
}

DocumentWrapper::DocumentWrapper(std::stringstream& stream) { parse(stream); }

DocumentWrapper::DocumentWrapper(Invalid) : valid(false) {}

void DocumentWrapper::parse(std::stringstream& stream) {
    try {
        // Parsed into a tree of its own and swapped in at the end, so a failure at any step leaves
        // the document empty rather than half filled.
        Tree fresh;
        // str() returns the whole buffer wherever the stream stands, while read_xml starts at the
        // read position; the depth check must start there too.
        const std::streamoff from = stream.tellg();
        if (nestsDeeperThan(stream.str(), from > 0 ? static_cast<std::size_t>(from) : 0, MAX_DEPTH))
            throw boost::property_tree::xml_parser_error(
                "elements nested deeper than " + std::to_string(MAX_DEPTH) + " levels", "", 0);
        boost::property_tree::read_xml(stream, fresh);
        // The XML reader takes a text without any element (an empty body)
        // as an empty document; it is no document.
        bool element = false;
        // The reader stores a top-level comment under the key "<xmlcomment>". A key starting with
        // "<" is therefore no element, and a text of comments alone is refused as well.
        for (const auto& child : fresh) element = element || (!child.first.empty() && child.first[0] != '<');
        if (!element) throw boost::property_tree::xml_parser_error("no element", "", 0);
        document.swap(fresh);
    } catch (const std::exception& e) {
        valid = false;
        ZLOG_WARNING << "Error parsing root device XML: " << e.what();
        ZLOG_WARNING << "[[[" << logText(stream.str()) << "]]]";
    } catch (...) {
        valid = false;
        ZLOG_WARNING << "Unknown error parsing root device XML";
    }
}

std::string DocumentWrapper::logText(const std::string& text) {
    // A text of 20000 bytes is cut to its first 16384, followed by "... (3616 more bytes)".
    if (text.size() <= LOG_TEXT_LIMIT) return text;
    return text.substr(0, LOG_TEXT_LIMIT) + "... (" + std::to_string(text.size() - LOG_TEXT_LIMIT) +
           " more bytes)";
}

// Walks one key at a time: "root.device" looks for "root" below the node, then "device" below
// that. The pointer returned is good only while the tree lives unchanged. A key that itself
// contains a dot cannot be reached.
const DocumentWrapper::Tree* DocumentWrapper::find(const Tree& node, const std::string& path) {
    const Tree* at = &node;
    if (path.empty()) return at;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = path.find('.', start);
        const std::string key = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        const Tree* next = nullptr;
        // Children are scanned in document order, so among several of the same name the first
        // wins. Prefixes are part of the key.
        for (const auto& child : *at) {
            if (child.first == key) {
                next = &child.second;
                break;
            }
        }
        if (!next) return nullptr;
        at = next;
        if (dot == std::string::npos) return at;
        start = dot + 1;
    }
}

std::string DocumentWrapper::getString(const Tree& node, const std::string& path) {
    // A missing node and an element without text both give an empty string; hasChild() tells them
    // apart.
    const Tree* found = find(node, path);
    return found ? found->data() : std::string();
}

bool DocumentWrapper::hasChild(const Tree& node, const std::string& path) { return find(node, path) != nullptr; }

bool DocumentWrapper::getChild(const Tree& node, const std::string& path, Tree& out) {
    const Tree* found = find(node, path);
    if (!found) return false;
    out = *found;
    return true;
}

}  // namespace tov_shared
