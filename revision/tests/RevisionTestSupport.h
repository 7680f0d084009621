// Test support for the revision store: the process's revision manager kept
// in a test's folder, and one kept revision of a file. The manager is
// process-wide: call these inside a forked test.
#pragma once

#include <string>

#include "common/tests/TestSupport.h"
#include "revision/RevisionManager.h"

namespace tov_shared {
namespace testing_support {

// The process's revision manager with its store (and index) in folder.
inline RevisionManager& revisionsIn(const std::string& folder) {
    RevisionManager& revisions = *RevisionManager::getInstance();
    revisions.setRevisionDirectory(folder);
    revisions.loadIndex();
    return revisions;
}

// Keeps the file's current content as a revision, then gives it content.
inline void keepRevision(RevisionManager& revisions, const std::string& path, const std::string& content) {
    std::string name;
    revisions.prepareRevision(nullptr, REVISION_MODE_REVISION, path, "uid-1", name);
    writeText(path, content);
    revisions.finalizeRevision(nullptr, REVISION_MODE_REVISION, path);
}

}  // namespace testing_support
}  // namespace tov_shared
