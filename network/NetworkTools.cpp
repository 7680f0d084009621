/*
 * Passes probes, listings, downloads and searches straight to a fresh LinuxNetwork, and does the
 * mounting of a share itself. For a mount it checks the names, finds the local account, derives
 * the mount point from a digest, looks up the server's address, writes a short-lived credential
 * file, runs the mount tool and turns a failure into an exception type. Credential files and mount
 * points are handled under the process's own identity. The mutex covers mapShare alone, so the
 * other methods can run beside a mount.
 */
#include "network/NetworkTools.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <cerrno>
#include <cstring>

#include "common/Exceptions.h"
#include "common/File.h"
#include "common/FileTools.h"
#include "common/StringTools.h"
#include "common/User.h"
#include "common/Utilities.h"
#include "common/ZLog.h"
#include "network/LinuxNetwork.h"

namespace tov_shared {

namespace {

// Name of the private folder each credential file gets.
const char* const kCredentialFolderPrefix = "vessolin-cred-";
constexpr int kSmallBuffer = 4096;
constexpr int kLargeBuffer = 32768;
// Passed to runCommand as the limit for the mount command. mapShare holds its mutex during that
// wait, so a second mapShare on the same object can be held up as long.
constexpr int64_t kMountTimeout = 120000;

// The thread works as the process's own user until the guard ends: the
// credential files and the mount points are the process's, not the
// account's.
class ProcessIdentity {
public:
    // The member previous is constructed before this body runs, so it exists before the identity
    // changes, and it is destroyed with the guard.
    ProcessIdentity() { User::revertThreadIdentity(); }

private:
    ScopedIdentity previous;
};

// write may take only part of the text: if 60 of 100 bytes go through, done is 60 and the next
// call offers the remaining 40. An interrupted call is repeated, while a return of 0 counts as
// failure, so the loop cannot spin. Empty text succeeds without a write.
bool writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool hasControl(const std::string& text) {
    // Read as unsigned because bytes from 0x80 up, as in UTF-8 letters, would be negative in a
    // signed char and pass for control characters.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

// uid and gid of the local account a share is mounted for.
bool lookupAccount(const std::string& name, uid_t& uid, gid_t& gid) {
    if (name.empty()) return false;
    // The strings of entry point into this buffer, so only the two numeric ids leave the function.
    // An entry too long for it makes getpwnam_r return an error, which counts as not found.
    std::vector<char> buffer(16384);
    struct passwd entry;
    struct passwd* found = nullptr;
    // An unknown name gives a return of 0 with found left null, so both have to be tested.
    if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return false;
    uid = found->pw_uid;
    gid = found->pw_gid;
    return true;
}

// The mount root exists and lets other users pass but not list it.
void prepareMountRoot(const std::string& root) {
    File(root).createDirectories(false);
    // A failure is only logged, and the mount goes on with the permissions the folder already has.
    if (::chmod(root.c_str(), 0711) != 0)
        ZLOG_WARNING << "Mount root permissions not set: " << root << ": " << std::strerror(errno);
}

}  // namespace

NetworkTools::NetworkTools() : mountRoot(FileTools::getMountRoot()) {}

NetworkTools::NetworkTools(std::string mountRoot_) : mountRoot(std::move(mountRoot_)) {}

bool NetworkTools::isNetworkAvailable() { return LinuxNetwork().isNetworkAvailable(); }

std::vector<std::string> NetworkTools::getAvailableShares(const std::string& serverName,
                                                          CfgShare* account, CfgMount* mount,
                                                          int32_t attempt) {
    return LinuxNetwork().getAvailableShares(serverName, account, mount, attempt);
}

void NetworkTools::listDirectory(const std::string& serverName, CfgShare* account, CfgMount* mount,
                                 const std::string& shareName, const std::string& location,
                                 std::vector<LightResourceInfo>& infos, bool describeItself,
                                 int32_t attempt) {
    LinuxNetwork().listDirectory(serverName, account, mount, shareName, location, infos,
                                 describeItself, attempt);
}

void NetworkTools::getFile(const std::string& serverName, CfgShare* account, CfgMount* mount,
                           const std::string& shareName, const std::string& remotePath,
                           const std::string& localPath, int32_t attempt) {
    LinuxNetwork().getFile(serverName, account, mount, shareName, remotePath, localPath, attempt);
}

void NetworkTools::findServers(CfgShare* account, SMBServerList* servers, const std::atomic<bool>* stop) {
    LinuxNetwork().findServers(account, servers, stop);
}

// ---- credential files ---------------------------------------------------------

std::string NetworkTools::createCredentialFile(const std::string& user, const std::string& password,
                                               const std::string& domain) {
    // One value a line: a line break or NUL would end a value early and
    // start a line of the value's choosing.
    const std::string lineEnds("\r\n\0", 3);
    // The length 3 is given above because a plain literal would stop at its NUL. The message names
    // the field and not its value, which keeps a password out of it.
    for (const auto& value : {std::make_pair("user", &user), std::make_pair("password", &password),
                              std::make_pair("domain", &domain)})
        if (value.second->find_first_of(lineEnds) != std::string::npos)
            throw invalid_argument_exception(std::string("Credential not allowed: ") + value.first);
    ProcessIdentity identity;
    std::string folder = File::join(FileTools::getTempDirectory(),
                                    std::string(kCredentialFolderPrefix) + "XXXXXX");
    // mkdtemp replaces the six X in place, hence the writable string, and creates the folder with
    // access for its owner only.
    if (::mkdtemp(&folder[0]) == nullptr)
        throw io_exception(std::string("Unable to create credential folder: ") + std::strerror(errno));
    const std::string path = File::join(folder, File(FileTools::getUniqueName()).getName());
    // O_EXCL refuses a name that already exists, O_NOFOLLOW a symbolic link, and O_CLOEXEC keeps
    // the descriptor out of programs started meanwhile.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // The umask can take bits away from the mode given to open, so fchmod sets it exactly. The
    // chain writes the secret only once that has succeeded.
    bool written = fd >= 0 && ::fchmod(fd, 0600) == 0 &&
                   writeAll(fd, "username=" + user + "\npassword=" + password + "\ndomain=" + domain + "\n");
    // close can report a write error that came late, so its failure also counts as an unwritten
    // file.
    if (fd >= 0 && ::close(fd) != 0) written = false;
    if (!written) {
        // Saved first, since the two cleanup calls may overwrite errno.
        const int error = errno;
        ::unlink(path.c_str());
        ::rmdir(folder.c_str());
        throw io_exception(std::string("Unable to write credential file: ") + std::strerror(error));
    }
    ZLOG_INFO << "Creating temporary credential file: " << path;
    return path;
}

void NetworkTools::removeCredentialFile(const std::string& path) {
    if (path.empty()) return;
    ProcessIdentity identity;
    ZLOG_INFO << "Removing temporary credential file: " << path;
    // The file has to go first because rmdir takes only an empty folder. If this throws, the
    // folder stays too.
    File(path).remove(true);
    const File folder(File(path).getParent());
    // The prefix test leaves the parent alone when it is not a folder made by
    // createCredentialFile. A folder already gone counts as removed.
    if (boost::algorithm::starts_with(folder.getName(), kCredentialFolderPrefix) &&
        ::rmdir(folder.getPath().c_str()) != 0 && errno != ENOENT)
        ZLOG_WARNING << "Credential folder not removed: " << folder.getPath() << ": "
                     << std::strerror(errno);
}

// ---- mounting -------------------------------------------------------------------

void NetworkTools::mapShare(CfgShare* account, CfgMount* mount, const std::string& serverName,
                            const std::string&, std::string& networkLocation,
                            LocalShare& localShare) {
    std::lock_guard<std::mutex> lock(mtx);
    ProcessIdentity identity;
    if (mount == nullptr) throw invalid_argument_exception("No credentials for share mapping");
    std::string user = mount->getUser();
    const std::string password = mount->getPassword();
    const std::string domain = mount->getDomain();
    // The guest name, in whatever case, becomes an empty user, so all its spellings share one
    // digest and one mount point.
    if (boost::algorithm::iequals(user, LinuxNetwork::ANON_USER)) user.clear();

    LinuxNetwork::checkServerName(serverName);
    if (!boost::algorithm::starts_with(networkLocation, "//") || hasControl(networkLocation))
        throw invalid_argument_exception("Network name not allowed: share location");
    // A null account gives an empty name, which lookupAccount refuses, so the call ends before a
    // folder or file is created.
    const std::string accountName = account ? account->getUser() : std::string();
    uid_t uid = 0;
    gid_t gid = 0;
    if (!lookupAccount(accountName, uid, gid))
        throw network_inaccessible("No local account for share mapping: " + accountName);

    // One mount point per location and credential: two accounts or two SMB
    // users never share a mount.
    const std::string key = networkLocation + '\0' + accountName + '\0' + user + '\0' + domain;
    // The NUL separators keep field borders distinct: user "ab" with domain "c" differs from user
    // "a" with domain "bc". The size is passed because the key holds NULs. The password is not
    // part of it, so a changed password leads to the same mount point.
    const std::string digest =
        Utilities::md5Hex(reinterpret_cast<const uint8_t*>(key.data()), key.size());
    ZLOG_INFO << "Network path \"" << networkLocation << "\", mapped to md5=\"" << digest << "\"";
    const std::string mountPoint = mountRoot + "/ZVLS-" + digest;
    localShare = LocalShare(networkLocation, mountPoint, user, domain, accountName);

    prepareMountRoot(mountRoot);
    File(mountPoint).createDirectories(false);

    const std::string address = resolveServerIP(serverName);
    // Without an address the ip option is left out, and finding the server by name is left to the
    // mount tool.
    std::string options = address.empty() ? std::string() : "ip=" + address + ",";
    // "credentials=" must stay last, because the file path is appended directly to it. The ids
    // make the account own the files, and the last three flags keep set-uid bits, device nodes and
    // programs on the share from taking effect.
    options += "iocharset=utf8,uid=" + std::to_string(uid) + ",gid=" + std::to_string(gid) +
               ",file_mode=0600,dir_mode=0700,nosuid,nodev,noexec,credentials=";

    const std::string tool = LinuxNetwork::mountCifsPath();
    // Stays -1 when the tool fails the isTrustedTool check, so a mount that was not run takes the
    // failure branch below with no output lines.
    int status = -1;
    std::vector<std::string> lines;
    {
        // The inner block ends the life of the file as soon as the command is done, before the
        // status is judged, and also when something throws.
        const std::string credentials = createCredentialFile(user, password, domain);
        struct Remover {
            const std::string& path;
            ~Remover() {
                // An exception leaving a destructor would end the process, so a failed removal is
                // only logged.
                try {
                    removeCredentialFile(path);
                } catch (const std::exception& e) {
                    ZLOG_WARNING << "Temporary credential file not removed: " << path << ": " << e.what();
                }
            }
        } remover{credentials};
        // The option string takes only values checked here.
        if (credentials.find_first_of(",=") != std::string::npos || hasControl(credentials))
            throw io_exception("Credential file path unusable in mount options: " + credentials);
        if (LinuxNetwork::isTrustedTool(tool)) {
            CommandLine command(tool);
            // The arguments carry only the path of the credential file, since other users may be
            // able to read a process's command line.
            command.args({networkLocation, mountPoint, "-o", options + credentials});
            std::vector<char> buffer(kLargeBuffer);
            status = FileTools::runCommand(command, buffer.data(), kLargeBuffer, &lines, password, true,
                                           nullptr, kMountTimeout);
        }
    }
    if (status != 0) {
        // Throws for a missing share, so only other failures reach the authentication exception,
        // the one on which a caller tries its next credentials.
        checkMountError(lines, networkLocation);
        throw network_authentication_exception("Local share mapping failure: path=" + networkLocation +
                                               ", user=" + user);
    }
    ZLOG_INFO << "Request to map share: " << networkLocation << " maps to mounted path=" << mountPoint;
    // Written only on success: after an exception the caller still holds the network name and can
    // try again with it.
    networkLocation = mountPoint;
}

std::string NetworkTools::resolveServerIP(const std::string& serverName) {
    ZLOG_INFO << "Resolving IP of server " << serverName;
    // The address is optional for a mount, so a refused name or a failed tool run ends in an empty
    // text instead of an exception.
    try {
        LinuxNetwork::checkServerName(serverName);
        const std::string tool = LinuxNetwork::nmblookupPath();
        if (LinuxNetwork::isTrustedTool(tool)) {
            std::vector<std::string> lines;
            std::vector<char> buffer(kSmallBuffer);
            const int status = FileTools::runCommand(CommandLine(tool).arg(serverName), buffer.data(),
                                                     kSmallBuffer, &lines, std::string(), true,
                                                     nullptr, LinuxNetwork::NAME_QUERY_TIMEOUT);
            if (status == 0) {
                for (const std::string& line : lines) {
                    const std::vector<std::string> tokens = StringTools::split(line, " \t\r\n");
                    // Only an exact address goes into the mount options.
                    if (!tokens.empty() && LinuxNetwork::isExactIPv4(tokens[0])) {
                        ZLOG_INFO << "Server " << serverName << " resolves to IP=" << tokens[0];
                        return tokens[0];
                    }
                }
            }
        }
    } catch (const std::exception&) {
    }
    ZLOG_INFO << "Unable to resolve IP for server " << serverName << ". Using server name for mount.";
    return std::string();
}

void NetworkTools::checkMountError(const std::vector<std::string>& lines,
                                   const std::string& networkLocation) {
    for (const std::string& raw : lines) {
        const std::string line = boost::algorithm::trim_copy(raw);
        if (!StringTools::isValidUtf8(line)) {
            ZLOG_WARNING << "Invalid UTF8 detected, skipping response segment: " << line;
            continue;
        }
        // Matched anywhere in the line, as in "mount error(2): No such file or directory". Without
        // a match the method returns normally and the caller picks the exception.
        if (line.find("No such file or directory") != std::string::npos) {
            ZLOG_WARNING << "mount returned error: " << line;
            throw traversable_exception("server share: " + networkLocation + " does not exist!");
        }
    }
}

}  // namespace tov_shared
