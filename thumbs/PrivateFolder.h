// What the process hands an external tool (image tool, document converter)
// instead of an account's file: a folder only the process can enter, under
// the system temporary folder and removed with its contents, and copies
// written there from a descriptor the account opened. The tool then reads,
// writes and keeps its temporary files where no other local account can
// place a file or a link beforehand.
#pragma once

#include <string>

namespace tov_shared {

// A descriptor closed at the end of its scope.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd(fd) {}
    ~FileDescriptor();
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd; }

private:
    int fd;
};

class PrivateFolder {
public:
    // A new folder, mode 0700, named prefix and six random characters below
    // the system temporary folder. Throws io_exception.
    explicit PrivateFolder(const std::string& prefix);
    // Removes the folder and everything in it, unless released.
    ~PrivateFolder();
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;

    const std::string& path() const { return folder; }
    std::string file(const std::string& name) const { return folder + "/" + name; }
    // The caller removes the folder from now on.
    void release() { folder.clear(); }

private:
    std::string folder;
};

// Copies the whole file behind in (from its start; its offset is left alone)
// to a new file at path, mode 0600. replace: an existing regular file is
// overwritten; otherwise an existing name is refused. A link at path is never
// followed. Throws io_exception.
void copyFromDescriptor(int in, const std::string& path, bool replace);

}  // namespace tov_shared
