// Internal to the JSON tree: the allocation hooks and helpers shared by the
// node, parser and printer files. Not for use outside them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/JsonNode.h"

namespace tov_shared {
namespace json_detail {

void* allocate(size_t size);
void deallocate(void* block);
// A zero-filled node, or null.
JsonNode* newNode();
// A copy of text from the allocate hook, or null (also for a null text).
char* copyText(const char* text);
// Same length and bytes, 'A'-'Z' folded to 'a'-'z'.
bool namesEqual(const char* a, const char* b);
// Appends item as the last child of container (both non-null).
void appendChild(JsonNode* container, JsonNode* item);

// JsonNode::storage bits: the text lives in the node's arena and is given
// back with it, not through the deallocate hook.
constexpr uint32_t kNameInArena = 1;
constexpr uint32_t kValueInArena = 2;

// One parsed document's nodes and texts, carved from blocks of the allocate
// hook. Once the parse ends (sealArena) every deleted node counts down
// (releaseNodes) and the last one gives the blocks back, so a node detached
// from the document keeps it alive, whichever thread deletes it.
struct Arena;
// Null without memory. expectedBytes sizes the first block.
Arena* newArena(size_t expectedBytes);
// A zero-filled node of the arena, or null without memory.
JsonNode* arenaNode(Arena* arena);
// size bytes for a text, or null without memory.
char* arenaText(Arena* arena, size_t size);
// Ends the parse: from now on the nodes made are counted down. An arena
// without nodes is given back at once.
void sealArena(Arena* arena);
void releaseNodes(Arena* arena, size_t count);

// Frees a node's name / valuestring, wherever it lives, and clears it.
void freeName(JsonNode* node);
void freeValueString(JsonNode* node);

}  // namespace json_detail
}  // namespace tov_shared
