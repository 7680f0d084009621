// Process-wide flags set once by the start-up of a program.
#pragma once

namespace tov_shared {

class ZavicLibrary {
public:
    ZavicLibrary() = delete;

    // Debug mode: a file named "debug" in the data folder. Set once right
    // after FileTools::setPaths, before any configuration path is asked for.
    static inline bool debug = false;
};

}  // namespace tov_shared
