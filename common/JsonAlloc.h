// Internal to the JSON tree: the allocation hooks and helpers shared by the
// node, parser and printer files. Not for use outside them.
#pragma once

#include <cstddef>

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

}  // namespace json_detail
}  // namespace tov_shared
