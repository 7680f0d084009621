/*
 * Reaches SMB servers by running smbclient and nmblookup and reading what they print. A share
 * list, listing or download checks its names, creates a credential file, runs smbclient, removes
 * the file and lets findStatus turn a printed NT_STATUS_ word into an exception before the result
 * is used. The server search takes its addresses from ARPCache, posts one name query for each to
 * the pool and waits for the pool to finish. Those queries hold plain pointers to the account, the
 * server list and the stop flag, which must therefore live until findServers returns.
 */
#include "network/LinuxNetwork.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/asio/post.hpp>
#include <cctype>

#include "common/Exceptions.h"
#include "common/File.h"
#include "common/FileTools.h"
#include "common/MimeTypeMap.h"
#include "common/StagedFile.h"
#include "common/StoppableCommand.h"
#include "common/StringTools.h"
#include "common/TimeTools.h"
#include "common/ZLog.h"
#include "network/ARPCache.h"
#include "network/NetworkTools.h"
#include "network/SMBServerList.h"

namespace tov_shared {

// A user name with a special meaning: createCredentialFile answers it with an empty path, and
// smbclient then runs without a login.
const char* const LinuxNetwork::ANON_USER = "__ANON_USER_CRED__";
// The probe's remembered result, shared by all objects: 0 not yet probed, 1 available, 2 not
// available.
std::atomic<int32_t> LinuxNetwork::netAvail{0};

namespace {

const char* const kInvalidUtf8 = "Invalid UTF8 detected, skipping response segment: ";
const char* const kStatusPrefix = "NT_STATUS_";
constexpr int kSmallBuffer = 4096;
constexpr int kLargeBuffer = 32768;
constexpr int kPoolThreads = 4;

std::string trimmed(const std::string& text) { return boost::algorithm::trim_copy(text); }

// Takes an unsigned char so that the bytes of UTF-8 letters, 0x80 and above, do not turn negative
// and count as control characters.
bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Runs a tool and collects its output lines (error output included).
// With stop, the run ends as soon as stop is set.
int runTool(const CommandLine& command, int bufferSize, std::vector<std::string>& lines,
            const std::string& mask, int64_t timeoutMillis, const std::atomic<bool>* stop = nullptr) {
    std::vector<char> buffer(static_cast<size_t>(bufferSize));
    // The name queries of the server search pass a stop flag; share lists, listings and downloads
    // do not and run until the tool ends or its time is up.
    if (stop) return runStoppableCommand(command, buffer.data(), bufferSize, &lines, mask, timeoutMillis, *stop);
    return FileTools::runCommand(command, buffer.data(), bufferSize, &lines, mask, true, nullptr,
                                 timeoutMillis);
}

// A credential file that is removed on every way out; remove() reports a
// failure, the destructor only logs it.
class CredentialFile {
public:
    explicit CredentialFile(std::string path) : path_(std::move(path)) {}
    ~CredentialFile() {
        // Copied first because remove() empties path_ before it can throw, and the warning still
        // needs the name. The exception is caught here, as one leaving a destructor would end the
        // process.
        const std::string path = path_;
        try {
            remove();
        } catch (const std::exception& e) {
            ZLOG_WARNING << "Temporary credential file not removed: " << path << ": " << e.what();
        }
    }
    CredentialFile(const CredentialFile&) = delete;
    CredentialFile& operator=(const CredentialFile&) = delete;

    // Empty once remove() has run, so callers take the path for the command line and the run
    // before that.
    const std::string& path() const { return path_; }
    void remove() {
        std::string path;
        // Emptying path_ first means that the destructor does not try the same file again after an
        // explicit remove(), even one that threw.
        path.swap(path_);
        NetworkTools::removeCredentialFile(path);
    }

private:
    std::string path_;
};

// Lines smbclient -g prints for one listed item: "<kind>|<name>|<comment>".
bool isShareListData(const std::string& rawLine) {
    // "Disk|docs|Team files" counts as data: the bar is at 4 and only letters stand before it. An
    // error line without a bar, or with a blank or colon before it, does not, so findStatus still
    // searches it.
    const std::string line = trimmed(rawLine);
    const size_t bar = line.find('|');
    if (bar == std::string::npos || bar == 0) return false;
    for (size_t i = 0; i < bar; ++i)
        if (!std::isalpha(static_cast<unsigned char>(line[i]))) return false;
    return true;
}

// Lines smbclient's "ls" prints for one entry begin with two blanks.
bool isListingData(const std::string& rawLine) { return boost::algorithm::starts_with(rawLine, "  "); }

// The line smbclient's "get" prints for the file it fetches.
bool isDownloadData(const std::string& rawLine) {
    return boost::algorithm::starts_with(trimmed(rawLine), "getting file ");
}

// smbclient for the target (a service or "-L" and a server) with the
// credential file, or none for anonymous access.
CommandLine smbclient(std::initializer_list<std::string> target, const std::string& credentialPath) {
    // Checked for each command, since isNetworkAvailable remembers its first answer and would not
    // notice a later change to the file.
    if (!LinuxNetwork::isTrustedTool(LinuxNetwork::smbclientPath()))
        throw traversable_exception("Network tool not available: " + LinuxNetwork::smbclientPath());
    CommandLine command(LinuxNetwork::smbclientPath());
    command.args(target);
    // -N keeps smbclient from asking for a password, which nobody could type here; -A names the
    // file with the login, so the password does not show on the command line.
    if (credentialPath.empty()) {
        command.arg("-N");
    } else {
        command.arg("-A" + credentialPath);
    }
    // -g brings the bar-separated lines that isShareListData and parseShareList expect, and -E
    // sends smbclient's messages to the error output, which runTool collects as well.
    command.args({"-E", "-g"});
    return command;
}

}  // namespace

LinuxNetwork::LinuxNetwork() : pool(new ThreadPool(kPoolThreads)) {}

// The pool goes first, while the other members still exist, because its tasks hold this and use
// stop, mtx and active.
LinuxNetwork::~LinuxNetwork() { pool.reset(); }

// ---- tool locations ---------------------------------------------------------

std::string LinuxNetwork::smbclientPath() { return "/usr/bin/smbclient"; }
std::string LinuxNetwork::nmblookupPath() { return "/usr/bin/nmblookup"; }
std::string LinuxNetwork::arpScanPath() { return FileTools::getDataDir() + "/arp-scan"; }
std::string LinuxNetwork::mountCifsPath() { return FileTools::getDataDir() + "/mount.cifs"; }

// An empty refusal text means that the file is accepted; otherwise the reason is logged and the
// caller must not run the tool.
bool LinuxNetwork::isTrustedTool(const std::string& path) {
    const std::string refusal = StagedFile(path).refusal();
    if (refusal.empty()) return true;
    ZLOG_WARNING << "Network tool refused: " << path << ": " << refusal;
    return false;
}

bool LinuxNetwork::isExactIPv4(const std::string& text) {
    int parts = 0;
    size_t i = 0;
    while (parts < 4) {
        size_t digits = 0;
        int value = 0;
        // Reads at most four digits, one more than allowed: "1234" is then refused for its length,
        // and value cannot pass 9999, so it does not overflow.
        while (i < text.size() && digits < 4 && text[i] >= '0' && text[i] <= '9') {
            value = value * 10 + (text[i] - '0');
            ++i;
            ++digits;
        }
        if (digits == 0 || digits > 3 || value > 255) return false;
        ++parts;
        // A dot must follow each of the first three parts but not the fourth.
        if (parts < 4) {
            if (i >= text.size() || text[i] != '.') return false;
            ++i;
        }
    }
    return i == text.size();
}

// ---- names --------------------------------------------------------------------

void LinuxNetwork::checkCommandText(const std::string& text, const char* what) {
    // These texts end up inside an smbclient -c command, where a quote would end the quoting of
    // smbQuote and a semicolon would begin another command. The exception names the kind of text,
    // not the text itself. Empty text passes, which listDirectory needs for the root of a share.
    for (unsigned char c : text) {
        if (isControl(c) || c == '"' || c == ';')
            throw invalid_argument_exception(std::string("Network name not allowed: ") + what);
    }
}

void LinuxNetwork::checkServerName(const std::string& name) {
    checkCommandText(name, "server");
    // A leading dash would be read as an option, and a slash or backslash would shift the parts of
    // "\\server\share". The test for empty comes first because name[0] is looked at next.
    if (name.empty() || name[0] == '-' || name.find_first_of("/\\") != std::string::npos)
        throw invalid_argument_exception("Network name not allowed: server");
}

void LinuxNetwork::checkShareName(const std::string& name) {
    checkCommandText(name, "share");
    // The same limits hold here: a share "docs\old" would otherwise reach into a folder that the
    // caller did not name as a location.
    if (name.empty() || name[0] == '-' || name.find_first_of("/\\") != std::string::npos)
        throw invalid_argument_exception("Network name not allowed: share");
}

// Keeps names with blanks in one piece. It escapes nothing, so text must have passed
// checkCommandText, which refuses quotes.
std::string LinuxNetwork::smbQuote(const std::string& text) { return "\"" + text + "\""; }

// ---- probe ----------------------------------------------------------------------

bool LinuxNetwork::isNetworkAvailable() {
    // The probe runs on the first call, and nothing here sets the value back to 0, so a tool
    // installed later is not noticed. Two first callers may both probe; the later store stands.
    const int32_t known = netAvail.load();
    if (known == 1) return true;
    if (known == 2) return false;
    const bool available = probeTools();
    netAvail.store(available ? 1 : 2);
    ZLOG_INFO << "Network browsing tools " << (available ? "available" : "not available");
    return available;
}

bool LinuxNetwork::probeTools() {
    // mount.cifs is not asked for, so browsing can count as available without it.
    return isTrustedTool(smbclientPath()) && isTrustedTool(nmblookupPath()) &&
           isTrustedTool(arpScanPath());
}

// ---- credentials ------------------------------------------------------------------

std::string LinuxNetwork::createCredentialFile(const CfgShare* account, const CfgMount* mount) {
    // The account must have a user even when a mount brings its own login; anonymous access has to
    // be asked for with ANON_USER.
    if (account == nullptr || account->getUser().empty())
        throw network_inaccessible("Network credentials required for network access");
    std::string user, password, domain;
    bool anonymous;
    // The mount's login replaces the account's as a whole. A mount with an empty user leads to
    // anonymous access, not back to the account.
    if (mount != nullptr) {
        anonymous = mount->getUser() == ANON_USER;
        user = mount->getUser();
        password = mount->getPassword();
        domain = mount->getDomain();
    } else {
        anonymous = account->getUser() == ANON_USER;
        user = account->getUser();
        password = account->getUserPassword();
        domain = account->getUserDomain();
    }
    // The empty path is the sign for anonymous access that smbclient() turns into -N.
    if (anonymous || user.empty()) return std::string();
    ZLOG_INFO << "Creating credential file for user=" << user << ", domain=" << domain;
    return NetworkTools::createCredentialFile(user, password, domain);
}

// ---- status scan --------------------------------------------------------------------

std::string LinuxNetwork::findStatus(const std::vector<std::string>& lines,
                                     const std::string& serverName,
                                     bool (*isData)(const std::string& rawLine)) {
    for (const std::string& raw : lines) {
        // Names chosen by users appear in data lines, so a file called "NT_STATUS_notes" would
        // otherwise be taken for an error.
        if (isData != nullptr && isData(raw)) continue;
        const std::string line = trimmed(raw);
        if (!StringTools::isValidUtf8(line)) continue;
        const size_t at = line.find(kStatusPrefix);
        if (at == std::string::npos) continue;
        // The status runs up to the next blank, or to the end of the line: "NT_STATUS_IO_TIMEOUT
        // listing" gives "NT_STATUS_IO_TIMEOUT".
        const size_t end = line.find(' ', at);
        const std::string status = line.substr(at, end == std::string::npos ? std::string::npos : end - at);
        ZLOG_INFO << "Network query returned status code: " << status;
        // A status found here holds at least the prefix and so is not empty, and the handler below
        // throws for it. Callers that get past findStatus therefore know that no status was
        // printed.
        handleGenericFailures(lines, status, serverName);
        return status;
    }
    return std::string();
}

void LinuxNetwork::handleGenericFailures(const std::vector<std::string>&, const std::string& status,
                                         const std::string& serverName) {
    // A refused login gets its own exception type, so that callers can tell it from a server that
    // cannot be reached; other statuses become a traversable_exception.
    if (boost::algorithm::iequals(status, "NT_STATUS_LOGON_FAILURE") ||
        boost::algorithm::iequals(status, "NT_STATUS_ACCESS_DENIED"))
        throw network_authentication_exception("Login failure for server: " + serverName);
    if (status.empty()) return;
    ZLOG_INFO << "LinuxNetwork::handleGenericFailures():throwing traversable_exception exception, errstr = "
              << status;
    throw traversable_exception("Unable to access server: " + serverName + ", " + status);
}

namespace {

// A run that failed and printed no status is an error too, never an empty
// result.
void requireSuccess(int status, const std::string& serverName) {
    // Called after findStatus, whose exception says more. This catches runs that failed without a
    // status, such as a nonzero exit with no output.
    if (status != 0)
        throw traversable_exception("Unable to access server: " + serverName + ", exit status " +
                                    std::to_string(status));
}

}  // namespace

// ---- share list -----------------------------------------------------------------------

std::vector<std::string> LinuxNetwork::getAvailableShares(const std::string& serverName,
                                                          const CfgShare* account,
                                                          const CfgMount* mount, int32_t) {
    // The name is checked before anything is written, so a refused one leaves no credential file
    // behind.
    checkServerName(serverName);
    CredentialFile credentials(createCredentialFile(account, mount));
    const CommandLine command = smbclient({"-L", "\\" + serverName}, credentials.path());
    std::vector<std::string> lines;
    const int status = runTool(command, kSmallBuffer, lines, std::string(), SHARE_LIST_TIMEOUT);
    // Removed as soon as the tool has ended and before its output is judged, so a failed removal
    // is reported as an exception and not just logged by the destructor.
    credentials.remove();
    findStatus(lines, serverName, isShareListData);
    requireSuccess(status, serverName);
    return parseShareList(lines);
}

std::vector<std::string> LinuxNetwork::parseShareList(const std::vector<std::string>& lines) {
    static const std::string kDisk = "Disk|";
    std::vector<std::string> names;
    for (const std::string& raw : lines) {
        const std::string line = trimmed(raw);
        if (!StringTools::isValidUtf8(line)) {
            ZLOG_WARNING << kInvalidUtf8 << line;
            continue;
        }
        // Printers and IPC entries have another kind before the bar and are left out.
        if (!boost::algorithm::starts_with(line, kDisk)) continue;
        const std::string rest = line.substr(kDisk.size());
        // From "Disk|docs|Team files" the rest is "docs|Team files"; the bar at 4 ends the name
        // "docs". A line without this second bar is incomplete and skipped.
        const size_t bar = rest.find('|');
        if (bar == std::string::npos) continue;
        const std::string name = rest.substr(0, bar);
        // Shares whose names end in "$", such as "C$", are hidden by convention and not offered.
        if (name.empty() || name.back() == '$') continue;
        names.push_back(name);
    }
    return names;
}

// ---- listing ----------------------------------------------------------------------------

void LinuxNetwork::listDirectory(const std::string& serverName, const CfgShare* account,
                                 const CfgMount* mount, const std::string& shareName,
                                 const std::string& location, std::vector<LightResourceInfo>& infos,
                                 bool describeItself, int32_t) {
    checkServerName(serverName);
    checkShareName(shareName);
    checkCommandText(location, "location");
    CredentialFile credentials(createCredentialFile(account, mount));
    const std::string toolCommand =
        location.empty() ? std::string("ls")
                         : "ls " + smbQuote(describeItself ? location : location + "/*");
    CommandLine command = smbclient({"\\\\" + serverName + "\\" + shareName}, credentials.path());
    command.args({"-c", toolCommand});
    std::vector<std::string> lines;
    const int status = runTool(command, kLargeBuffer, lines, credentials.path(), LISTING_TIMEOUT);
    credentials.remove();
    // The entry lines start with two blanks and are skipped in the search for a status, so file
    // names cannot raise an error.
    findStatus(lines, serverName, isListingData);
    requireSuccess(status, serverName);
    parseListing(lines, infos);
}

void LinuxNetwork::parseListing(const std::vector<std::string>& lines,
                                std::vector<LightResourceInfo>& infos) {
    for (const std::string& raw : lines) {
        // Other lines, such as the summary of free blocks when it has no such indent, are not
        // entries. A line that fails to parse is logged and skipped, so one odd name does not lose
        // the rest of the listing.
        if (raw.empty() || !isListingData(raw)) continue;
        try {
            std::string line = trimmed(raw);
            if (!StringTools::isValidUtf8(line)) {
                ZLOG_WARNING << kInvalidUtf8 << line;
                continue;
            }
            // Taken from the right, because the name comes first and may hold blanks. "My
            // notes.txt A 1204" followed by weekday, month, day, time and year gives up the year
            // first, later the size 1204 and the attribute A, and "My notes.txt" remains. The
            // order of these calls must match the columns.
            const std::string year = popLastField(line);
            const std::string time = popLastField(line);
            const std::string day = popLastField(line);
            const std::string month = popLastField(line);
            popLastField(line);  // weekday
            const std::string size = popLastField(line);
            const std::string attributes = popLastField(line);
            const std::string name = trimmed(line);
            LightResourceInfo info;
            if (parseListingEntry(name, size, attributes, day, month, year, time, info))
                infos.push_back(info);
        } catch (const std::exception&) {
            ZLOG_WARNING << "Could not process network file: " << raw;
        }
    }
}

bool LinuxNetwork::parseListingEntry(const std::string& name, const std::string& size,
                                     const std::string& attributes, const std::string& day,
                                     const std::string& month, const std::string& year,
                                     const std::string& time, LightResourceInfo& info) {
    // Hidden and system entries are left out, as are names with a leading dot, which covers "."
    // and "..". False means skipped, not failed.
    if (attributes.find_first_of("HS") != std::string::npos) return false;
    if (!name.empty() && name[0] == '.') return false;
    const bool directory = attributes.find('D') != std::string::npos;
    // A directory keeps -1, while a file whose size cannot be read gets 0, so the two stay apart.
    int64_t bytes = -1;
    if (!directory) {
        try {
            size_t used = 0;
            bytes = std::stoll(size, &used, 10);
            // stoll stops at the first character that is no digit: "12x" gives used = 2 against a
            // size of 3 and counts as 0. Negative numbers become 0 too, and a number too large
            // throws and ends the same way below.
            if (used != size.size() || size.find_first_of(" \t") != std::string::npos || bytes < 0) bytes = 0;
        } catch (const std::exception&) {
            bytes = 0;
        }
    }
    // Joins the columns into year-month-day and time for the parser and multiplies the result by
    // 1000, turning seconds into milliseconds.
    const int64_t modified = TimeTools::parseDateTime(year + "-" + month + "-" + day + " " + time) * 1000;
    info = LightResourceInfo(name, name, directory, bytes, modified, MimeTypeMap::lookup(name),
                             LightResourceInfo::Properties(), false, 0, false);
    return true;
}

std::string LinuxNetwork::popLastField(std::string& line) {
    const size_t blank = line.rfind(' ');
    // Without a blank the word is returned and line stays as it is, so on a line that is too short
    // further calls yield the same word again.
    if (blank == std::string::npos) return line;
    const std::string field = line.substr(blank + 1);
    // Trimming removes the padding between columns, so the next call finds a field and not an
    // empty text: "a b   5" returns "5" and leaves "a b".
    line = trimmed(line.substr(0, blank));
    return field;
}

// ---- download -----------------------------------------------------------------------------

void LinuxNetwork::getFile(const std::string& serverName, const CfgShare* account,
                           const CfgMount* mount, const std::string& shareName,
                           const std::string& remotePath, const std::string& localPath, int32_t) {
    if (remotePath.empty())
        throw invalid_argument_exception("Attempt to download non-specific network resource");
    checkServerName(serverName);
    checkShareName(shareName);
    checkCommandText(remotePath, "path");
    // The local path is checked as well, because it stands in the same -c command as the remote
    // one.
    checkCommandText(localPath, "local path");
    CredentialFile credentials(createCredentialFile(account, mount));
    // Clears the target before the run, so that a file from an earlier download is not mistaken
    // for the new one.
    File(localPath).remove(true);
    CommandLine command = smbclient({"\\\\" + serverName + "\\" + shareName}, credentials.path());
    command.args({"-c", "get " + smbQuote(remotePath) + " " + smbQuote(localPath)});
    std::vector<std::string> lines;
    const int status = runTool(command, kLargeBuffer, lines, credentials.path(), DOWNLOAD_TIMEOUT);
    credentials.remove();
    findStatus(lines, serverName, isDownloadData);
    // A login failure or another printed status has already been thrown by findStatus; a nonzero
    // exit without one is reported as a missing file.
    if (status != 0) throw file_not_found_exception("File not available: " + remotePath);
}

// ---- server search --------------------------------------------------------------------------

void LinuxNetwork::findServers(const CfgShare* account, SMBServerList* servers,
                               const std::atomic<bool>* stopFlag) {
    // Set before the first query is posted, because the tasks read it from pool threads. A null
    // pointer means that the search cannot be stopped.
    stop = stopFlag;
    // Does not wait for a scan: before the first one has ended the list is empty, and the search
    // completes without finding a server.
    const std::vector<std::string> addresses = ARPCache::getInstance()->getAddresses();
    for (const std::string& address : addresses) {
        // Ends the queueing only; tasks already posted still run, but skip their query when they
        // see the flag.
        if (isStopped()) break;
        if (!StringTools::isValidUtf8(address)) {
            ZLOG_WARNING << kInvalidUtf8 << address;
            continue;
        }
        queueQuery(account, std::string(), address, servers, false);
    }
    // Needed after a stop as well, since running tasks still use servers and account. No
    // credential file belongs to this search, so the path is empty.
    waitForQueries(std::string());
    if (isStopped()) {
        ZLOG_INFO << "Server search stopped";
    } else {
        ZLOG_INFO << "Server search complete";
    }
}

void LinuxNetwork::queueQuery(const CfgShare* account, const std::string& workgroup,
                              const std::string& address, SMBServerList* servers, bool flag) {
    ZLOG_INFO << "Query task created for workgroup=" << workgroup << ", server=" << address;
    // Counted before the task is posted, or a fast task could take the count below zero.
    adjustActiveQueries(1);
    // The texts are copied into the task, but this, account and servers are plain pointers and
    // must stay valid until waitForQueries returns.
    boost::asio::post(pool->getIOService(), [this, account, workgroup, address, servers, flag] {
        performQueryServer(account, workgroup, address, servers, std::string(), flag);
    });
}

void LinuxNetwork::performQueryServer(const CfgShare*, const std::string& workgroup,
                                      const std::string& address, SMBServerList* servers,
                                      std::string text, bool) {
    text.clear();
    try {
        ZLOG_INFO << "Query task started server ip=" << address;
        // Only an exact address reaches the tool; a stopped search skips
        // what is still queued.
        if (!isStopped() && isExactIPv4(address) && isTrustedTool(nmblookupPath())) {
            std::vector<std::string> lines;
            CommandLine command(nmblookupPath());
            command.args({"-A", address});
            // nmblookup -A asks the host at this address for its table of NetBIOS names. A nonzero
            // exit, for example from a host that does not answer, adds nothing.
            if (runTool(command, kSmallBuffer, lines, std::string(), NAME_QUERY_TIMEOUT, stop) == 0) {
                std::string serverName, foundGroup;
                parseNameStatus(lines, serverName, foundGroup);
                // A server is listed only with both its own name and its group. add is called from
                // several pool threads, so the list has to cope with calls at the same time.
                if (!serverName.empty() && !foundGroup.empty() &&
                    servers->add(SMBServer(foundGroup, serverName, std::string(), std::string())))
                    ZLOG_INFO << "Added SMB server: workgroup=" << foundGroup << ", server=" << serverName;
            }
        }
    } catch (...) {
        // A failed query adds nothing; the search goes on.
    }
    ZLOG_INFO << "Query task ended workgroup=" << workgroup << ", server=" << address;
    // Reached after failures too, because the catch above lets nothing through, so each increase
    // in queueQuery is matched.
    adjustActiveQueries(-1);
}

void LinuxNetwork::parseNameStatus(const std::vector<std::string>& lines, std::string& serverName,
                                   std::string& workgroup) {
    for (const std::string& raw : lines) {
        try {
            const std::string line = trimmed(raw);
            if (!StringTools::isValidUtf8(line)) {
                ZLOG_WARNING << kInvalidUtf8 << line;
                continue;
            }
            ZLOG_DEBUG1 << "Parsing: " << line;
            // "FILES <00> - B <ACTIVE>" splits into FILES, 00, -, B, ACTIVE, and "OFFICE <00> -
            // <GROUP> B <ACTIVE>" has GROUP as its fourth token. The first gives the server name,
            // the second the workgroup.
            const std::vector<std::string> tokens = StringTools::split(line, " \t<>$#");
            // Entries with other suffixes, such as <20> or <1c>, are skipped. If several <00>
            // lines of one kind appear, the last one counts.
            if (tokens.size() < 4 || tokens[1] != "00") continue;
            if (boost::algorithm::iequals(tokens[3], "GROUP")) {
                workgroup = tokens[0];
            } else {
                serverName = tokens[0];
            }
        } catch (const std::exception&) {
        }
    }
}

void LinuxNetwork::waitForQueries(const std::string& credentialPath) {
    NetworkTools::removeCredentialFile(credentialPath);
    // Blocks until the posted queries have finished, so the caller may then read the server list
    // and let go of what the tasks pointed to.
    pool->joinAll();
}

void LinuxNetwork::adjustActiveQueries(int32_t delta) {
    // Both the searching thread and the pool threads change the count. It feeds the log line;
    // waitForQueries relies on the pool and not on this number.
    std::lock_guard<std::mutex> lock(mtx);
    active += delta;
    ZLOG_DEBUG1 << "Query tasks currently active: " << active;
}

}  // namespace tov_shared
