/*
 * Reads an INI file into memory once and makes two passes over the same text: Boost's reader
 * builds the tree, then keyLines notes where each key stands. The typed lookups record the keys
 * asked for, and reportUnread compares that record with the tree, so it has to run after the last
 * lookup or it would name keys that are still to be read.
 */
#include "config/ConfigTree.h"

#include <fstream>
#include <iterator>

#include <boost/algorithm/string/trim.hpp>
#include <boost/property_tree/ini_parser.hpp>

#include "common/ZLog.h"

namespace tov_shared {

namespace {

using boost::property_tree::ini_parser_error;

// Where each key line stands, by the INI reader's rules: trimmed lines,
// ";" and "#" comments, "[section]" headers, "key=value" lines.
std::map<std::pair<std::string, std::string>, int> keyLines(const std::string& text) {
    std::map<std::pair<std::string, std::string>, int> lines;
    std::istringstream in(text);
    std::string line;
    std::string section;
    // Blank and comment lines are skipped but still counted, so the numbers match an editor's.
    for (int number = 1; std::getline(in, line); ++number) {
        boost::algorithm::trim(line);
        if (line.empty() || line[0] == ';' || line[0] == '#') continue;
        if (line[0] == '[') {
            const std::string::size_type end = line.find(']');
            // For "[ldap]" the bracket is at index 5, so four characters from index 1 give "ldap".
            section = boost::algorithm::trim_copy(line.substr(1, end == std::string::npos ? end : end - 1));
            continue;
        }
        // Only the first "=" splits the line, so a value may hold more of them.
        const std::string::size_type equals = line.find('=');
        if (equals == std::string::npos) continue;
        lines.emplace(std::make_pair(section, boost::algorithm::trim_copy(line.substr(0, equals))), number);
    }
    return lines;
}

}  // namespace

ConfigTree::ConfigTree(const std::string& path) : file(path) {
    std::ifstream stream(path, std::ios::binary);
    if (!stream) throw ini_parser_error("cannot open file", path, 0);
    const std::string text((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    std::istringstream parsed(text);
    parsed.imbue(std::locale());
    try {
        boost::property_tree::read_ini(parsed, tree);
    } catch (const ini_parser_error& e) {
        // Reading from a stream leaves the error without a file name; the rethrow adds the path
        // and keeps message and line.
        throw ini_parser_error(e.message(), path, e.line());
    }
    lines = keyLines(text);
}

void ConfigTree::unreadable(const std::string& key, const std::string& value, const char* type,
                            const std::string& used) {
    if (!named.insert(key).second) return;
    ZLOG_WARNING << "Configuration value dropped: key=" << key << ", value=\"" << value << "\" is not " << type
                 << ", using " << used;
}

void ConfigTree::reportUnread() const {
    auto report = [this](const std::string& section, const std::string& key) {
        if (asked.count(section.empty() ? key : section + "." + key)) return;
        const auto line = lines.find(std::make_pair(section, key));
        // A section header alone reads as an empty top-level entry.
        if (line == lines.end()) return;
        ZLOG_WARNING << "Configuration key dropped, not known: file=" << file << ", section=" << section
                     << ", key=" << key << ", line=" << line->second;
    };
    for (const auto& entry : tree) {
        // empty() on a ptree means no children, not no value: a top-level "port=80" has text but
        // no children.
        if (entry.second.empty()) {
            report("", entry.first);
            continue;
        }
        for (const auto& key : entry.second) report(entry.first, key.first);
    }
}

}  // namespace tov_shared
