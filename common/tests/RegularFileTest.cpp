/*
 * Opens real entries of a temporary folder with openRegularFile and lays a DescriptorStream over
 * one of the descriptors. The first test builds a table from fixed rows and three rows for each
 * special file, then makes one call a row and checks either the open descriptor or the errno. It
 * truncates the plain file only after the table, because the rows before must leave its content
 * alone. The second test reads and overwrites parts of ten digits through the stream and looks at
 * the file after the close.
 */
#include "common/RegularFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "common/tests/SpecialFiles.h"
#include "common/tests/TestSupport.h"

namespace tov_shared {
namespace {

using testing_support::readAll;
using testing_support::SpecialFile;
using testing_support::TempDir;
using testing_support::writeText;

// Only a regular file opens, at once whatever the object, and reads and
// writes then block as usual (unless O_NONBLOCK was asked for); O_TRUNC
// touches nothing that is refused.
TEST(RegularFileTest, OnlyRegularFilesOpenAndNothingBlocks) {
    TempDir dir;
    writeText(dir / "plain", "content");
    ASSERT_EQ(::symlink((dir / "plain").c_str(), (dir / "link").c_str()), 0);
    ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0755), 0);
    const std::vector<SpecialFile> special = testing_support::makeSpecialFiles(dir.path);
    ASSERT_FALSE(special.empty());
    // A positive error is the exact errno expected; the -1 given to devices accepts either EINVAL
    // or EACCES.
    struct Case {
        std::string name;
        int flags;
        bool followLinks;
        int error;  // 0: opens
    };
    // A plain open(2) of a folder with O_RDONLY succeeds, so EISDIR has to come from the
    // function's own check of the type.
    std::vector<Case> cases = {
        {"plain", O_RDONLY, false, 0},          {"link", O_RDONLY, true, 0},
        {"link", O_RDONLY, false, ELOOP},        {"folder", O_RDONLY, true, EISDIR},
        {"missing", O_RDONLY, true, ENOENT},     {"plain", O_RDWR, false, 0},
        {"plain", O_WRONLY | O_APPEND, false, 0}, {"plain", O_RDONLY | O_NONBLOCK, false, 0},
        {"link", O_RDONLY | O_NONBLOCK, false, ELOOP},
    };
    for (const auto& file : special) {
        // A device on a file system mounted nodev is refused by the kernel.
        const int error = file.kind == "device" ? -1 : EINVAL;
        cases.push_back({file.name, O_RDONLY, true, error});
        // The object already exists, so O_CREAT makes nothing here and the row must fail with the
        // same error as a plain read.
        cases.push_back({file.name, O_WRONLY | O_CREAT | O_TRUNC, true, error});
        cases.push_back({file.name, O_RDONLY | O_NONBLOCK, true, error});
    }
    for (const Case& c : cases) {
        const auto begun = std::chrono::steady_clock::now();
        // Cleared so that a value left by an earlier row cannot pass for this row's error.
        errno = 0;
        struct stat status {};
        const int fd = openRegularFile(dir / c.name, c.flags, c.followLinks, 0666, &status);
        // Saved at once, since the clock, the assertions and close may change errno before it is
        // compared.
        const int error = errno;
        EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(2)) << c.name;
        if (c.error == 0) {
            ASSERT_GE(fd, 0) << c.name << ": " << std::strerror(error);
            // Made blocking, unless the caller asked to keep it not.
            EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, c.flags & O_NONBLOCK) << c.name;
            EXPECT_EQ(::fcntl(fd, F_GETFL) & O_APPEND, c.flags & O_APPEND) << c.name;
            struct stat opened {};
            ASSERT_EQ(::fstat(fd, &opened), 0);
            // The status handed back must describe the open file itself; for the followed link
            // that is the target's inode, not the link's.
            EXPECT_EQ(status.st_ino, opened.st_ino) << c.name;
            EXPECT_TRUE(S_ISREG(status.st_mode)) << c.name;
            // No row passes O_CLOEXEC, so the flag must be added by the call.
            EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << c.name;
            ::close(fd);
            continue;
        }
        EXPECT_LT(fd, 0) << c.name;
        if (fd >= 0) ::close(fd);
        if (c.error > 0) EXPECT_EQ(error, c.error) << c.name;
        else EXPECT_TRUE(error == EINVAL || error == EACCES) << c.name << ": " << error;
    }
    // Rows opened this file for writing and appending, but none with O_TRUNC, so the text is
    // whole.
    EXPECT_EQ(readAll(dir / "plain"), "content");
    const int truncated = openRegularFile(dir / "plain", O_WRONLY | O_TRUNC, false);
    ASSERT_GE(truncated, 0);
    ::close(truncated);
    EXPECT_EQ(readAll(dir / "plain"), "");
}

// A stream over such a descriptor reads, seeks and writes in place.
TEST(RegularFileTest, TheStreamReadsSeeksAndWrites) {
    TempDir dir;
    writeText(dir / "f", "0123456789");
    DescriptorStream stream(openRegularFile(dir / "f", O_RDWR, false), std::ios_base::in | std::ios_base::out);
    ASSERT_TRUE(stream.good());
    // Reading 4 bytes from offset 3 gives the digits at 3 to 6.
    stream.seekg(3);
    char four[4];
    stream.read(four, 4);
    EXPECT_EQ(std::string(four, 4), "3456");
    // Offset 8 leaves two of the ten bytes, so XY replaces 8 and 9 and the length stays 10.
    stream.seekp(8);
    stream.write("XY", 2);
    // The file is read back only after close, as written bytes may wait in a stream's buffer until
    // then.
    EXPECT_TRUE(stream.close());
    EXPECT_EQ(readAll(dir / "f"), "01234567XY");
    // A failed open yields a negative descriptor; the stream built on it must show the failure
    // through its own state.
    DescriptorStream closed(-1, std::ios_base::in);
    EXPECT_FALSE(closed.good());
}

}  // namespace
}  // namespace tov_shared
