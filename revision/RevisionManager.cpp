#include "revision/RevisionManager.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "common/File.h"

namespace tov_shared {

RevisionManager* RevisionManager::getInstance() {
    static RevisionManager instance;
    return &instance;
}

void RevisionManager::setRevisionDirectory(const std::string& value) {
    const std::lock_guard<std::recursive_mutex> lock(mtx);
    directory = value;
}

std::string RevisionManager::getRevisionDirectory() const {
    const std::lock_guard<std::recursive_mutex> lock(const_cast<std::recursive_mutex&>(mtx));
    return directory;
}

std::string RevisionManager::revisionFile(const std::string& name) const {
    return File::join(getRevisionDirectory(), name);
}

std::string RevisionManager::newRevisionFile() const {
    const std::lock_guard<std::recursive_mutex> lock(const_cast<std::recursive_mutex&>(mtx));
    boost::uuids::random_generator generate;
    // A clash of random UUIDs is unheard of; the bound keeps the loop finite.
    std::string path;
    for (int attempt = 0; attempt < 16; ++attempt) {
        path = revisionFile(boost::uuids::to_string(generate()));
        if (!File(path).exists()) break;
    }
    return path;
}

}  // namespace tov_shared
