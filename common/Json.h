// Access functions on JSON trees (see JsonNode.h): case-insensitive member
// lookup, typed getters with defaults, conversions to and from standard
// containers, escaping for hand-built JSON, and the splice of a ready JSON
// text into a printed tree. Stateless; any thread that owns the tree.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/JsonNode.h"

namespace tov_shared {
namespace Json {

// First named child whose name has the same length and characters, ASCII
// letters compared without regard to case; null for a null node.
JsonNode* getItem(const JsonNode* node, const std::string& name);

// The getters look the member up with getItem and give the default only when
// it is missing; otherwise they read its fields whatever its type:
// getInt/getUInt64 the integer value (0 for strings, doubles, containers;
// 1 for a parsed true), getDouble the double of a double member and the
// integer value otherwise, getString the text of a string member.
bool getBool(const JsonNode* node, const std::string& name, bool defaultValue);
int64_t getInt(const JsonNode* node, const std::string& name, int64_t defaultValue);
uint64_t getUInt64(const JsonNode* node, const std::string& name, uint64_t defaultValue);
double getDouble(const JsonNode* node, const std::string& name, double defaultValue);
std::string getString(const JsonNode* node, const std::string& name,
                      const std::string& defaultValue);

// Adds a string member only when value is not empty.
void addStringMember(JsonNode* object, const std::string& name, const std::string& value);
// A new object with one string member per entry, in key order; null without
// memory. The caller deletes the tree.
JsonNode* fromMap(const std::map<std::string, std::string>& map);
// Texts of the elements of the member found by objectItem; empty when the
// node or member is missing. Throws json_exception for a non-string element.
std::vector<std::string> toStringList(const JsonNode* node, const std::string& name);

// Escapes text for use between double quotes of a hand-built JSON string.
std::string escape(const std::string& text);
// Undoes backslash escapes; "\u" is not decoded (a backslash stands for the
// byte after it unless that is b, f, n, r or t).
std::string unescape(const std::string& text);

// Splicing a ready JSON text as a nested value: store encodeEmbedded(text) as
// a string member, print the tree with toString, pass the printed text
// through decodeEmbedded. Only string values made by encodeEmbedded in this
// process are spliced, and only when they hold one valid JSON value, which is
// printed unformatted in their place; every other string, markers and all,
// stays text, so no value can change the structure around it.
std::string encodeEmbedded(const std::string& text);
std::string decodeEmbedded(const std::string& printed);

}  // namespace Json
}  // namespace tov_shared
