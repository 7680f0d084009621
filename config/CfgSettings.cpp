/*
 * Keeps the agent's settings in memory: single-value fields with defaults, the list of accounts,
 * and the blocked paths. Simple fields are read and written through their own get, set and update,
 * while mtx guards the account list and blockMtx the two block lists. Account codes are matched
 * ignoring ASCII case, and the first account stored under a code stays until it is removed. The
 * listing script is stored with a placeholder for its mode, which is filled in when the command is
 * asked for.
 */
#include "config/CfgSettings.h"

#include <algorithm>

#include "common/File.h"
#include "common/FileTools.h"
#include "common/StringTools.h"
#include "common/Utilities.h"
#include "common/ZLog.h"
#include "common/ZavicLibrary.h"
#include "common/AsciiCase.h"
#include "config/IDirectoryServers.h"
#include "shared/lightAPI/DeviceID.h"

namespace tov_shared {

namespace {

const char* const LIST_MODE_MARK = "%LM";
const char* const VIEW_ONLY_CONVERTER = "/doc_convert/pdftron/doconvert";

// Components of a path with "\" and "/" as separators; "." and empty
// components dropped, ".." removing the one before it (never above the root).
// Lower-cased so that comparisons ignore ASCII case.
std::vector<std::string> normalisedComponents(const std::string& path) {
    std::vector<std::string> components;
    std::string current;
    // Ends the current component and applies it to the list. "/Data/./x/../Private" gives {"data",
    // "private"}, and ".." on an empty list does nothing.
    auto flush = [&components, &current]() {
        if (current.empty() || current == ".") {
        } else if (current == "..") {
            if (!components.empty()) components.pop_back();
        } else {
            components.push_back(asciiToLower(current));
        }
        current.clear();
    };
    for (char c : path) {
        if (c == '/' || c == '\\')
            flush();
        else
            current.push_back(c);
    }
    // The last component has no separator after it, so it is added here; after a trailing
    // separator this call finds nothing to add.
    flush();
    return components;
}

}  // namespace

const std::string CfgSettings::DEFAULT_SSL_KEY_PASSWORD = "Tq1nJqV9hCz0MoK0";

CfgSettings::CfgSettings() { setDefaults(); }

// Sets the fields directly, so the script stays empty here, where setScript("") would store the
// placeholder. Takes no lock itself: reset holds mtx around it, and the constructor needs none.
// The view-only location and the block paths are not touched, so they survive a reset.
void CfgSettings::setDefaults() {
    port.set(4008);
    sslPort.set(4009);
    binding.set("LAN");
    sslKeyPassword.set(DEFAULT_SSL_KEY_PASSWORD);
    scheme.set("pc");
    listMode.set("server");
    version.set("1.0.0");
    deviceSerial.set("");
    script.set("");
    resourceScript.set("");
    smbPath.set("/etc/smb.conf");
    redirectServerOverride.set("");
    pkiServerOverride.set("");
    translationServerOverride.set("");
    lookupServerOverride.set("");
    updateServerOverride.set("");
    sslOverride.set("default");
    vproOverride.set("default");
    defaultDomain.set("");
    hostOverride.set("");
    validate.set(60);
    serverCache.set(5);
    fileMax.set(8192);
    allowEdit.set(true);
    multicastDefaultOnly.set(false);
    networkEnabled.set(true);
    thumbnailsActive.set(true);
    thumbnailsPath.set("");
    thumbnailsCacheSize.set(10485760);
    maxThumbSize.set(32768);
    ldapRefresh.set(30);
    ldapPageSize.set(200);
    ldapForceFail.set(0);
    viewOnlyInstances.set(3);
    loggingLevel.set("INFO");
    loggingConsole.set(true);
    loggingFile.set(true);
    authorization.set("");
    authPBK.set("");
    hmac.set("");
    authPBKMS.set("");
    hmacMS.set("");
    antivirusEnabled.set(false);
    antivirusUpload.set(false);
    antivirusDownload.set(false);
    antivirusCommand.set("");
    antivirusName.set("");
    antivirusFilter.set("");
    antivirusMaxSize.set(0);
    antivirusBuiltin.set(false);
    antivirusBuiltinEnabled.set(false);
    antivirusBuiltinCommand.set("");
    antivirusBuiltinFreshHours.set(24);
    antivirusBuiltinFreshCommand.set("");
    antivirusDevice.set(Utilities::getOsName() + "-NQ");
    antivirusQueried.set(false);
    antivirusValidated.set(false);
}

void CfgSettings::reset() {
    std::lock_guard<std::mutex> lock(mtx);
    setDefaults();
    accounts.clear();
}

void CfgSettings::setScheme(const std::string& value) { scheme.set(asciiToLower(value)); }

std::string CfgSettings::getScript() const { return script.get(); }

// Turns a mode written in the script into the placeholder and remembers it as the list mode.
// "/opt/list pc" is stored as "/opt/list %LM" with mode "pc", and getScriptCommand gives
// "/opt/list pc" again. A later change of list mode then changes the command without a new script.
void CfgSettings::setScript(const std::string& value) {
    std::string text = value;
    if (text.find(" pc") != std::string::npos) {
        text = StringTools::replaceAll(text, " pc", std::string(" ") + LIST_MODE_MARK);
        setListMode("pc");
    }
    // Runs after the "pc" step, so a script with both words ends with mode "server".
    if (text.find(" server") != std::string::npos) {
        text = StringTools::replaceAll(text, " server", std::string(" ") + LIST_MODE_MARK);
        setListMode("server");
    }
    // A script naming no mode gets the placeholder at its end and leaves the list mode as it was.
    if (text.find(LIST_MODE_MARK) == std::string::npos) text += std::string(" ") + LIST_MODE_MARK;
    script.set(text);
}

std::string CfgSettings::getScriptCommand() const {
    return StringTools::replaceAll(script.get(), LIST_MODE_MARK, listMode.get());
}

void CfgSettings::setSmbPath(const std::string& path, bool osOverride) {
    if (osOverride) ZLOG_INFO << "Setting SMB config path to OS override: " << path;
    smbPath.set(path);
}

std::vector<std::string> CfgSettings::getSmbPaths() const {
    return StringTools::splitList(smbPath.get());
}

bool CfgSettings::isVproIgnored() const { return asciiEqualsIgnoreCase(vproOverride.get(), "ignore"); }

// Clamped to 10..1000: 5 becomes 10 and 5000 becomes 1000.
void CfgSettings::setLdapPageSize(int32_t v) { ldapPageSize.set(std::min(1000, std::max(10, v))); }

// The stored value counts only in debug mode; otherwise the result is 0 whatever was set.
int32_t CfgSettings::getLdapForceFail() const { return ZavicLibrary::debug ? ldapForceFail.get() : 0; }

std::string CfgSettings::getViewOnlyLocation() {
    // Derived outside the field's lock: the path services take locks of their own.
    const std::string derived = File(FileTools::getAppPath()).getParent() + VIEW_ONLY_CONVERTER;
    // Test and store happen in one update, so a location already set is kept and the derived one
    // is stored only once.
    return viewOnlyLocation.update([&derived](std::string& location) {
        if (location.empty()) location = derived;
        return location;
    });
}

// Asking has a side effect: it records that the state was queried, even when the answer is false.
bool CfgSettings::getAntivirusState() {
    antivirusQueried.set(true);
    return antivirusValidated.get();
}

void CfgSettings::setAntivirusValidated() {
    antivirusQueried.set(true);
    antivirusValidated.set(true);
}

void CfgSettings::clearAntivirusState() {
    antivirusQueried.set(false);
    antivirusValidated.set(false);
}

// The vector is a copy but the accounts are shared: later additions and removals don't show in it,
// while a password change does. An account held by a caller outlives its removal.
std::vector<std::shared_ptr<CfgShare>> CfgSettings::getAccounts() const {
    std::lock_guard<std::mutex> lock(mtx);
    return accounts;
}

std::shared_ptr<CfgShare> CfgSettings::findAccount(const std::string& code) const {
    std::lock_guard<std::mutex> lock(mtx);
    return findAccountLocked(code);
}

// The caller must hold mtx. It is not taken here because a std::mutex can't be locked twice by one
// thread.
std::shared_ptr<CfgShare> CfgSettings::findAccountLocked(const std::string& code) const {
    for (const auto& account : accounts)
        if (asciiEqualsIgnoreCase(account->getCode(), code)) return account;
    return nullptr;
}

// A null account gives an empty string. For a code already present the old account stays and the
// new one is dropped, yet the code is still returned, so the result doesn't tell whether anything
// was added.
std::string CfgSettings::addAccount(std::shared_ptr<CfgShare> account) {
    if (!account) return std::string();
    std::lock_guard<std::mutex> lock(mtx);
    if (!findAccountLocked(account->getCode())) accounts.push_back(account);
    return account->getCode();
}

std::string CfgSettings::addShare(const std::string& code, const std::string& user,
                                  const std::string& userPassword, const std::string& userDomain,
                                  const std::string& password, const std::string& redirectURL,
                                  const std::string& translationURL, const std::string& pkiURL,
                                  int32_t security, const std::string& msp) {
    std::lock_guard<std::mutex> lock(mtx);
    // Search and insertion share one lock, so two threads can't both add the same code. For an
    // existing code the other arguments are ignored.
    if (!findAccountLocked(code)) {
        ZLOG_INFO << "Adding share: " << code;
        accounts.push_back(std::make_shared<CfgShare>(code, user, userPassword, userDomain,
                                                      password, redirectURL, translationURL,
                                                      pkiURL, security, msp));
    }
    return code;
}

bool CfgSettings::setAccountPassword(const std::string& code, const std::string& password) {
    std::lock_guard<std::mutex> lock(mtx);
    std::shared_ptr<CfgShare> account = findAccountLocked(code);
    if (!account) return false;
    account->setPassword(password);
    return true;
}

void CfgSettings::removeCode(const std::string& code) {
    std::lock_guard<std::mutex> lock(mtx);
    ZLOG_INFO << "Removing code: " << code;
    auto it = std::find_if(accounts.begin(), accounts.end(), [&code](const auto& account) {
        return asciiEqualsIgnoreCase(account->getCode(), code);
    });
    if (it == accounts.end()) return;
    // Done before the erase, which would invalidate the iterator, and with the account's own
    // spelling of the code. mtx is held during this call, so the directory must not call back into
    // a method here that locks it.
    if (IDirectoryServers* directory = IDirectoryServers::installed())
        directory->removeServersOfDevice((*it)->getCode());
    accounts.erase(it);
    ZLOG_INFO << "Active codes remaining: " << accounts.size();
}

void CfgSettings::addBlockPath(const std::string& path) {
    if (path.empty()) return;
    std::vector<std::string> components = normalisedComponents(path);
    std::lock_guard<std::mutex> lock(blockMtx);
    // Duplicates are judged by components: "/Data/Private/" and "data\private" are the same entry,
    // and the first spelling is kept.
    if (std::find(blockComponents.begin(), blockComponents.end(), components) !=
        blockComponents.end())
        return;
    // Both lists grow together, so an index means the same path in each: one as entered, one for
    // matching.
    blockPaths.push_back(path);
    blockComponents.push_back(std::move(components));
}

std::vector<std::string> CfgSettings::getBlockPaths() const {
    std::lock_guard<std::mutex> lock(blockMtx);
    return blockPaths;
}

bool CfgSettings::isBlockedPath(const std::string& path) const {
    std::lock_guard<std::mutex> lock(blockMtx);
    if (blockComponents.empty()) return false;
    const std::vector<std::string> components = normalisedComponents(path);
    // A path is blocked when it is a blocked folder or lies below one. Whole components are
    // compared, so blocking "/data/private" covers "\Data\Private\a.txt" but not "/data/private2".
    // A blocked "/" has no components and so matches every path.
    for (const auto& blocked : blockComponents) {
        if (blocked.size() <= components.size() &&
            std::equal(blocked.begin(), blocked.end(), components.begin()))
            return true;
    }
    return false;
}

}  // namespace tov_shared
