// The list walks of the UPnP readers: children of a node whose key equals a
// name without regard to ASCII letter case, in document order. Fixed paths
// (DocumentWrapper) match exactly; only these walks ignore case.
#pragma once

#include <string>

#include "DocumentWrapper.h"

namespace tov_shared {

inline bool asciiEqualsIgnoreCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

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
