// Where the installation lives and how the two programs find each other's
// files: application paths, temporary names, the single-instance lock and
// the signal files; the external process runner; line, key/value, whole-file
// and byte-range reading and writing. All static; none of it switches
// identity: everything runs under the calling thread's file-system identity.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tov_shared {

class User;
struct AccountIdentity;

// An external command as an argument vector. It is started without a shell,
// so no argument is ever parsed as shell syntax: this is the one way to run
// a command that contains anything from outside (file, server, share or user
// names, passwords). The program is looked up in PATH when it has no "/".
//   FileTools::runCommand(CommandLine("smbclient").arg("-L").arg(server), ...)
class CommandLine {
public:
    explicit CommandLine(std::string program) { argv_.push_back(std::move(program)); }
    CommandLine& arg(std::string value) {
        argv_.push_back(std::move(value));
        return *this;
    }
    CommandLine& args(std::initializer_list<std::string> values) {
        for (const auto& v : values) argv_.push_back(v);
        return *this;
    }
    const std::vector<std::string>& argv() const { return argv_; }
    // The vector as a shell would read it, for log lines only.
    std::string toString() const;

private:
    std::vector<std::string> argv_;
};

class FileTools {
    static std::string exe_path;
    static std::string app_path;

public:
    FileTools() = delete;

    static const std::string LOCK_FILE;  // ".vessolin.lock"
    static const std::string AV_FILE;    // "avlist.json"

    // ---- paths ---------------------------------------------------------
    static std::string resolveExePath(const std::string& argv0);
    // Once, first thing at start-up, before other threads exist.
    static void setPaths(const std::string& exePath, const std::string& appFolderName);
    // Tests: back to the state before setPaths (paths of the executable).
    static void clearPaths();
    static std::string getExePath();
    static std::string getAppPath();
    // Parent of the application folder; before setPaths, the folder of the
    // running executable.
    static std::string getDataDir();
    // Makes Boost.Filesystem convert path names as UTF-8 whatever the
    // environment's locale says: the classic locale with Boost.Locale's UTF-8
    // conversion facet. Boost.Locale's generator gives the same paths but
    // loads ICU (megabytes resident for the program's life) or, with its
    // "std" backend, still maps the ICU libraries it links.
    static void imbueUtf8PathLocale();
    static std::string getConfigDir();
    static std::string getWebRoot();
    static std::string getAntivirusFile();
    static std::string getDefaultConfigFile();
    static std::string getConfigFile(const std::string& fileName);
    static std::string getLocalSettingsFile();
    static std::string getUpdateStatusFile();
    static std::string getUpdateLastFile();
    static std::string getMountRoot();
    // TMPDIR, TMP, TEMP, TEMPDIR or "/tmp"; throws boost::filesystem's error
    // when that is not an existing folder.
    static std::string getTempDirectory();
    static std::string getUniqueName();
    // model: every "%" becomes a random hexadecimal digit.
    static std::string getUniquePath(const std::string& model);
    static std::string getHostName();
    static std::string getUserFullName();

    // ---- single-instance lock and signal files --------------------------
    // A descriptor holding an exclusive flock, or a negative value when the
    // file cannot be opened or another process holds the lock. Never throws.
    // A lock won on a file that was unlinked meanwhile is dropped and the
    // path tried again, so two processes never both hold it. afterOpen, for
    // tests, runs between each open and its flock.
    static int lockFile(const std::string& path,
                        const std::function<void()>& afterOpen = std::function<void()>());
    // Unlinks the path, then closes: a later locker gets a new file.
    static void unlockFile(int fd, const std::string& path);
    static bool createSignalFile(const std::string& name);
    static bool signalFileExists(const std::string& name);
    static bool removeSignalFile(const std::string& name);

    // ---- external process runner ---------------------------------------
    // Status returned when the time-out expired; the command's process group
    // was killed.
    static constexpr int COMMAND_TIMED_OUT = -2;
    static constexpr int64_t DEFAULT_COMMAND_TIMEOUT_MILLIS = 3600000;

    // Runs command (argument vector, no shell) with its error output merged
    // into its output. Output is read in chunks of at most bufferSize - 1
    // bytes into buffer (a chunk ends after a line feed); each chunk goes to
    // lines unchanged when given, and to the log trimmed, with every
    // occurrence of mask shown as "<masked>" (in the logged command too).
    // Returns the exit code, 128 + the signal number for a command ended by
    // a signal, 127 when the program was not found, 126 when it could not be
    // executed, -1 when it could not be started, COMMAND_TIMED_OUT when it
    // ran longer than timeoutMillis (0 or less: no limit). runAsFlag and
    // account are accepted for the callers and not used: the command runs
    // as the process.
    static int runCommand(const CommandLine& command, char* buffer, int bufferSize,
                          std::vector<std::string>* lines, const std::string& mask,
                          bool runAsFlag = true, const User* account = nullptr,
                          int64_t timeoutMillis = DEFAULT_COMMAND_TIMEOUT_MILLIS);
    // As the CommandLine form, for a tool that works on an account's content:
    // the child takes the account's uid, gid and supplementary groups (real,
    // effective and saved, so no privilege is left) before exec, and works
    // in home, which HOME and TMPDIR name. -1 without starting anything for
    // uid 0: such a tool never runs as root.
    static int runCommandAs(const CommandLine& command, const AccountIdentity& account,
                            const std::string& home, char* buffer, int bufferSize,
                            std::vector<std::string>* lines, const std::string& mask,
                            int64_t timeoutMillis);
    // A command line run through "/bin/sh -c" as written. Only for command
    // lines an administrator configured as such, and fixed texts with no
    // outside value; anything else uses the CommandLine form. mode: "r".
    static int runCommand(std::string command, const std::string& mode, char* buffer,
                          int bufferSize, std::vector<std::string>* lines,
                          const std::string& mask, bool runAsFlag = true,
                          const User* account = nullptr,
                          int64_t timeoutMillis = DEFAULT_COMMAND_TIMEOUT_MILLIS);

    // ---- file reading and writing ---------------------------------------
    // False for a comment line (key and value untouched), else true.
    static bool splitKeyValue(std::string line, const std::string& separator,
                              const std::string& commentPrefix, bool trim, std::string& key,
                              std::string& value);
    // Largest file readLines reads; configuration files are far smaller.
    static constexpr uint64_t maxTextFileSize = 16u << 20;
    // Appends the trimmed lines; true when the file was read. Only a regular
    // file of at most maxTextFileSize bytes is read (a FIFO or a device named
    // by a configuration is refused with a WARNING).
    static bool readLines(const std::string& path, std::vector<std::string>& lines,
                          bool skipEmpty);
    // Throws invalid_argument_exception for an empty path or separator.
    static std::map<std::string, std::string> readKeyValueFile(const std::string& path,
                                                               const std::string& separator,
                                                               const std::string& commentPrefix,
                                                               bool trim);
    static bool writeLines(const std::string& path, const std::vector<std::string>& lines);
    // The whole file, or none (a short read included); size is its length.
    static std::unique_ptr<char[]> readFile(const std::string& path, uint64_t& size);
    static bool writeFile(const std::string& path, const char* bytes, uint64_t length);
    // Up to largest bytes from offset; length is the number actually read.
    static std::unique_ptr<char[]> readFileRange(const std::string& path, uint64_t offset,
                                                 uint64_t largest, uint64_t& length);
    // The same into the caller's buffer (room for largest bytes); returns
    // buffer, also when the file could not be opened (length 0), and null
    // when the read failed.
    static char* readFileRange(const std::string& path, uint64_t offset, uint64_t largest,
                               uint64_t& length, char* buffer);
    static bool writeFileRange(const std::string& path, uint64_t offset, uint64_t length,
                               const char* bytes);
    // Replaces the file whole: the content goes to a new file beside it
    // (created with mode), is synced and renamed over path, so a reader sees
    // the old file or the new one, never a part. Throws std::system_error
    // naming the step that failed, with the system's error; the temporary
    // file is gone then.
    // beforeReplace, when given, sees the synced temporary file's path just
    // before the rename.
    static void replaceFile(const std::string& path, const std::string& content, mode_t mode,
                            const std::function<void(const std::string&)>& beforeReplace = nullptr);
};

}  // namespace tov_shared
