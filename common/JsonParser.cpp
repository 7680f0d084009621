// The lenient JSON parser and the in-place minifier.
//
// JSON reaches this parser from the network, so every walk stops at the
// terminating NUL and nesting is bounded by kJsonMaxDepth.
#include <locale.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "common/JsonAlloc.h"
#include "common/JsonNode.h"

namespace tov_shared {

namespace {

thread_local const char* errorPosition = nullptr;

// Fails the parse at p.
const char* failAt(const char* p) {
    errorPosition = p;
    return nullptr;
}

inline const char* skipWhiteSpace(const char* p) {
    while (*p && static_cast<unsigned char>(*p) <= 0x20) ++p;
    return p;
}

// Numbers convert with '.' as decimal point whatever the process locale.
locale_t cLocale() {
    static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return loc;
}

const char* parseNumber(JsonNode* node, const char* p) {
    const char* end = p;
    bool isDouble = false;
    while (*end && *end != ',' && *end != '}' && *end != ']' && *end != ' ' && *end != '\r' &&
           *end != '\n') {
        if (*end == '.' || *end == 'e' || *end == 'E') isDouble = true;
        ++end;
    }
    if (isDouble) {
        // The whole text, however long: the printer writes a double of 1e300
        // with over 300 digits, and that text must read back.
        const std::string number(p, end);
        node->type = JSON_DOUBLE;
        node->valuedouble = strtod_l(number.c_str(), nullptr, cLocale());
        return end;
    }
    node->type = JSON_NUMBER;
    bool negative = false;
    if (*p == '-') {
        negative = true;
        ++p;
    }
    while (*p == '0') ++p;
    // Wraps beyond 64 bits, as the protocol's unsigned values rely on.
    uint64_t value = 0;
    while (*p >= '0' && *p <= '9') {
        value = value * 10 + static_cast<uint64_t>(*p - '0');
        ++p;
    }
    if (negative) value = 0 - value;
    node->valueint = static_cast<int64_t>(value);
    return p;
}

// Reads the four characters after "\u" (never past the end); 0 when any of
// them is no hex digit. *p moves past what was consumed.
unsigned readUnit(const char*& p) {
    unsigned unit = 0;
    bool valid = true;
    for (int i = 0; i < 4; ++i) {
        char c = *p;
        if (!c) return 0;
        ++p;
        unit <<= 4;
        if (c >= '0' && c <= '9') unit |= static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f') unit |= static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') unit |= static_cast<unsigned>(c - 'A' + 10);
        else valid = false;
    }
    return valid ? unit : 0;
}

char* putUtf8(char* out, unsigned cp) {
    if (cp < 0x80) {
        *out++ = static_cast<char>(cp);
    } else if (cp < 0x800) {
        *out++ = static_cast<char>(0xC0 | (cp >> 6));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp <= 0xFFFF) {
        *out++ = static_cast<char>(0xE0 | (cp >> 12));
        *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        *out++ = static_cast<char>(0xF0 | (cp >> 18));
        *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

// Where the string starting after its opening quote ends (its closing quote
// or the NUL), consuming escapes exactly as the decoder does. No escape yields
// more bytes than it consumes, so this span sizes the decoded text.
const char* stringEnd(const char* p) {
    while (*p && *p != '"') {
        if (*p != '\\') {
            ++p;
            continue;
        }
        ++p;
        if (!*p) break;
        if (*p == 'u') {
            ++p;
            for (int i = 0; i < 4 && *p; ++i) ++p;
        } else {
            ++p;
        }
    }
    return p;
}

// The parse in progress: its arena and the nodes and texts it hands out.
struct Parse {
    json_detail::Arena* arena;

    JsonNode* node() { return json_detail::arenaNode(arena); }
};

// Bytes that end a string's plain run: its NUL, a quote, a backslash. One
// load instead of three compares a byte.
struct RunEnds {
    bool ends[256];
    constexpr RunEnds() : ends() {
        ends[0] = true;
        ends[static_cast<unsigned char>('"')] = true;
        ends[static_cast<unsigned char>('\\')] = true;
    }
};
constexpr RunEnds kRunEnds;

// Parses the string at p (which must be a quotation mark) into a text of the
// arena and stores it in node's name or valuestring (as storage says). Null
// on failure; nothing is stored then.
const char* parseStringText(Parse& parse, const char* p, JsonNode* node, uint32_t storage) {
    if (*p != '"') return failAt(p);
    ++p;
    // Most texts hold no escape: find their end and copy them whole.
    const char* plain = p;
    while (!kRunEnds.ends[static_cast<unsigned char>(*plain)]) ++plain;
    const char* end = *plain == '\\' ? stringEnd(plain) : plain;
    char* out = json_detail::arenaText(parse.arena, static_cast<size_t>(end - p) + 1);
    if (!out) return nullptr;
    std::memcpy(out, p, static_cast<size_t>(plain - p));
    char* o = out + (plain - p);
    p = plain;
    while (*p && *p != '"') {
        if (*p != '\\') {
            *o++ = *p++;
            continue;
        }
        ++p;
        char c = *p;
        if (!c) break;
        ++p;
        switch (c) {
            case 'b': *o++ = '\b'; break;
            case 'f': *o++ = '\f'; break;
            case 'n': *o++ = '\n'; break;
            case 'r': *o++ = '\r'; break;
            case 't': *o++ = '\t'; break;
            case 'u': {
                unsigned unit = readUnit(p);
                if (unit == 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) break;
                if (unit >= 0xD800 && unit < 0xDC00) {
                    if (p[0] != '\\' || p[1] != 'u') break;  // lone high surrogate: dropped
                    p += 2;
                    unsigned low = readUnit(p);
                    if (low < 0xDC00 || low > 0xDFFF) break;
                    unit = 0x10000 + (((unit & 0x3FF) << 10) | (low & 0x3FF));
                }
                o = putUtf8(o, unit);
                break;
            }
            default: *o++ = c; break;
        }
    }
    *o = 0;
    if (*p == '"') ++p;
    if (storage == json_detail::kNameInArena) node->name = out;
    else node->valuestring = out;
    node->storage |= storage;
    return p;
}

const char* parseValue(Parse& parse, JsonNode* node, const char* p, int depth);

const char* parseArray(Parse& parse, JsonNode* node, const char* p, int depth) {
    if (depth >= kJsonMaxDepth) return failAt(p);
    node->type = JSON_ARRAY;
    p = skipWhiteSpace(p + 1);
    if (*p == ']') return p + 1;
    for (;;) {
        JsonNode* item = parse.node();
        if (!item) return nullptr;
        json_detail::appendChild(node, item);
        p = parseValue(parse, item, skipWhiteSpace(p), depth + 1);
        if (!p) return nullptr;
        p = skipWhiteSpace(p);
        if (*p == ']') return p + 1;
        if (*p != ',') return failAt(p);
        ++p;
    }
}

const char* parseObject(Parse& parse, JsonNode* node, const char* p, int depth) {
    if (depth >= kJsonMaxDepth) return failAt(p);
    node->type = JSON_OBJECT;
    p = skipWhiteSpace(p + 1);
    if (*p == '}') return p + 1;
    for (;;) {
        JsonNode* item = parse.node();
        if (!item) return nullptr;
        json_detail::appendChild(node, item);
        p = parseStringText(parse, skipWhiteSpace(p), item, json_detail::kNameInArena);
        if (!p) return nullptr;
        p = skipWhiteSpace(p);
        if (*p != ':') return failAt(p);
        p = parseValue(parse, item, skipWhiteSpace(p + 1), depth + 1);
        if (!p) return nullptr;
        p = skipWhiteSpace(p);
        if (*p == '}') return p + 1;
        if (*p != ',') return failAt(p);
        ++p;
    }
}

const char* parseValue(Parse& parse, JsonNode* node, const char* p, int depth) {
    switch (*p) {
        case 'n':
            if (p[1] != 'u' || p[2] != 'l' || p[3] != 'l') break;
            node->type = JSON_NULL;
            return p + 4;
        case 'f':
            if (p[1] != 'a' || p[2] != 'l' || p[3] != 's' || p[4] != 'e') break;
            node->type = JSON_FALSE;
            return p + 5;
        case 't':
            if (p[1] != 'r' || p[2] != 'u' || p[3] != 'e') break;
            node->type = JSON_TRUE;
            node->valueint = 1;
            return p + 4;
        case '"':
            node->type = JSON_STRING;
            return parseStringText(parse, p, node, json_detail::kValueInArena);
        case '-': case '+': case '.':
        case '0': case '1': case '2': case '3': case '4':
        case '5': case '6': case '7': case '8': case '9':
            return parseNumber(node, p);
        case '[': return parseArray(parse, node, p, depth);
        case '{': return parseObject(parse, node, p, depth);
        default: break;
    }
    return failAt(p);
}

JsonNode* parseText(const char* text, size_t lengthHint, const char** end, bool requireEnd) {
    errorPosition = nullptr;
    if (!text) return nullptr;
    Parse parse{json_detail::newArena(lengthHint)};
    if (!parse.arena) return nullptr;
    JsonNode* root = parse.node();
    const char* p = root ? parseValue(parse, root, skipWhiteSpace(text), 0) : nullptr;
    // Every node made is linked into the tree, so deleting the root gives
    // the arena back even after a failure.
    json_detail::sealArena(parse.arena);
    if (!root) return nullptr;
    if (!p) {
        Json::deleteTree(root);
        return nullptr;
    }
    if (requireEnd) {
        p = skipWhiteSpace(p);
        if (*p) {
            Json::deleteTree(root);
            errorPosition = p;
            return nullptr;
        }
    }
    if (end) *end = p;
    return root;
}

}  // namespace

namespace Json {

JsonNode* parseWithEnd(const char* text, const char** end, bool requireEnd) {
    return parseText(text, 0, end, requireEnd);
}

JsonNode* parse(const char* text) { return parseText(text, 0, nullptr, false); }

JsonNode* parse(const std::string& text) { return parseText(text.c_str(), text.size(), nullptr, false); }

const char* getErrorPosition() { return errorPosition; }

void minify(char* text) {
    if (!text) return;
    char* in = text;
    char* out = text;
    while (*in) {
        char c = *in;
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            ++in;
        } else if (c == '/' && in[1] == '/') {
            while (*in && *in != '\n') ++in;
        } else if (c == '/' && in[1] == '*') {
            // The closing pair is searched from the '*' of the opening one.
            char* close = std::strstr(in + 1, "*/");
            in = close ? close + 2 : in + std::strlen(in);
        } else if (c == '"') {
            *out++ = *in++;
            while (*in && *in != '"') {
                if (*in == '\\' && in[1]) *out++ = *in++;
                *out++ = *in++;
            }
            if (*in == '"') *out++ = *in++;
        } else {
            *out++ = *in++;
        }
    }
    *out = 0;
}

}  // namespace Json
}  // namespace tov_shared
