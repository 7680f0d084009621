// A staged executable (a new updater) held open while it is checked, so the
// checks apply to one file and not to whatever the name points at a moment
// later. Both programs apply it before a staged updater is executed.
#pragma once

#include <string>

namespace tov_shared {

class StagedFile {
public:
    explicit StagedFile(const std::string& path);
    ~StagedFile();
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    // Empty when the file may be executed; otherwise why not: it must be a
    // regular file of this process's user, executable by it and writable by
    // no one else.
    std::string refusal() const;

private:
    int fd_;
    int error_;
};

}  // namespace tov_shared
