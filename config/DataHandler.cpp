/*
 * Loads the agent's INI configuration into one static settings object and writes it back as a
 * whole file. init first migrates a configuration found at the legacy path, then reads the current
 * one; reading goes through ConfigTree, with the value already in settings as the fallback for
 * each plain key. Writing builds the full text from settings in memory and then replaces the file,
 * under mtx and with the process's own identity. A current file that exists but fails to read sets
 * writeRefused, and later writes then throw instead of overwriting it.
 */
#include "config/DataHandler.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "common/Exceptions.h"
#include "common/File.h"
#include "common/FileTools.h"
#include "common/PasswordObfuscation.h"
#include "common/User.h"
#include "common/ZLog.h"
#include "common/local_config.h"
#include "config/ConfigTree.h"
#include "config/IDirectoryServers.h"
#include "crypto/ZCrypto.h"
#include "shared/lightAPI/DeviceID.h"

namespace tov_shared {

CfgSettings DataHandler::settings;
// Held by changeSettings for the whole change and write, and by setBeforeReplaceHook. It is not
// recursive, so a change callback or a hook that calls either of them would deadlock.
std::mutex DataHandler::mtx;
// Set when an existing current file fails to read; writeLocked tests it before it builds any
// content.
std::atomic<bool> DataHandler::writeRefused{false};
std::string DataHandler::unreadableReason;
std::function<void(const std::string&)> DataHandler::beforeReplaceHook;

namespace {

using boost::property_tree::ptree;

const char* const BROKEN_COPY_SUFFIX = ".bad";

// The dot splits section from key, so "proxy.port" becomes the child "port" under "proxy".
ptree::path_type keyPath(const std::string& key) { return ptree::path_type(key, '.'); }

// Fallback, then the legacy key, then the current key; a value that does
// not convert is as good as absent (and named by the tree).
template <typename T>
T readValue(ConfigTree& tree, const std::string& key, const char* legacy, T fallback) {
    // With "port=5000" at the top level and "vessolin.port=6000" the result is 6000: the legacy
    // value first becomes the fallback, then the current key replaces it. If the current key held
    // "abc", the result would stay 5000. Both names count as asked for, so neither is reported as
    // unknown.
    if (legacy != nullptr) {
        if (boost::optional<T> value = tree.get<T>(legacy, fallback)) fallback = *value;
    }
    if (boost::optional<T> value = tree.get<T>(key, fallback)) fallback = *value;
    return fallback;
}

std::string readText(ConfigTree& tree, const std::string& key, const char* legacy,
                     const std::string& fallback) {
    return readValue<std::string>(tree, key, legacy, fallback);
}

// Gives "account1" for "account" and 1; the readers and buildFile share it, so the names they use
// cannot drift apart.
std::string numbered(const char* name, size_t n) { return name + std::to_string(n); }

// Copies the unreadable file byte for byte to "<file>.bad", private from
// the first byte. Failures are logged; the caller refuses writes anyway.
void keepBrokenCopy(const std::string& path) {
    const std::string copyPath = path + BROKEN_COPY_SUFFIX;
    int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        ZLOG_ERROR << "Unable to keep a copy of the configuration file " << path << ": "
                   << std::strerror(errno);
        return;
    }
    // O_TRUNC lets a new copy replace an older one, and O_NOFOLLOW makes the open fail when the
    // copy's name is a symbolic link, so the text is not written through to the link's target.
    int out = ::open(copyPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        ZLOG_ERROR << "Unable to create " << copyPath << ": " << std::strerror(errno);
        ::close(in);
        return;
    }
    // The mode given to open counts only when the file is created. A copy left by an earlier run
    // keeps its old mode, so it is narrowed before any content goes in.
    bool ok = ::fchmod(out, 0600) == 0;
    char buffer[16384];
    while (ok) {
        ssize_t n = ::read(in, buffer, sizeof(buffer));
        if (n == 0) break;
        if (n < 0) {
            // A read interrupted by a signal has delivered nothing and is simply repeated.
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        // write may take less than it was given: of 16384 bytes it may accept 10000, and the next
        // turn then offers the remaining 6384 from that offset.
        for (ssize_t done = 0; ok && done < n;) {
            ssize_t w = ::write(out, buffer + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) ok = false;
            else done += w;
        }
    }
    // Forces the copy to disk before it is reported as kept; a late storage error turns up here
    // rather than after the success message.
    if (ok) ok = ::fsync(out) == 0;
    ::close(in);
    // close can still report a failed write, so its result counts towards success as well.
    if (::close(out) != 0) ok = false;
    if (ok)
        ZLOG_ERROR << "The unreadable configuration file was kept as " << copyPath;
    else
        ZLOG_ERROR << "Unable to copy the configuration file to " << copyPath << ": "
                   << std::strerror(errno);
}

bool fileIsMissing(const std::string& path) {
    struct stat st;
    // ENOTDIR means that a parent in the path is not a directory, so the file cannot exist either.
    // Other errors, such as a denied search permission, count as present; readSettings then
    // refuses writes instead of treating the run as a fresh installation.
    return ::stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

// Readers see the old file or the new one, never a part.
void replaceFile(const std::string& path, const std::string& content,
                 const std::function<void(const std::string&)>& beforeReplace) {
    FileTools::replaceFile(path, content, 0600, beforeReplace);
}

// INI has no way to hold a line break in a value: one would end the line
// and let the rest of the text pose as keys or sections.
std::string singleLine(const std::string& key, const std::string& value) {
    if (value.find_first_of("\r\n") == std::string::npos) return value;
    // Names the key but not the value, which may be a password.
    ZLOG_WARNING << "Line break removed from the configuration value of " << key;
    std::string line = value;
    // Each break character becomes one space, so "a\r\nb" turns into "a", two spaces and "b", and
    // the length stays the same.
    for (char& c : line)
        if (c == '\r' || c == '\n') c = ' ';
    return line;
}

// Collects dotted keys in a tree and prints them as INI text. The format knows sections and keys
// but nothing deeper, so a key may hold one dot at most; write_ini throws on a deeper tree.
class TreeBuilder {
public:
    void text(const std::string& key, const std::string& value) {
        // Flags, numbers and passwords come through here as well, so the line break rule covers
        // every value. put overwrites, so a key given twice keeps the later value.
        tree.put(keyPath(key), singleLine(key, value));
    }
    // Written as words, which the tree's bool conversion reads back.
    void flag(const std::string& key, bool value) { text(key, value ? "true" : "false"); }
    template <typename N>
    void number(const std::string& key, N value) {
        text(key, std::to_string(value));
    }
    void password(const std::string& key, const std::string& plain) {
        text(key, PasswordObfuscation::obfuscate(plain));
    }
    std::string print() const {
        std::ostringstream out;
        out.imbue(std::locale());
        boost::property_tree::write_ini(out, tree);
        return out.str();
    }

private:
    ptree tree;
};

// Takes the process's own file-system identity for one scope and gives the
// thread back what it had, on every way out.
class ProcessIdentityScope {
public:
    explicit ProcessIdentityScope(User* user) : user_(user) {
        // saved_ is a member and so is built before this body runs; it has to exist before either
        // revert changes the identity it is there to restore. A null user skips the first step
        // only.
        if (user_ != nullptr) user_->revertIdentity();
        User::revertThreadIdentity();
    }
    ~ProcessIdentityScope() {
        // This body runs before the members are destroyed, so the user is impersonated again first
        // and saved_ then has the last word on the thread's identity.
        if (user_ != nullptr) user_->impersonate();
    }
    // A copy would run the restoring steps a second time, at the wrong moment.
    ProcessIdentityScope(const ProcessIdentityScope&) = delete;
    ProcessIdentityScope& operator=(const ProcessIdentityScope&) = delete;

private:
    ScopedIdentity saved_;  // restored last: the identity the thread came with
    User* user_;
};

void applyOverride(const std::string& value, std::string& target, const char* message) {
    // Empty means no override: the target keeps what it held and nothing is logged.
    if (value.empty()) return;
    target = value;
    ZLOG_INFO << message << value;
}

// Each setter gets the file's value or, failing that, the value settings already holds. The
// starting content of settings therefore acts as the defaults, which is why readSettings and
// upgradeSettings reset it when a read must not leave traces.
void readPlainKeys(ConfigTree& tree, CfgSettings& s) {
    s.setVersion(readText(tree, "vessolin.version", "version", s.getVersion()));
    s.setPort(readValue<int32_t>(tree, "vessolin.port", "port", s.getPort()));
    s.setSslPort(readValue<int32_t>(tree, "vessolin.ssl-port", "ssl-port", s.getSslPort()));
    s.setBinding(readText(tree, "vessolin.binding", "binding", s.getBinding()));
    s.setSslKeyPassword(PasswordObfuscation::deobfuscate(
        readText(tree, "vessolin.ssl-key-password", nullptr, PasswordObfuscation::obfuscate(s.getSslKeyPassword()))));
    s.setScheme(readText(tree, "vessolin.scheme", "scheme", s.getScheme()));
    s.setFileMax(readValue<int32_t>(tree, "vessolin.file-max", "file-max", s.getFileMax()));
    s.setListMode(readText(tree, "vessolin.listmode", "listmode", s.getListMode()));
    s.setDeviceSerial(readText(tree, "vessolin.device-serial", "device-serial", s.getDeviceSerial()));
    s.setValidate(readValue<int64_t>(tree, "vessolin.validate", "validate", s.getValidate()));
    s.setServerCache(
        readValue<int64_t>(tree, "vessolin.server-cache", "server-cache", s.getServerCache()));
    s.setScript(readText(tree, "vessolin.script", "script", s.getScript()));
    s.setResourceScript(
        readText(tree, "vessolin.resource-script", "resource-script", s.getResourceScript()));
    s.setSmbPath(readText(tree, "vessolin.smb-path", "smb-path", s.getSmbPath()), false);
    s.setAllowEdit(readValue<bool>(tree, "vessolin.allow-edit", "allow-edit", s.getAllowEdit()));
    s.setMulticastDefaultOnly(readValue<bool>(tree, "vessolin.multicast-default-only",
                                              "multicast-default-only", s.getMulticastDefaultOnly()));
    s.setNetworkEnabled(
        readValue<bool>(tree, "vessolin.network-enabled", "network-enabled", s.getNetworkEnabled()));
    s.setAuthorization(readText(tree, "vessolin.authorization", "authorization", s.getAuthorization()));
    s.setAuthPBK(readText(tree, "vessolin.authPBK", "authPBK", s.getAuthPBK()));
    s.setHmac(readText(tree, "vessolin.hmac", "hmac", s.getHmac()));
    s.setAuthPBKMS(readText(tree, "vessolin.authPBKMS", "authPBKMS", s.getAuthPBKMS()));
    s.setHmacMS(readText(tree, "vessolin.hmacMS", "hmacMS", s.getHmacMS()));

    // The older names of this group sit in the vessolin section, not at the top level like those
    // above.
    s.setViewOnlyLocation(readText(tree, "view-only.location", "vessolin.view-only-location",
                                   s.getViewOnlyLocation()));
    s.setViewOnlyDebug(
        readText(tree, "view-only.debug", "vessolin.view-only-debug", s.getViewOnlyDebug()));
    s.setViewOnlyInstances(readValue<int32_t>(tree, "view-only.instances",
                                              "vessolin.view-only-instances",
                                              s.getViewOnlyInstances()));
    s.setViewOnlyIdentifier(readText(tree, "view-only.identifier", "vessolin.view-only-identifier",
                                     s.getViewOnlyIdentifier()));

    // From here on the keys have no older name, so the legacy argument is null and readValue asks
    // for one key only.
    s.setProxyPort(readValue<int32_t>(tree, "proxy.port", nullptr, s.getProxyPort()));
    s.setProxyServer(readText(tree, "proxy.server", nullptr, s.getProxyServer()));
    s.setProxyUser(readText(tree, "proxy.user", nullptr, s.getProxyUser()));
    s.setProxyPassword(PasswordObfuscation::deobfuscate(
        readText(tree, "proxy.password", nullptr, s.getProxyPassword())));
    s.setProxyLocal(readValue<bool>(tree, "proxy.local", nullptr, s.getProxyLocal()));
    s.setProxyDetect(readValue<bool>(tree, "proxy.detect", nullptr, s.getProxyDetect()));
    // The type travels as text in the file; the fallback is turned into text too, so one
    // conversion serves both cases.
    s.setProxyType(ProxySettings::typeFromString(
        readText(tree, "proxy.type", nullptr, ProxySettings::typeToString(s.getProxyType()))));

    // The override is kept in settings as well as applied to the live URL below, because buildFile
    // writes it back from settings.
    s.setTranslationServerOverride(
        readText(tree, "override.tserver", nullptr, s.getTranslationServerOverride()));
    applyOverride(s.getTranslationServerOverride(), local_config::OVERRIDE_TRANSLATE_URL,
                  "Translation server override set: ");
    s.setRedirectServerOverride(
        readText(tree, "override.rserver", nullptr, s.getRedirectServerOverride()));
    applyOverride(s.getRedirectServerOverride(), local_config::OVERRIDE_REDIRECT_URL,
                  "Redirect server override set: ");
    s.setPkiServerOverride(readText(tree, "override.pkiserver", nullptr, s.getPkiServerOverride()));
    applyOverride(s.getPkiServerOverride(), local_config::OVERRIDE_PKI_URL,
                  "PKI server override set: ");
    s.setUpdateServerOverride(
        readText(tree, "override.userver", nullptr, s.getUpdateServerOverride()));
    s.setLookupServerOverride(
        readText(tree, "override.lserver", nullptr, s.getLookupServerOverride()));
    applyOverride(s.getLookupServerOverride(), local_config::OVERRIDE_LOOKUP_URL,
                  "Lookup server override set: ");
    s.setSslOverride(readText(tree, "override.ssl", nullptr, s.getSslOverride()));
    s.setVproOverride(readText(tree, "override.vpro", nullptr, s.getVproOverride()));
    // ZCrypto is told separately, after the override has been stored, since the answer is taken
    // from settings.
    ZCrypto::setIgnoreVPro(s.isVproIgnored());
    s.setDefaultDomain(readText(tree, "override.domain", nullptr, s.getDefaultDomain()));
    s.setHostOverride(readText(tree, "override.host", nullptr, s.getHostOverride()));

    s.setLoggingConsole(readValue<bool>(tree, "logging.console", nullptr, s.getLoggingConsole()));
    s.setLoggingFile(readValue<bool>(tree, "logging.file", nullptr, s.getLoggingFile()));
    s.setLoggingLevel(readText(tree, "logging.level", nullptr, s.getLoggingLevel()));

    // Both servers cannot share one port.
    if (s.getPort() == s.getSslPort()) {
        // Runs after both ports are read, so a clash between a file value and a fallback is caught
        // too. With port and ssl-port both 5000, neither is kept: the pair becomes 4008 and 4009.
        s.setPort(4008);
        s.setSslPort(4009);
    }

    s.setRevisionPath(readText(tree, "revision.path", nullptr, s.getRevisionPath()));
    s.setThumbnailsPath(readText(tree, "thumbnails.path", nullptr, s.getThumbnailsPath()));
    s.setThumbnailsCacheSize(
        readValue<int64_t>(tree, "thumbnails.cache-size", nullptr, s.getThumbnailsCacheSize()));
    s.setThumbnailsActive(readValue<bool>(tree, "thumbnails.active", nullptr, s.getThumbnailsActive()));
    s.setMaxThumbSize(
        readValue<int64_t>(tree, "thumbnails.max-thumb-size", nullptr, s.getMaxThumbSize()));
    s.setLdapRefresh(readValue<uint64_t>(tree, "ldap.refresh", nullptr, s.getLdapRefresh()));
    s.setLdapPageSize(readValue<int32_t>(tree, "ldap.pagesize", nullptr, s.getLdapPageSize()));
    s.setLdapForceFail(readValue<int32_t>(tree, "ldap.forcefail", nullptr, s.getLdapForceFail()));
}

// Reads sections ldap-server1, ldap-server2 and so on, and hands each record to the installed
// directory. With none installed it asks for no key, so reportUnread names the keys of such
// sections as not known.
void readLdapServers(ConfigTree& tree) {
    IDirectoryServers* directory = IDirectoryServers::installed();
    if (!directory) return;
    for (size_t n = 1;; ++n) {
        const std::string section = numbered("ldap-server", n) + ".";
        IDirectoryServers::Record server;
        server.did = readText(tree, section + "did", nullptr, "");
        server.sid = readText(tree, section + "sid", nullptr, "");
        // A section without both identifiers ends the list, so numbering must have no gaps: with
        // ldap-server1 and ldap-server3 present, the search stops at 2 and the third section is
        // not read.
        if (server.did.empty() || server.sid.empty()) break;
        server.host = readText(tree, section + "host", nullptr, "");
        // A missing or unreadable port is passed on as -1.
        server.port = readValue<int32_t>(tree, section + "port", nullptr, -1);
        server.ssl = readValue<bool>(tree, section + "ssl", nullptr, false);
        server.security = readText(tree, section + "security", nullptr, "");
        server.principal = readText(tree, section + "principal", nullptr, "");
        server.password =
            PasswordObfuscation::deobfuscate(readText(tree, section + "password", nullptr, ""));
        directory->addServer(server);
    }
}

// Takes filters.block-path1, block-path2 and onwards until one is absent or empty; paths after a
// gap are not read.
void readBlockPaths(ConfigTree& tree, CfgSettings& s) {
    for (size_t n = 1;; ++n) {
        const std::string path = readText(tree, "filters." + numbered("block-path", n), nullptr, "");
        if (path.empty()) break;
        s.addBlockPath(path);
    }
}

// Reads account1, account2 and onwards; the first section without a code ends the list, even if
// later sections exist.
void readAccounts(ConfigTree& tree, CfgSettings& s) {
    for (size_t n = 1;; ++n) {
        const std::string section = numbered("account", n) + ".";
        const std::string code = readText(tree, section + "code", nullptr, "");
        if (code.empty()) break;
        // Captures section by reference, so it is valid only within this turn of the loop. Absent
        // keys give an empty string.
        auto text = [&](const char* key) { return readText(tree, section + key, nullptr, ""); };
        auto account = std::make_shared<CfgShare>(
            code, text("user"), PasswordObfuscation::deobfuscate(text("user-password")),
            text("user-domain"), PasswordObfuscation::deobfuscate(text("password")),
            text("redirect-URL"), text("translation-URL"), text("pki-URL"),
            readValue<int32_t>(tree, section + "security", nullptr, 0), text("msp"));
        ZLOG_INFO << "Read key " << code;
        s.addAccount(account);
    }
}

// Prints the whole configuration from settings; nothing of the old file is carried over. Comments
// and unknown keys disappear with the next write, and a value read from a legacy key comes out
// under its current name. A key added to the readers has to be added here too, or the first write
// loses it.
std::string buildFile(CfgSettings& s) {
    TreeBuilder t;
    t.text("vessolin.version", s.getVersion());
    t.number("vessolin.port", s.getPort());
    t.number("vessolin.ssl-port", s.getSslPort());
    t.text("vessolin.binding", s.getBinding());
    // Only a changed value is written: files without it stay as they were.
    if (s.getSslKeyPassword() != CfgSettings::DEFAULT_SSL_KEY_PASSWORD)
        t.password("vessolin.ssl-key-password", s.getSslKeyPassword());
    t.text("vessolin.scheme", s.getScheme());
    t.number("vessolin.file-max", s.getFileMax());
    t.text("vessolin.listmode", s.getListMode());
    t.text("vessolin.device-serial", s.getDeviceSerial());
    t.number("vessolin.validate", s.getValidate());
    t.number("vessolin.server-cache", s.getServerCache());
    t.text("vessolin.script", s.getScript());
    t.text("vessolin.resource-script", s.getResourceScript());
    t.text("vessolin.smb-path", s.getSmbPath());
    t.flag("vessolin.allow-edit", s.getAllowEdit());
    t.flag("vessolin.multicast-default-only", s.getMulticastDefaultOnly());
    t.flag("vessolin.network-enabled", s.getNetworkEnabled());
    t.text("vessolin.authorization", s.getAuthorization());
    t.text("vessolin.authPBK", s.getAuthPBK());
    t.text("vessolin.hmac", s.getHmac());
    t.text("vessolin.authPBKMS", s.getAuthPBKMS());
    t.text("vessolin.hmacMS", s.getHmacMS());

    t.text("view-only.location", s.getViewOnlyLocation());
    t.text("view-only.debug", s.getViewOnlyDebug());
    t.number("view-only.instances", s.getViewOnlyInstances());
    t.text("view-only.identifier", s.getViewOnlyIdentifier());

    // Takes the proxy values as one object, where the reader sets them one at a time.
    const ProxySettings proxy = s.getProxySettings();
    t.number("proxy.port", proxy.getPort());
    t.text("proxy.server", proxy.getHost());
    t.text("proxy.user", proxy.getUser());
    t.password("proxy.password", proxy.getPassword());
    t.flag("proxy.local", proxy.isLocal());
    t.flag("proxy.detect", proxy.isDetect());
    t.text("proxy.type", ProxySettings::typeToString(proxy.getType()));

    t.text("revision.path", s.getRevisionPath());

    t.text("override.rserver", s.getRedirectServerOverride());
    t.text("override.tserver", s.getTranslationServerOverride());
    t.text("override.userver", s.getUpdateServerOverride());
    t.text("override.lserver", s.getLookupServerOverride());
    t.text("override.pkiserver", s.getPkiServerOverride());
    t.text("override.ssl", s.getSslOverride());
    t.text("override.vpro", s.getVproOverride());
    t.text("override.domain", s.getDefaultDomain());
    t.text("override.host", s.getHostOverride());

    t.flag("logging.console", s.getLoggingConsole());
    t.flag("logging.file", s.getLoggingFile());
    t.text("logging.level", s.getLoggingLevel());

    t.text("thumbnails.path", s.getThumbnailsPath());
    t.number("thumbnails.cache-size", s.getThumbnailsCacheSize());
    t.flag("thumbnails.active", s.getThumbnailsActive());
    t.number("thumbnails.max-thumb-size", s.getMaxThumbSize());

    t.number("ldap.refresh", s.getLdapRefresh());
    t.number("ldap.pagesize", s.getLdapPageSize());
    // Zero is left out, so the key shows up only in files where it has been set.
    if (s.getLdapForceFail() != 0) t.number("ldap.forcefail", s.getLdapForceFail());

    size_t n = 0;
    IDirectoryServers* directory = IDirectoryServers::installed();
    // The empty vector makes the loop run zero times when no directory is installed.
    for (const auto& server : directory ? directory->getServers() : std::vector<IDirectoryServers::Record>()) {
        // n is raised before use, so numbering starts at 1, where readLdapServers begins to look.
        const std::string section = numbered("ldap-server", ++n) + ".";
        t.text(section + "did", server.did);
        t.text(section + "sid", server.sid);
        t.text(section + "host", server.host);
        t.number(section + "port", server.port);
        t.flag(section + "ssl", server.ssl);
        t.text(section + "principal", server.principal);
        t.password(section + "password", server.password);
        t.text(section + "security", server.security);
    }

    n = 0;
    // Numbers restart at 1 and follow the list without gaps, as readBlockPaths needs.
    for (const std::string& path : s.getBlockPaths())
        t.text("filters." + numbered("block-path", ++n), path);

    n = 0;
    for (const auto& account : s.getAccounts()) {
        // Accounts are renumbered on every write: when the second of three is removed, the third
        // is written as account2. Keeping the old number would leave a gap at which readAccounts
        // stops.
        const std::string section = numbered("account", ++n) + ".";
        t.text(section + "code", account->getCode());
        t.password(section + "password", account->getPassword());
        t.text(section + "user", account->getUser());
        t.password(section + "user-password", account->getUserPassword());
        t.text(section + "user-domain", account->getUserDomain());
        t.text(section + "redirect-URL", account->getRedirectURL());
        t.text(section + "translation-URL", account->getTranslationURL());
        t.text(section + "pki-URL", account->getPkiURL());
        t.number(section + "security", account->getSecurity());
        t.text(section + "msp", account->getMsp());
    }
    return t.print();
}

}  // namespace

// The upgrade has to come first: it may create the very file that is read next. The result tells
// whether the current file was read; an exception from a failed migration write passes through to
// the caller.
bool DataHandler::init() {
    upgradeSettings();
    return readSettings(false);
}

// Reads one file into settings and returns whether that worked. Exceptions from parsing and from
// the setters all end up as a failure text, so the handling after the try block is the same for
// each.
bool DataHandler::readSettings(bool legacy) {
    const std::string path = legacy ? FileTools::getDefaultConfigFile() : FileTools::getConfigFile("");
    ZLOG_INFO << "Reading configuration path: " << path;
    std::string failure;
    try {
        ConfigTree tree(path);
        readPlainKeys(tree, settings);
        readLdapServers(tree);
        readBlockPaths(tree, settings);
        readAccounts(tree, settings);
        // Comes after all the readers, since each key they have not asked for by now is logged as
        // unknown.
        tree.reportUnread();
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown error";
    }
    if (!failure.empty()) {
        // A legacy file that cannot be read is passed over quietly, as having none is the normal
        // case, and it does not block writes.
        if (!legacy) {
            ZLOG_ERROR << "Error reading user configuration file: " << failure;
            // A missing file is a fresh installation; anything else may hold
            // pairings that a write of the defaults would destroy.
            if (!fileIsMissing(path)) {
                // The copy is made before writes are refused, while the original still has the
                // content that failed to parse.
                keepBrokenCopy(path);
                unreadableReason = failure;
                writeRefused = true;
                ZLOG_ERROR << "The configuration file will not be written during this run";
            }
        }
        // The failure may have come halfway through, with some keys already stored; the reset
        // drops that mixture.
        settings.reset();
        return false;
    }

    const int64_t fileMax = settings.getFileMax();
    struct rlimit limit;
    // Soft and hard limit get the same value. Without privileges a process cannot raise its hard
    // limit again, so a low file-max stays in force for the whole run.
    limit.rlim_cur = static_cast<rlim_t>(fileMax);
    limit.rlim_max = static_cast<rlim_t>(fileMax);
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ZLOG_INFO << "Setting max file descriptors to: " << settings.getFileMax();
    return true;
}

// A null change means there is nothing to edit, only the current settings to write.
void DataHandler::writeSettings(User* user) { changeSettings(nullptr, user); }

// Applies a change to settings and writes the file as one step: if the callback or the write
// throws, the change is undone and the exception goes on to the caller.
void DataHandler::changeSettings(const std::function<void(SettingsChange&)>& change, User* user) {
    // Taken before steps is created and released last, so undo also runs under the lock and no
    // other changeSettings call sees the half-made change.
    std::lock_guard<std::mutex> lock(mtx);
    SettingsChange steps(settings);
    try {
        if (change) change(steps);
        // A callback that cancels gets a normal return and no write.
        if (!steps.isCancelled()) writeLocked(user);
    } catch (...) {
        // What runs stays what the file holds.
        steps.undo();
        throw;
    }
}

// Expects the caller to hold mtx, as it reads settings and beforeReplaceHook. Every failure leaves
// as settings_write_exception, whatever was thrown inside.
void DataHandler::writeLocked(User* user) {
    // Declared outside the block below so that the failure outlives the identity scope.
    std::string failure, cause;
    {
        // The file belongs to the process, not to the user being served, so path lookup and
        // writing happen under the process's identity.
        ProcessIdentityScope identity(user);
        try {
            // Thrown inside the try so that a refusal takes the same route as a failed write: it
            // is logged and reaches the caller as the same exception type.
            if (writeRefused) {
                throw std::runtime_error(
                    "the configuration file could not be read at start-up; it is kept unchanged "
                    "(copy: " + FileTools::getConfigFile("") + BROKEN_COPY_SUFFIX + ")");
            }
            // The text is complete before the file is touched; an exception while building it
            // leaves the old file as it was.
            const std::string content = buildFile(settings);
            const std::string path = FileTools::getConfigFile("");
            ZLOG_INFO << "Writing configuration path: " << path;
            replaceFile(path, content, beforeReplaceHook);
        } catch (const std::system_error& e) {
            // system_error derives from std::exception and must be caught first, or its code would
            // be lost. The log gets the full text, while the caller gets the bare reason, such as
            // "No space left on device".
            failure = e.what();
            cause = e.code().message();
        } catch (const std::exception& e) {
            failure = e.what();
        } catch (...) {
            failure = "unknown error";
        }
    }
    // Logging and throwing wait until the block has ended, when the thread has its former identity
    // back.
    if (!failure.empty()) {
        ZLOG_WARNING << "Error writing configuration: " << failure;
        throw settings_write_exception(cause.empty() ? failure : cause);
    }
}

// The hook is called during a write, with mtx held. Taking the lock here keeps it from being
// swapped in the middle of one.
void DataHandler::setBeforeReplaceHook(std::function<void(const std::string&)> hook) {
    std::lock_guard<std::mutex> lock(mtx);
    beforeReplaceHook = std::move(hook);
}

// Moves a configuration from the legacy path to the current one by reading it, writing it and
// deleting the original. Must not be called with mtx held, since writeSettings takes it.
void DataHandler::upgradeSettings() {
    const std::string legacyPath = FileTools::getDefaultConfigFile();
    const std::string currentPath = FileTools::getConfigFile("");
    ZLOG_INFO << "Testing if configuration upgrade is required...";
    // Equal paths end the test before any read. This matters because the steps below would
    // otherwise delete the file they had just written.
    if (legacyPath == currentPath || !readSettings(true)) {
        ZLOG_INFO << "No configuration upgrade required";
        return;
    }
    ZLOG_INFO << "Previous configuration found. Migrating settings.";
    // Throws on failure, so the removal below is reached only once the new file has been written.
    writeSettings();
    ZLOG_INFO << "Removing old configuration";
    File(legacyPath).remove(true);
    ZLOG_INFO << "Resetting configuration";
    // The read that follows in init should start from reset settings, not use the migrated values
    // as its fallbacks.
    settings.reset();
}

// Picks out just the three logging keys ahead of the full read, so that the logger can be set up
// from them.
void DataHandler::readLoggingSettings() {
    try {
        // No logger yet: the full read names what is dropped.
        ptree tree;
        // Uses a plain ptree because ConfigTree would log each value that does not convert. A
        // missing or malformed file throws here, before any setting has been touched.
        boost::property_tree::read_ini(FileTools::getConfigFile(""), tree, std::locale());
        // An absent key and one that does not convert both give no value, so the current setting
        // stays.
        settings.setLoggingConsole(
            tree.get_optional<bool>(keyPath("logging.console")).value_or(settings.getLoggingConsole()));
        settings.setLoggingFile(
            tree.get_optional<bool>(keyPath("logging.file")).value_or(settings.getLoggingFile()));
        settings.setLoggingLevel(
            tree.get_optional<std::string>(keyPath("logging.level")).value_or(settings.getLoggingLevel()));
    } catch (...) {
        // No logger yet; the defaults stand.
    }
}

}  // namespace tov_shared
