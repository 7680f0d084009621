/*
 * Reads and builds JSON trees by member name, escapes text for hand-built JSON, and splices ready
 * JSON text into a printed tree. The getters go through getItem and then read the fields of the
 * node it finds. For a splice, encodeEmbedded wraps the text in markers with a tag made once per
 * process, the caller prints the tree, and decodeEmbedded scans the print for string tokens with
 * that prefix and puts the reparsed value in their place. Both halves must run in the same
 * process, since each process draws its own tag.
 */
#include "common/Json.h"

#include <cstring>

#include "common/Exceptions.h"
#include "common/RandomStrings.h"
#include "common/StringTools.h"

namespace tov_shared {
namespace Json {

namespace {

const std::string kObjStart = "%objstart%";
const std::string kObjEnd = "%objend%";
const std::string kQuot = "%quot%";

bool sameNameIgnoringCase(const char* a, const std::string& b) {
    // Comparing the lengths first keeps a[i] within the name. Only ASCII letters are folded, so
    // the locale has no influence.
    if (std::strlen(a) != b.size()) return false;
    for (size_t i = 0; i < b.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

// A random tag, fixed for the process, follows "%objstart%" in every wrapped
// value: an outside string cannot guess it, so it cannot pass for one.
const std::string& embedTag() {
    // The static is initialised once even when threads arrive together; if the random source
    // fails, the exception leaves it unset and the next call tries again.
    static const std::string tag = [] {
        static const char alnum[] =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
        unsigned char bytes[16];
        if (randomBytes(bytes, sizeof bytes) != 1) {
            throw illegal_state_exception("The random source failed");
        }
        std::string t;
        for (unsigned char b : bytes) t += alnum[b % 62];
        return t;
    }();
    return tag;
}

// from must not exceed s.size(), because the unsigned subtraction would wrap around.
// decodeEmbedded meets this by passing i + 1 with i inside the text.
bool startsWith(const std::string& s, const std::string& prefix, size_t from = 0) {
    return s.size() - from >= prefix.size() && s.compare(from, prefix.size(), prefix) == 0;
}

bool endsWith(const std::string& s, const std::string& suffix, size_t upTo) {
    return upTo >= suffix.size() && s.compare(upTo - suffix.size(), suffix.size(), suffix) == 0;
}

// The unformatted text of the value wrapped in the string token, or empty
// when the token is no wrapper of this process holding one valid value.
std::string unwrap(const std::string& token, const std::string& prefix) {
    // Parsing the token on its own undoes the escapes the printer added, which leaves the text
    // that encodeEmbedded built.
    JsonNode* node = parseWithEnd(token.c_str(), nullptr, true);
    std::string value = node && node->valuestring ? node->valuestring : "";
    deleteTree(node);
    // The length test comes first so that prefix and end marker cannot overlap; otherwise the
    // length passed to substr below would wrap.
    if (value.size() < prefix.size() + kObjEnd.size() || !startsWith(value, prefix) ||
        !endsWith(value, kObjEnd, value.size())) {
        return std::string();
    }
    std::string inner = value.substr(prefix.size(), value.size() - prefix.size() - kObjEnd.size());
    inner = StringTools::replaceAll(inner, kQuot, "\"");
    JsonNode* tree = parseWithEnd(inner.c_str(), nullptr, true);
    std::string text = toString(tree);
    deleteTree(tree);
    return text;
}

}  // namespace

JsonNode* getItem(const JsonNode* node, const std::string& name) {
    if (!node) return nullptr;
    for (JsonNode* c = node->child; c; c = c->next) {
        if (c->name && sameNameIgnoringCase(c->name, name)) return c;
    }
    return nullptr;
}

bool getBool(const JsonNode* node, const std::string& name, bool defaultValue) {
    const JsonNode* m = getItem(node, name);
    if (!m) return defaultValue;
    // A true built in memory holds valueint 0 and is true all the same.
    return (m->type & 0xFF) == JSON_TRUE || m->valueint != 0;
}

int64_t getInt(const JsonNode* node, const std::string& name, int64_t defaultValue) {
    const JsonNode* m = getItem(node, name);
    return m ? m->valueint : defaultValue;
}

uint64_t getUInt64(const JsonNode* node, const std::string& name, uint64_t defaultValue) {
    const JsonNode* m = getItem(node, name);
    // The cast keeps the bit pattern, so a stored -1 comes back as 18446744073709551615.
    return m ? static_cast<uint64_t>(m->valueint) : defaultValue;
}

double getDouble(const JsonNode* node, const std::string& name, double defaultValue) {
    const JsonNode* m = getItem(node, name);
    if (!m) return defaultValue;
    if ((m->type & 0xFF) == JSON_DOUBLE) return m->valuedouble;
    return static_cast<double>(m->valueint);
}

std::string getString(const JsonNode* node, const std::string& name,
                      const std::string& defaultValue) {
    const JsonNode* m = getItem(node, name);
    return m && m->valuestring ? std::string(m->valuestring) : defaultValue;
}

void addStringMember(JsonNode* object, const std::string& name, const std::string& value) {
    if (value.empty()) return;
    // When createString runs out of memory it gives null, which addToObject ignores, so the object
    // simply stays without the member.
    addToObject(object, name.c_str(), createString(value));
}

JsonNode* fromMap(const std::map<std::string, std::string>& map) {
    JsonNode* object = createObject();
    if (!object) return nullptr;
    for (const auto& entry : map) {
        addToObject(object, entry.first.c_str(), createString(entry.second));
    }
    return object;
}

std::vector<std::string> toStringList(const JsonNode* node, const std::string& name) {
    std::vector<std::string> list;
    const JsonNode* member = objectItem(node, name.c_str());
    if (!member) return list;
    for (const JsonNode* c = member->child; c; c = c->next) {
        // One element without text fails the whole call, and the list collected so far is
        // discarded with the exception. A member without children gives an empty list.
        if (!c->valuestring) {
            throw json_exception("Element of \"" + name + "\" is not a string");
        }
        list.emplace_back(c->valuestring);
    }
    return list;
}

std::string escape(const std::string& text) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (char ch : text) {
        unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '/': out += "\\/"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    // Raw control bytes are not allowed inside JSON strings.
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 0xF];
                } else {
                    out += ch;
                }
                break;
        }
    }
    return out;
}

std::string unescape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c != '\\') {
            out += c;
            continue;
        }
        // A lone backslash at the very end has nothing to escape and is dropped.
        if (++i == text.size()) break;
        switch (text[i]) {
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            default: out += text[i]; break;
        }
    }
    return out;
}

std::string encodeEmbedded(const std::string& text) {
    // {"a":1} becomes %objstart%, the tag, {%quot%a%quot%:1} and %objend% in one run, so the
    // printer finds no quote to escape in it.
    std::string out = kObjStart + embedTag();
    out.reserve(out.size() + text.size() + kObjEnd.size() + 16);
    for (size_t i = 0; i < text.size(); ++i) {
        // A quote right after an apostrophe is kept; the printer escapes it
        // and decodeEmbedded reads it back through the parser.
        if (text[i] == '"' && !(i > 0 && text[i - 1] == '\'')) {
            out += kQuot;
        } else {
            out += text[i];
        }
    }
    out += kObjEnd;
    return out;
}

std::string decodeEmbedded(const std::string& printed) {
    const std::string prefix = kObjStart + embedTag();
    std::string out;
    out.reserve(printed.size());
    size_t i = 0;
    const size_t n = printed.size();
    while (i < n) {
        if (printed[i] != '"') {
            out += printed[i++];
            continue;
        }
        // k looks for the closing quote. A backslash steps over the byte after it, so an escaped
        // quote does not end the token.
        size_t k = i + 1;
        while (k < n && printed[k] != '"') k += (printed[k] == '\\' && k + 1 < n) ? 2 : 1;
        if (k >= n) {  // unterminated: copy the rest
            out.append(printed, i, std::string::npos);
            break;
        }
        size_t tokenEnd = k + 1;
        size_t after = tokenEnd;
        while (after < n && printed[after] > 0 && static_cast<unsigned char>(printed[after]) <= 0x20)
            ++after;
        // A string followed by a colon is a member name and must stay a string, so it is not
        // considered for splicing.
        bool isName = after < n && printed[after] == ':';
        std::string spliced;
        // Markers and tag hold nothing the printer escapes, so the raw token
        // shows them as they are.
        if (!isName && startsWith(printed, prefix, i + 1) && endsWith(printed, kObjEnd, k)) {
            spliced = unwrap(printed.substr(i, tokenEnd - i), prefix);
        }
        if (spliced.empty()) {
            out.append(printed, i, tokenEnd - i);
        } else {
            out += spliced;
        }
        // Scanning resumes after the original token, not inside the spliced text, so wrappers
        // nested in that text are left as strings.
        i = tokenEnd;
    }
    return out;
}

}  // namespace Json
}  // namespace tov_shared
