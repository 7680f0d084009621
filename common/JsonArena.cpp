// The per-document arena of parsed JSON trees: nodes and texts are carved
// from a few large blocks instead of one allocation each, which took most of
// the time of parsing and deleting a document.
#include <atomic>
#include <cstring>
#include <new>

#include "common/JsonAlloc.h"
#include "common/JsonNode.h"

namespace tov_shared {
namespace json_detail {

namespace {

struct Block {
    Block* next;
    size_t size;  // usable bytes after the header
};

constexpr size_t kAlign = alignof(std::max_align_t);
constexpr size_t kHeader = (sizeof(Block) + kAlign - 1) & ~(kAlign - 1);
constexpr size_t kFirstBlock = 2048;
constexpr size_t kLargestBlock = size_t(4) << 20;

inline size_t alignUp(size_t n) { return (n + 7) & ~size_t(7); }

}  // namespace

struct Arena {
    Block* blocks = nullptr;
    char* cursor = nullptr;
    char* limit = nullptr;
    size_t nextBlock = kFirstBlock;
    size_t made = 0;                // nodes made, counted by the parsing thread
    std::atomic<size_t> live{0};    // nodes not yet deleted, once sealed
};

namespace {

void freeBlocks(Block* block) {
    while (block) {
        Block* next = block->next;
        deallocate(block);
        block = next;
    }
}

// Starts a block that holds at least size bytes; false without memory.
bool grow(Arena* arena, size_t size) {
    size_t usable = arena->nextBlock;
    while (usable < size) usable *= 2;
    Block* block = static_cast<Block*>(allocate(kHeader + usable));
    if (!block) return false;
    block->size = usable;
    block->next = arena->blocks;
    arena->blocks = block;
    arena->cursor = reinterpret_cast<char*>(block) + kHeader;
    arena->limit = arena->cursor + usable;
    if (arena->nextBlock < kLargestBlock) arena->nextBlock *= 2;
    return true;
}

inline void* carve(Arena* arena, size_t size) {
    size = alignUp(size);
    if (static_cast<size_t>(arena->limit - arena->cursor) < size && !grow(arena, size)) return nullptr;
    void* p = arena->cursor;
    arena->cursor += size;
    return p;
}

}  // namespace

Arena* newArena(size_t expectedBytes) {
    // About five bytes of tree per byte of text for typical records; the
    // first block is sized for small documents, later blocks double.
    size_t first = kFirstBlock;
    while (first < expectedBytes * 5 && first < kLargestBlock) first *= 2;
    Arena probe;
    probe.nextBlock = first;
    if (!grow(&probe, sizeof(Arena))) return nullptr;
    // The arena's own record lives at the start of its first block.
    void* self = probe.cursor;
    probe.cursor += alignUp(sizeof(Arena));
    Arena* arena = new (self) Arena();
    arena->blocks = probe.blocks;
    arena->cursor = probe.cursor;
    arena->limit = probe.limit;
    arena->nextBlock = probe.nextBlock;
    return arena;
}

JsonNode* arenaNode(Arena* arena) {
    void* block = carve(arena, sizeof(JsonNode));
    if (!block) return nullptr;
    JsonNode* node = new (block) JsonNode();
    node->arena = arena;
    ++arena->made;
    return node;
}

char* arenaText(Arena* arena, size_t size) { return static_cast<char*>(carve(arena, size)); }

void sealArena(Arena* arena) {
    if (arena->made == 0) {
        Block* blocks = arena->blocks;
        arena->~Arena();
        freeBlocks(blocks);
        return;
    }
    arena->live.store(arena->made, std::memory_order_release);
}

void releaseNodes(Arena* arena, size_t count) {
    if (arena->live.fetch_sub(count, std::memory_order_acq_rel) != count) return;
    Block* blocks = arena->blocks;
    arena->~Arena();
    freeBlocks(blocks);
}

}  // namespace json_detail
}  // namespace tov_shared
