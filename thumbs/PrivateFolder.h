// What the process hands an external tool (image tool, document converter)
// instead of an account's file: a folder only the process can enter, under
// the system temporary folder and removed with its contents, and copies
// written there from a descriptor the account opened. The tool then reads,
// writes and keeps its temporary files where no other local account can
// place a file or a link beforehand.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/Descriptor.h"
#include "common/User.h"

namespace tov_shared {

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

// The working folder of an external tool run as an account (its working
// folder, HOME and TMPDIR): a new folder below the system temporary folder,
// mode 0700, owned by the account. Its content is the account's and is only
// ever touched with the account's identity, so nothing the account's other
// processes place there (a link, a FIFO, a file swapped in) can reach
// further than the account itself.
class AccountFolder {
public:
    // Made by the process and given to the account; the calling thread's
    // identity is unchanged afterwards. Throws io_exception.
    AccountFolder(const std::string& prefix, const AccountIdentity& account);
    // Removes the content as the account, then the emptied folder as the
    // process; a folder that did not empty is left to the account.
    ~AccountFolder();
    AccountFolder(const AccountFolder&) = delete;
    AccountFolder& operator=(const AccountFolder&) = delete;

    const std::string& path() const { return folder; }
    std::string file(const std::string& name) const { return folder + "/" + name; }

    // A folder of that name inside, mode 0700, made as the account.
    void makeFolder(const std::string& name) const;
    // Copies the file behind in to name inside, as the account (see
    // copyFromDescriptor). Throws io_exception.
    void copyIn(int in, const std::string& name) const;
    // Copies name inside to target (copyFromDescriptor, never replacing),
    // writing with the calling thread's identity. name is opened as the
    // account, without following a link and without waiting, and taken only
    // when it is a regular file: false otherwise. io_exception when the copy
    // fails.
    bool copyOut(const std::string& name, const std::string& target) const;

private:
    const AccountIdentity account;
    std::string folder;
};

// Copies the whole file behind in (from its start; its offset is left alone)
// to a new file at path, mode 0600. replace: an existing regular file is
// overwritten; otherwise an existing name is refused. A link at path is never
// followed. Throws io_exception.
void copyFromDescriptor(int in, const std::string& path, bool replace);

// Bytes of a file that hold data; the rest of it is a hole.
struct DataRange {
    off_t offset;
    off_t length;
};

// The data ranges of the first size bytes of the file behind in, in order
// (SEEK_DATA and SEEK_HOLE); all of them where its file system cannot tell.
std::vector<DataRange> dataRanges(int in, off_t size);
// The bytes the ranges take on a volume of blocks of blockSize bytes.
uint64_t bytesTaken(const std::vector<DataRange>& ranges, uint64_t blockSize);

// Copies the ranges of the file behind in to a new file at path as
// copyFromDescriptor does (never replacing), and makes it size bytes long:
// what lies outside the ranges stays a hole, and the copy writes no more
// than the ranges, whatever the source does meanwhile. atFirstRead (may be
// empty) runs just before the first read. Throws io_exception.
void copyRangesFromDescriptor(int in, const std::string& path, off_t size, const std::vector<DataRange>& ranges,
                              const std::function<void()>& atFirstRead);

}  // namespace tov_shared
