// The process-wide revision store: its directory and recursive lock, and the
// two path services the revision table's file steps use. The index file and
// the store's operations belong to the resource layer's store code.
#pragma once

#include <mutex>
#include <string>

namespace tov_shared {

class RevisionManager {
public:
    static RevisionManager* getInstance();

    // Set by the agent's start-up before any device starts.
    void setRevisionDirectory(const std::string& directory);
    std::string getRevisionDirectory() const;

    // The revision file of a revision name, directly in the directory.
    std::string revisionFile(const std::string& name) const;
    // The path of a fresh revision file, named by a random lower-case UUID
    // that no revision file uses yet.
    std::string newRevisionFile() const;

    std::recursive_mutex mtx;

private:
    RevisionManager() = default;

    std::string directory;
};

}  // namespace tov_shared
