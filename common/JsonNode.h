// The JSON tree: every protocol record and JSON file of both programs is
// parsed into, built as and printed from a tree of JsonNode records.
//
// The tree is a plain linked structure with explicit ownership. Whoever parses
// or creates a root deletes it once with Json::deleteTree; a node handed to an
// add or replace operation belongs to its container from then on, a detached
// node to the caller. Change child lists only through the Json operations:
// they keep the tail pointer (lastChild) that makes appending O(1).
//
// Integers are 64-bit (wrapping beyond that); numbers written with '.', 'e' or
// 'E' are doubles. Member names compare ASCII-case-insensitively. The parser
// is lenient (unterminated strings, leading zeros, a lone '-') but bounded:
// containers nested deeper than kJsonMaxDepth fail the parse.
//
// No operation locks: one tree is used by one thread at a time. The error
// position is per thread; the hooks are process-wide and set before use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tov_shared {

// Type codes, in the low 8 bits of JsonNode::type.
enum JsonType : int32_t {
    JSON_FALSE = 0,
    JSON_TRUE = 1,
    JSON_NULL = 2,
    JSON_NUMBER = 3,  // valueint, printed "%lld"
    JSON_STRING = 4,  // valuestring
    JSON_ARRAY = 5,
    JSON_OBJECT = 6,
    // valuedouble, printed "%lf"; infinity and NaN print as null, and a value
    // whose "%lf" form would pass the 255 characters the parser reads as the
    // shortest exponent form that reads back to the same double.
    JSON_DOUBLE = 7,
};

// Bit 8 of JsonNode::type: a shallow copy that shares the child list and
// valuestring of the node it copies and owns neither.
constexpr int32_t JSON_IS_REFERENCE = 0x100;

// Containers nested deeper than this fail to parse, print or duplicate.
constexpr int kJsonMaxDepth = 512;

namespace json_detail {
struct Arena;
}

struct JsonNode {
    JsonNode* next;       // next sibling, or null
    JsonNode* prev;       // previous sibling; null for the first child
    JsonNode* child;      // first child (array elements, object members)
    int32_t type;         // JsonType in the low 8 bits, JSON_IS_REFERENCE flag
    uint32_t storage;     // which of name / valuestring live in the arena (Json operations only)
    char* name;           // member name (owned), null for elements and roots
    char* valuestring;    // text of a string node (owned unless a reference)
    int64_t valueint;     // number value; 1 for a parsed true, else 0
    double valuedouble;   // double value
    JsonNode* lastChild;  // last child, kept by the Json operations
    // A parsed node lives in its document's arena, which is given back once
    // every node of it is deleted; null for a node of its own allocation.
    json_detail::Arena* arena;
};

// Walks a node's children front to back: for (JsonNode* c : Json::children(list)).
// Linear, unlike a loop over Json::arrayItem, which starts at the head each time.
class JsonChildren {
public:
    class iterator {
    public:
        explicit iterator(JsonNode* node) : node_(node) {}
        JsonNode* operator*() const { return node_; }
        iterator& operator++() {
            node_ = node_->next;
            return *this;
        }
        bool operator!=(const iterator& other) const { return node_ != other.node_; }

    private:
        JsonNode* node_;
    };
    explicit JsonChildren(const JsonNode* container) : first_(container ? container->child : nullptr) {}
    iterator begin() const { return iterator(first_); }
    iterator end() const { return iterator(nullptr); }

private:
    JsonNode* first_;
};

// Process-wide allocation functions for nodes, node texts and Json::print
// results. A null member means the standard one (malloc / free).
struct JsonHooks {
    void* (*allocate)(size_t size);
    void (*deallocate)(void* block);
};

namespace Json {

// Parsing and printing ------------------------------------------------------

// parseWithEnd(text, nullptr, false): text after the value is ignored.
JsonNode* parse(const char* text);
JsonNode* parse(const std::string& text);
// Parses one value. With requireEnd only white space may follow it. *end (when
// given) receives where parsing stopped. Null on failure; see getErrorPosition.
JsonNode* parseWithEnd(const char* text, const char** end, bool requireEnd);
// Where the calling thread's last failed parse stopped; null after success or
// after a failed allocation.
const char* getErrorPosition();

// Newly allocated text (release it with the deallocate hook), or null for a
// null node, an unknown type code, a tree nested too deep or no memory.
char* print(const JsonNode* node, bool formatted);
// Prints into out, replacing its content but keeping its capacity, so a
// caller printing frame after frame reuses one buffer. False (out empty) when
// printing yields no text.
bool printTo(const JsonNode* node, bool formatted, std::string& out);
// Unformatted / formatted text; empty when printing yields no text.
std::string toString(const JsonNode* node);
std::string toStyledString(const JsonNode* node);
// As toString / toStyledString, on the heap; the caller deletes the string.
std::string* newString(const JsonNode* node);
std::string* newStyledString(const JsonNode* node);

// Null restores malloc/free; otherwise each non-null function replaces the
// current one and a null one restores the standard one.
void setHooks(const JsonHooks* hooks);
// Removes white space and // and /* */ comments outside strings, in place.
void minify(char* text);

// Navigation ----------------------------------------------------------------

int arraySize(const JsonNode* node);
// The children of node in order (none for a null node); see JsonChildren.
inline JsonChildren children(const JsonNode* node) { return JsonChildren(node); }
// Index 0 or below gives the first child; null past the end. Walks from the
// first child: to visit every element, iterate children() instead.
JsonNode* arrayItem(const JsonNode* node, int index);
// First member whose name matches ignoring ASCII case.
JsonNode* objectItem(const JsonNode* node, const char* name);
// Depth-first: for each child in order, the child when its name matches, else
// the first match among its descendants.
JsonNode* findItemDeep(const JsonNode* node, const char* name);

// Building ------------------------------------------------------------------
// Every create operation returns null when allocation fails; texts are copied.

JsonNode* createNull();
JsonNode* createTrue();   // valueint stays 0
JsonNode* createFalse();
JsonNode* createBool(int value);
JsonNode* createNumber(int64_t value);
JsonNode* createDouble(double value);
JsonNode* createString(const char* text);  // null text: the empty string
JsonNode* createString(const std::string& text);
JsonNode* createArray();
JsonNode* createObject();
JsonNode* createIntArray(const int32_t* numbers, int count);
JsonNode* createDoubleArray(const double* numbers, int count);
JsonNode* createStringArray(const char* const* texts, int count);

// Copy with the reference flag cleared; with recurse, of all descendants too.
JsonNode* duplicate(const JsonNode* node, bool recurse);

// Append as last child; a null item is ignored.
void addToArray(JsonNode* container, JsonNode* item);
// Gives item a copy of name (freeing its old one) and appends it; duplicate
// names are allowed and lookups take the first.
void addToObject(JsonNode* container, const char* name, JsonNode* item);
void addReferenceToArray(JsonNode* container, const JsonNode* item);
void addReferenceToObject(JsonNode* container, const char* name, const JsonNode* item);

JsonNode* detachFromArray(JsonNode* container, int index);
void deleteFromArray(JsonNode* container, int index);
JsonNode* detachFromObject(JsonNode* container, const char* name);
void deleteFromObject(JsonNode* container, const char* name);
// Past the end / without a match nothing happens and newItem stays with the
// caller; otherwise the old child is deleted.
void replaceInArray(JsonNode* container, int index, JsonNode* newItem);
void replaceInObject(JsonNode* container, const char* name, JsonNode* newItem);

// Frees node and every node after it through next, with descendants and
// texts. Null is allowed. Works without recursion, at any depth.
void deleteTree(JsonNode* node);

}  // namespace Json
}  // namespace tov_shared
