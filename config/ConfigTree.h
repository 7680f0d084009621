// The configuration file as read once: its tree, and what the reader made
// of it. Every key the reader asks for is remembered, so that afterwards the
// keys it never asked for can be named; a value that does not read as its
// type is named when it is met. Each lands in the log once, at WARNING, for
// the entries the agent drops: the fallbacks apply as before.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>

#include <boost/optional.hpp>
#include <boost/property_tree/ptree.hpp>

namespace tov_shared {

class ConfigTree {
public:
    // Reads the file whole (the INI reader's errors name the file).
    explicit ConfigTree(const std::string& path);

    // The value at key ("section.key", or a top-level key) as T; none when
    // the key is absent or its value does not read as T (then named once,
    // with the fallback the caller keeps).
    template <typename T>
    boost::optional<T> get(const std::string& key, const T& fallback) {
        asked.insert(key);
        const boost::optional<std::string> text = tree.get_optional<std::string>(path(key));
        if (!text) return boost::none;
        if (boost::optional<T> value = tree.get_optional<T>(path(key))) return value;
        std::ostringstream used;
        used << std::boolalpha << fallback;
        unreadable(key, *text, typeName(static_cast<const T*>(nullptr)), used.str());
        return boost::none;
    }

    // Names every key of the file that no get asked for.
    void reportUnread() const;

private:
    static boost::property_tree::ptree::path_type path(const std::string& key) { return {key, '.'}; }
    static const char* typeName(const bool*) { return "a flag"; }
    static const char* typeName(const int32_t*) { return "a 32-bit number"; }
    static const char* typeName(const int64_t*) { return "a 64-bit number"; }
    static const char* typeName(const uint64_t*) { return "an unsigned 64-bit number"; }
    static const char* typeName(const std::string*) { return "a text"; }
    void unreadable(const std::string& key, const std::string& value, const char* type, const std::string& used);

    const std::string file;
    boost::property_tree::ptree tree;
    // Line of each key line, by section ("" for the top level) and key.
    std::map<std::pair<std::string, std::string>, int> lines;
    std::set<std::string> asked;
    std::set<std::string> named;  // keys whose value was named unreadable
};

}  // namespace tov_shared
