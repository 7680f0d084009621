// The list walks of the UPnP readers: children of a node whose key equals a
// name without regard to ASCII letter case, in document order. Fixed paths
// (DocumentWrapper) match exactly; only these walks ignore case.
#pragma once

#include <string>

#include "DocumentWrapper.h"
#include "common/AsciiCase.h"

namespace tov_shared {

// Calls visit(child) for each child named name (any case) of the node at
// path below node; nothing when the path misses. A failure inside visit
// ends the walk quietly: what was gathered so far stays.
template <typename Visit>
void forEachChildNamed(const DocumentWrapper::Tree& node, const std::string& path, const std::string& name,
                       Visit visit) {
    DocumentWrapper::Tree list;
    if (!DocumentWrapper::getChild(node, path, list)) return;
    try {
        for (const auto& child : list)
            if (asciiEqualsIgnoreCase(child.first, name)) visit(child.second);
    } catch (...) {
    }
}

}  // namespace tov_shared
