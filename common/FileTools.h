// Application paths, process-wide names, the lock and signal files, the
// external process runner and whole-file helpers.
#pragma once

#include <string>

namespace tov_shared {

class FileTools {
public:
    // The folder of the executable: the data folder of the application.
    static std::string getDataDir();
};

}  // namespace tov_shared
