/*
 * Parses INI text line by line into a local tree and swaps it into the caller's only at the end,
 * so a throw on the way changes nothing there. A section pointer tells where keys go; while it is
 * null, before the first header, they land at the top level.
 */
#include "common/ReadIniDuplicate.h"

#include <fstream>

namespace boost {
namespace property_tree {
namespace ini_parser {

namespace {

std::string trimmed(const std::string& text, const std::locale& loc) {
    size_t begin = 0, end = text.size();
    while (begin < end && std::isspace(text[begin], loc)) ++begin;
    while (end > begin && std::isspace(text[end - 1], loc)) --end;
    return text.substr(begin, end - begin);
}

}  // namespace

void read_ini_dup(std::istream& stream, ptree& pt) {
    const std::locale loc = stream.getloc();
    ptree local;
    ptree* section = nullptr;
    std::string sectionName;
    std::string line;
    unsigned long lineNo = 0;

    // Runs at each new header and once after the last line, so a section left without keys does
    // not appear in the result. The pointer is cleared because the erase may have removed its
    // target.
    auto dropEmptySection = [&] {
        if (section && section->empty()) local.erase(sectionName);
        section = nullptr;
    };

    while (std::getline(stream, line)) {
        ++lineNo;
        line = trimmed(line, loc);
        if (line.empty() || line[0] == ';' || line[0] == '#') continue;

        if (line[0] == '[') {
            dropEmptySection();
            size_t end = line.find(']');
            if (end == std::string::npos) {
                BOOST_PROPERTY_TREE_THROW(ini_parser_error("unmatched '['", "", lineNo));
            }
            sectionName = trimmed(line.substr(1, end - 1), loc);
            // "[a] x=1", "[b] y=2", "[a] z=3" on successive lines would leave a with x and z,
            // still ahead of b.
            auto found = local.find(sectionName);
            if (found == local.not_found()) {
                section = &local.push_back(ptree::value_type(sectionName, ptree()))->second;
            } else {
                section = &found->second;
            }
            continue;
        }

        // Only the first '=' splits: "a = b = c" gives key "a" and value "b = c".
        size_t eq = line.find('=');
        if (eq == std::string::npos) {
            BOOST_PROPERTY_TREE_THROW(
                ini_parser_error("'=' character not found in line", "", lineNo));
        }
        // The line is already trimmed, so a key of blanks alone is caught here as well.
        if (eq == 0) {
            BOOST_PROPERTY_TREE_THROW(ini_parser_error("key expected", "", lineNo));
        }
        std::string key = trimmed(line.substr(0, eq), loc);
        std::string value = trimmed(line.substr(eq + 1), loc);
        ptree& container = section ? *section : local;
        // find and push_back take the key literally, so "a.b" stays one key; put would read the
        // dot as a path.
        if (container.find(key) == container.not_found()) {
            container.push_back(ptree::value_type(key, ptree(value)));
        }
    }
    if (stream.bad()) {
        BOOST_PROPERTY_TREE_THROW(ini_parser_error("read error", "", lineNo + 1));
    }
    dropEmptySection();
    pt.swap(local);
}

void read_ini_dup(const std::string& filename, ptree& pt, const std::locale& loc) {
    std::ifstream stream(filename.c_str());
    if (!stream) {
        BOOST_PROPERTY_TREE_THROW(ini_parser_error("cannot open file", filename, 0));
    }
    // Must come before the read, which takes its trimming locale from the stream.
    stream.imbue(loc);
    try {
        read_ini_dup(stream, pt);
    } catch (ini_parser_error& e) {
        // The stream reader knows no file name, so its error is thrown again with the name added
        // and the message and line kept.
        BOOST_PROPERTY_TREE_THROW(ini_parser_error(e.message(), filename, e.line()));
    }
}

}  // namespace ini_parser
}  // namespace property_tree
}  // namespace boost
