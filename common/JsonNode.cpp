// Allocation hooks, building, navigation and deletion of JSON trees.
#include "common/JsonNode.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "common/JsonAlloc.h"

namespace tov_shared {

namespace {

JsonHooks hooks = {std::malloc, std::free};

JsonNode* createOfType(int32_t type) {
    JsonNode* node = json_detail::newNode();
    if (node) node->type = type;
    return node;
}

// The child at index (0 or below: the first), or null.
JsonNode* childAt(const JsonNode* container, int index) {
    if (!container) return nullptr;
    JsonNode* c = container->child;
    while (c && index > 0) {
        c = c->next;
        --index;
    }
    return c;
}

JsonNode* childNamed(const JsonNode* container, const char* name) {
    if (!container || !name) return nullptr;
    for (JsonNode* c = container->child; c; c = c->next) {
        if (c->name && json_detail::namesEqual(c->name, name)) return c;
    }
    return nullptr;
}

// Closes the gap in the list and clears the links of c. The clearing matters: deleteTree follows
// next, so a node still linked would take its later siblings with it.
void unlink(JsonNode* container, JsonNode* c) {
    if (c->prev) c->prev->next = c->next;
    if (c->next) c->next->prev = c->prev;
    if (container->child == c) container->child = c->next;
    if (container->lastChild == c) container->lastChild = c->prev;
    c->next = nullptr;
    c->prev = nullptr;
}

// Puts item in the place of old (a child of container) and deletes old.
void replaceChild(JsonNode* container, JsonNode* old, JsonNode* item) {
    // item takes over both links before those of old are cleared; a first child has no prev to
    // patch, so the container's child pointer changes instead.
    item->next = old->next;
    item->prev = old->prev;
    if (item->next) item->next->prev = item;
    if (container->child == old) {
        container->child = item;
    } else if (item->prev) {
        item->prev->next = item;
    }
    if (container->lastChild == old) container->lastChild = item;
    old->next = nullptr;
    old->prev = nullptr;
    Json::deleteTree(old);
}

bool giveName(JsonNode* item, const char* name) {
    // The copy is made before the old name goes, so a failed allocation leaves the item as it was,
    // and name may even point to the item's own name.
    char* copy = json_detail::copyText(name ? name : "");
    if (!copy) return false;
    json_detail::freeName(item);
    item->name = copy;
    return true;
}

// A reference shares the children and text of item and owns neither; the flag makes deleteTree
// pass over them. The original must therefore outlive it.
JsonNode* referenceTo(const JsonNode* item) {
    JsonNode* ref = json_detail::newNode();
    if (!ref) return nullptr;
    *ref = *item;
    ref->type |= JSON_IS_REFERENCE;
    ref->arena = nullptr;  // the copy is an allocation of its own
    ref->storage = 0;      // and owns no text of the arena
    // The copied pointer still belongs to the original; left in place, giveName would free it when
    // the reference is added to an object.
    ref->name = nullptr;
    ref->next = nullptr;
    ref->prev = nullptr;
    return ref;
}

JsonNode* duplicateAt(const JsonNode* node, bool recurse, int depth) {
    if (!node) return nullptr;
    // Going too deep counts as a failure like lack of memory: null travels up, and each level
    // deletes its partial copy, so the caller gets a whole copy or nothing.
    if (depth > kJsonMaxDepth) return nullptr;
    JsonNode* copy = json_detail::newNode();
    if (!copy) return nullptr;
    // Dropping the flag makes the copy own its parts, which holds because the text and, with
    // recurse, the children are copied too, even those behind a reference.
    copy->type = node->type & ~JSON_IS_REFERENCE;
    copy->valueint = node->valueint;
    copy->valuedouble = node->valuedouble;
    if (node->valuestring) {
        copy->valuestring = json_detail::copyText(node->valuestring);
        if (!copy->valuestring) {
            Json::deleteTree(copy);
            return nullptr;
        }
    }
    if (node->name) {
        copy->name = json_detail::copyText(node->name);
        if (!copy->name) {
            Json::deleteTree(copy);
            return nullptr;
        }
    }
    if (!recurse) return copy;
    for (const JsonNode* c = node->child; c; c = c->next) {
        JsonNode* cc = duplicateAt(c, true, depth + 1);
        if (!cc) {
            Json::deleteTree(copy);
            return nullptr;
        }
        json_detail::appendChild(copy, cc);
    }
    return copy;
}

JsonNode* findDeepAt(const JsonNode* node, const char* name, int depth) {
    if (depth > kJsonMaxDepth) return nullptr;
    for (JsonNode* c = node->child; c; c = c->next) {
        // A child is tested before its own subtree, and that subtree before the next sibling: in
        // {"a":{"x":1},"x":2} the name x finds the 1.
        if (c->name && json_detail::namesEqual(c->name, name)) return c;
        if (JsonNode* hit = findDeepAt(c, name, depth + 1)) return hit;
    }
    return nullptr;
}

}  // namespace

namespace json_detail {

void* allocate(size_t size) { return hooks.allocate(size); }

void deallocate(void* block) {
    if (block) hooks.deallocate(block);
}

JsonNode* newNode() {
    void* block = allocate(sizeof(JsonNode));
    if (!block) return nullptr;
    return new (block) JsonNode();  // value-initialised: all fields zero
}

char* copyText(const char* text) {
    if (!text) return nullptr;
    size_t len = std::strlen(text) + 1;
    char* copy = static_cast<char*>(allocate(len));
    if (copy) std::memcpy(copy, text, len);
    return copy;
}

bool namesEqual(const char* a, const char* b) {
    for (;; ++a, ++b) {
        unsigned char x = static_cast<unsigned char>(*a);
        unsigned char y = static_cast<unsigned char>(*b);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + ('a' - 'A'));
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + ('a' - 'A'));
        if (x != y) return false;
        if (x == 0) return true;
    }
}

void freeName(JsonNode* node) {
    // Arena text goes back with its arena, so only hook text is released. Clearing the bit lets a
    // later name from copyText be freed through the hook.
    if (!(node->storage & kNameInArena)) deallocate(node->name);
    node->storage &= ~kNameInArena;
    node->name = nullptr;
}

void freeValueString(JsonNode* node) {
    if (!(node->storage & kValueInArena)) deallocate(node->valuestring);
    node->storage &= ~kValueInArena;
    node->valuestring = nullptr;
}

void appendChild(JsonNode* container, JsonNode* item) {
    item->prev = nullptr;
    if (!container->child) {
        container->child = item;
        container->lastChild = item;
        return;
    }
    // The tail pointer is trusted only while it still ends the list.
    JsonNode* tail = container->lastChild;
    // lastChild falls short of the end when the first child arrived with siblings of its own, and
    // it may be null; the end is then searched from it, or from the first child.
    if (!tail || tail->next) {
        tail = tail ? tail : container->child;
        while (tail->next) tail = tail->next;
    }
    tail->next = item;
    item->prev = tail;
    // item may bring further siblings through next, and lastChild has to name the end of that
    // chain.
    JsonNode* last = item;
    while (last->next) last = last->next;
    container->lastChild = last;
}

}  // namespace json_detail

namespace Json {

// Blocks are released through whichever hook is set at that time, so switch only while no tree
// exists that an incompatible earlier pair allocated. A null member of h falls back to the C
// library function independently of the other one.
void setHooks(const JsonHooks* h) {
    if (!h) {
        hooks = {std::malloc, std::free};
        return;
    }
    hooks.allocate = h->allocate ? h->allocate : std::malloc;
    hooks.deallocate = h->deallocate ? h->deallocate : std::free;
}

int arraySize(const JsonNode* node) {
    if (!node) return 0;
    int n = 0;
    for (const JsonNode* c = node->child; c; c = c->next) ++n;
    return n;
}

JsonNode* arrayItem(const JsonNode* node, int index) { return childAt(node, index); }

JsonNode* objectItem(const JsonNode* node, const char* name) { return childNamed(node, name); }

JsonNode* findItemDeep(const JsonNode* node, const char* name) {
    if (!node || !name) return nullptr;
    return findDeepAt(node, name, 0);
}

JsonNode* createNull() { return createOfType(JSON_NULL); }
JsonNode* createTrue() { return createOfType(JSON_TRUE); }
JsonNode* createFalse() { return createOfType(JSON_FALSE); }
JsonNode* createBool(int value) { return createOfType(value ? JSON_TRUE : JSON_FALSE); }

JsonNode* createNumber(int64_t value) {
    JsonNode* node = createOfType(JSON_NUMBER);
    if (node) node->valueint = value;
    return node;
}

JsonNode* createDouble(double value) {
    JsonNode* node = createOfType(JSON_DOUBLE);
    if (node) node->valuedouble = value;
    return node;
}

JsonNode* createString(const char* text) {
    JsonNode* node = createOfType(JSON_STRING);
    if (!node) return nullptr;
    node->valuestring = json_detail::copyText(text ? text : "");
    if (!node->valuestring) {
        // A string node without text is not handed out; the node is given back and the caller sees
        // the same null as when the node itself could not be allocated.
        deleteTree(node);
        return nullptr;
    }
    return node;
}

// copyText measures with strlen, so the stored text ends at the first zero byte of the
// std::string.
JsonNode* createString(const std::string& text) { return createString(text.c_str()); }

JsonNode* createArray() { return createOfType(JSON_ARRAY); }
JsonNode* createObject() { return createOfType(JSON_OBJECT); }

namespace {

template <typename T, typename Make>
JsonNode* createArrayOf(const T* values, int count, Make make) {
    JsonNode* array = createArray();
    if (!array) return nullptr;
    // Null values or a count of zero or less give an empty array, not null. One failed item below
    // discards the array with what it holds so far.
    for (int i = 0; values && i < count; ++i) {
        JsonNode* item = make(values[i]);
        if (!item) {
            deleteTree(array);
            return nullptr;
        }
        json_detail::appendChild(array, item);
    }
    return array;
}

}  // namespace

JsonNode* createIntArray(const int32_t* numbers, int count) {
    return createArrayOf(numbers, count, [](int32_t v) { return createNumber(v); });
}

JsonNode* createDoubleArray(const double* numbers, int count) {
    return createArrayOf(numbers, count, [](double v) { return createDouble(v); });
}

JsonNode* createStringArray(const char* const* texts, int count) {
    return createArrayOf(texts, count, [](const char* v) { return createString(v); });
}

JsonNode* duplicate(const JsonNode* node, bool recurse) { return duplicateAt(node, recurse, 0); }

void addToArray(JsonNode* container, JsonNode* item) {
    if (!container || !item) return;
    json_detail::appendChild(container, item);
}

void addToObject(JsonNode* container, const char* name, JsonNode* item) {
    if (!container || !item) return;
    if (!giveName(item, name)) {
        // The item was handed over; without memory for its name it cannot
        // be added, so it must not leak either.
        deleteTree(item);
        return;
    }
    json_detail::appendChild(container, item);
}

void addReferenceToArray(JsonNode* container, const JsonNode* item) {
    if (!container || !item) return;
    addToArray(container, referenceTo(item));
}

void addReferenceToObject(JsonNode* container, const char* name, const JsonNode* item) {
    if (!container || !item) return;
    addToObject(container, name, referenceTo(item));
}

JsonNode* detachFromArray(JsonNode* container, int index) {
    JsonNode* c = childAt(container, index);
    if (!c) return nullptr;
    // From here the caller owns the node and must delete it; its own children stay attached to it.
    unlink(container, c);
    return c;
}

void deleteFromArray(JsonNode* container, int index) { deleteTree(detachFromArray(container, index)); }

JsonNode* detachFromObject(JsonNode* container, const char* name) {
    JsonNode* c = childNamed(container, name);
    if (!c) return nullptr;
    unlink(container, c);
    return c;
}

void deleteFromObject(JsonNode* container, const char* name) {
    deleteTree(detachFromObject(container, name));
}

void replaceInArray(JsonNode* container, int index, JsonNode* newItem) {
    if (!newItem) return;
    JsonNode* old = childAt(container, index);
    if (!old) return;
    replaceChild(container, old, newItem);
}

void replaceInObject(JsonNode* container, const char* name, JsonNode* newItem) {
    if (!newItem) return;
    JsonNode* old = childNamed(container, name);
    if (!old) return;
    // Naming comes before the swap, so without memory the old member remains in place.
    if (!giveName(newItem, name)) return;
    replaceChild(container, old, newItem);
}

// Deletes node together with the siblings that follow it, so a child has to be detached from its
// container first. Null is accepted and does nothing.
void deleteTree(JsonNode* node) {
    // Each owned child list is spliced in after its parent, so the walk is
    // one flat list and needs no stack, however deep the tree. Arena nodes
    // are counted and handed back to their arena in runs: a document's nodes
    // mostly follow each other.
    json_detail::Arena* run = nullptr;
    size_t runLength = 0;
    while (node) {
        // The children and text of a reference belong to the original and are left alone, but its
        // name is its own and is freed below.
        if (!(node->type & JSON_IS_REFERENCE)) {
            if (node->child) {
                JsonNode* last = node->lastChild;
                if (!last || last->next) last = node->child;
                while (last->next) last = last->next;
                // With A owning B and C and followed by D, the list becomes A, B, C, D, so next
                // reaches the children before the sibling.
                last->next = node->next;
                node->next = node->child;
            }
            if (node->valuestring && !(node->storage & json_detail::kValueInArena)) {
                json_detail::deallocate(node->valuestring);
            }
        }
        // next is read after the splice, to include the children, and before the node is freed.
        JsonNode* next = node->next;
        if (node->name && !(node->storage & json_detail::kNameInArena)) {
            json_detail::deallocate(node->name);
        }
        if (json_detail::Arena* arena = node->arena) {
            if (arena != run) {
                // Releasing a run of 1000 nodes in one call costs one atomic subtraction instead
                // of 1000. Nodes still waiting in the list keep their arena's blocks alive,
                // because they are not yet counted down.
                if (run) json_detail::releaseNodes(run, runLength);
                run = arena;
                runLength = 0;
            }
            ++runLength;
        } else {
            node->~JsonNode();
            json_detail::deallocate(node);
        }
        node = next;
    }
    // The last run has no change of arena to trigger its release, so it is handed back here.
    if (run) json_detail::releaseNodes(run, runLength);
}

}  // namespace Json
}  // namespace tov_shared
