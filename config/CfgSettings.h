// Every setting of the agent in memory, with its default and its setter
// rule, the registered accounts and the blocked paths. There is one object,
// DataHandler::settings; the configuration file (DataHandler) fills it at
// start-up and stores it after every change.
//
// Single-field accessors are atomic per field and take no other lock. The
// settings lock guards the account list only. Lock order: DataHandler::mtx,
// the settings lock, then the LDAP manager's (removeCode); an account's lock
// and the blocked-path lock are leaves.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/ProxySettings.h"
#include "config/CfgShare.h"
#include "common/Synchronized.h"

namespace tov_shared {

class CfgSettings {
public:
    CfgSettings();
    CfgSettings(const CfgSettings&) = delete;
    CfgSettings& operator=(const CfgSettings&) = delete;

    // Defaults for every field except the revision path, the view-only
    // location, debug and identifier texts, the proxy, accounts and blocked
    // paths.
    void setDefaults();
    // setDefaults, then drops every account.
    void reset();

    // Administration servers and scheme.
    int32_t getPort() const { return port.get(); }
    void setPort(int32_t value) { port.set(value); }
    int32_t getSslPort() const { return sslPort.get(); }
    void setSslPort(int32_t value) { sslPort.set(value); }
    std::string getBinding() const { return binding.get(); }
    void setBinding(const std::string& value) { binding.set(value); }
    // Password of an administrator-installed private key of the HTTPS
    // listener ("vessolin.ssl-key-password", stored obfuscated).
    static const std::string DEFAULT_SSL_KEY_PASSWORD;
    std::string getSslKeyPassword() const { return sslKeyPassword.get(); }
    void setSslKeyPassword(const std::string& value) { sslKeyPassword.set(value); }
    std::string getScheme() const { return scheme.get(); }
    void setScheme(const std::string& value);  // stored in ASCII lower case
    std::string getListMode() const { return listMode.get(); }
    void setListMode(const std::string& value) { listMode.set(value); }
    std::string getVersion() const { return version.get(); }
    void setVersion(const std::string& value) { version.set(value); }
    std::string getDeviceSerial() const { return deviceSerial.get(); }
    void setDeviceSerial(const std::string& value) { deviceSerial.set(value); }

    // Scripts and the Samba configuration path.
    std::string getScript() const;
    // Turns " pc" and " server" into " %LM" (taking the list mode from
    // them) and makes sure the script holds "%LM".
    void setScript(const std::string& value);
    // The script with "%LM" replaced by the list mode.
    std::string getScriptCommand() const;
    std::string getResourceScript() const { return resourceScript.get(); }
    std::string getResourceScriptCopy() const { return resourceScript.get(); }
    void setResourceScript(const std::string& value) { resourceScript.set(value); }
    std::string getSmbPath() const { return smbPath.get(); }
    void setSmbPath(const std::string& path, bool osOverride = false);
    std::vector<std::string> getSmbPaths() const;  // split at ","

    // Service overrides.
    std::string getRedirectServerOverride() const { return redirectServerOverride.get(); }
    void setRedirectServerOverride(const std::string& v) { redirectServerOverride.set(v); }
    std::string getPkiServerOverride() const { return pkiServerOverride.get(); }
    void setPkiServerOverride(const std::string& v) { pkiServerOverride.set(v); }
    std::string getTranslationServerOverride() const { return translationServerOverride.get(); }
    void setTranslationServerOverride(const std::string& v) { translationServerOverride.set(v); }
    std::string getLookupServerOverride() const { return lookupServerOverride.get(); }
    void setLookupServerOverride(const std::string& v) { lookupServerOverride.set(v); }
    std::string getUpdateServerOverride() const { return updateServerOverride.get(); }
    void setUpdateServerOverride(const std::string& v) { updateServerOverride.set(v); }
    std::string getSslOverride() const { return sslOverride.get(); }
    void setSslOverride(const std::string& v) { sslOverride.set(v); }
    std::string getVproOverride() const { return vproOverride.get(); }
    void setVproOverride(const std::string& v) { vproOverride.set(v); }
    bool isVproIgnored() const;  // the override is "ignore", any case
    std::string getDefaultDomain() const { return defaultDomain.get(); }
    void setDefaultDomain(const std::string& v) { defaultDomain.set(v); }
    std::string getHostOverride() const { return hostOverride.get(); }
    void setHostOverride(const std::string& v) { hostOverride.set(v); }

    // Intervals, limits and features.
    int64_t getValidate() const { return validate.get(); }
    void setValidate(int64_t v) { validate.set(v); }
    int64_t getServerCache() const { return serverCache.get(); }
    void setServerCache(int64_t v) { serverCache.set(v); }
    int32_t getFileMax() const { return fileMax.get(); }
    void setFileMax(int32_t v) { fileMax.set(v); }
    bool getAllowEdit() const { return allowEdit.get(); }
    void setAllowEdit(bool v) { allowEdit.set(v); }
    bool getMulticastDefaultOnly() const { return multicastDefaultOnly.get(); }
    void setMulticastDefaultOnly(bool v) { multicastDefaultOnly.set(v); }
    bool getNetworkEnabled() const { return networkEnabled.get(); }
    void setNetworkEnabled(bool v) { networkEnabled.set(v); }

    // Thumbnails and revisions.
    bool getThumbnailsActive() const { return thumbnailsActive.get(); }
    void setThumbnailsActive(bool v) { thumbnailsActive.set(v); }
    std::string getThumbnailsPath() const { return thumbnailsPath.get(); }
    void setThumbnailsPath(const std::string& v) { thumbnailsPath.set(v); }
    int64_t getThumbnailsCacheSize() const { return thumbnailsCacheSize.get(); }
    void setThumbnailsCacheSize(int64_t v) { thumbnailsCacheSize.set(v); }
    int64_t getMaxThumbSize() const { return maxThumbSize.get(); }
    void setMaxThumbSize(int64_t v) { maxThumbSize.set(v); }
    std::string getRevisionPath() const { return revisionPath.get(); }
    void setRevisionPath(const std::string& v) { revisionPath.set(v); }

    // LDAP.
    uint64_t getLdapRefresh() const { return ldapRefresh.get(); }
    void setLdapRefresh(uint64_t v) { ldapRefresh.set(v); }
    int32_t getLdapPageSize() const { return ldapPageSize.get(); }
    void setLdapPageSize(int32_t v);  // clamped to 10..1000
    int32_t getLdapForceFail() const;  // 0 unless the debug flag is set
    void setLdapForceFail(int32_t v) { ldapForceFail.set(v); }

    // View-only conversion.
    // An empty location is replaced by the converter below the installation
    // folder, which is stored.
    std::string getViewOnlyLocation();
    void setViewOnlyLocation(const std::string& v) { viewOnlyLocation.set(v); }
    std::string getViewOnlyDebug() const { return viewOnlyDebug.get(); }
    void setViewOnlyDebug(const std::string& v) { viewOnlyDebug.set(v); }
    std::string getViewOnlyIdentifier() const { return viewOnlyIdentifier.get(); }
    void setViewOnlyIdentifier(const std::string& v) { viewOnlyIdentifier.set(v); }
    int32_t getViewOnlyInstances() const { return viewOnlyInstances.get(); }
    void setViewOnlyInstances(int32_t v) { viewOnlyInstances.set(v < 1 ? 1 : v); }

    // Logging.
    std::string getLoggingLevel() const { return loggingLevel.get(); }
    void setLoggingLevel(const std::string& v) { loggingLevel.set(v); }
    bool getLoggingConsole() const { return loggingConsole.get(); }
    void setLoggingConsole(bool v) { loggingConsole.set(v); }
    bool getLoggingFile() const { return loggingFile.get(); }
    void setLoggingFile(bool v) { loggingFile.set(v); }

    // Key and HMAC texts of the data channel.
    std::string getAuthorization() const { return authorization.get(); }
    void setAuthorization(const std::string& v) { authorization.set(v); }
    std::string getAuthPBK() const { return authPBK.get(); }
    void setAuthPBK(const std::string& v) { authPBK.set(v); }
    std::string getHmac() const { return hmac.get(); }
    void setHmac(const std::string& v) { hmac.set(v); }
    std::string getAuthPBKMS() const { return authPBKMS.get(); }
    void setAuthPBKMS(const std::string& v) { authPBKMS.set(v); }
    std::string getHmacMS() const { return hmacMS.get(); }
    void setHmacMS(const std::string& v) { hmacMS.set(v); }

    // Proxy: forwarded to the embedded record, which locks itself.
    ProxySettings getProxySettings() const { return ProxySettings(proxy); }
    // Every field at once: a reader's copy is all old or all new.
    void setProxySettings(const ProxySettings& v) { proxy = v; }
    std::string getProxyServer() const { return proxy.getHost(); }
    void setProxyServer(const std::string& v) { proxy.setHost(v); }
    int32_t getProxyPort() const { return proxy.getPort(); }
    void setProxyPort(int32_t v) { proxy.setPort(v); }
    int32_t getProxyType() const { return proxy.getType(); }
    void setProxyType(int32_t v) { proxy.setType(v); }
    std::string getProxyUser() const { return proxy.getUser(); }
    void setProxyUser(const std::string& v) { proxy.setUser(v); }
    std::string getProxyPassword() const { return proxy.getPassword(); }
    void setProxyPassword(const std::string& v) { proxy.setPassword(v); }
    bool getProxyLocal() const { return proxy.isLocal(); }
    void setProxyLocal(bool v) { proxy.setLocal(v); }
    bool getProxyDetect() const { return proxy.isDetect(); }
    void setProxyDetect(bool v) { proxy.setDetect(v); }

    // Antivirus: memory only, never in the configuration file.
    bool getAntivirusEnabled() const { return antivirusEnabled.get(); }
    void setAntivirusEnabled(bool v) { antivirusEnabled.set(v); }
    bool getAntivirusUpload() const { return antivirusUpload.get(); }
    void setAntivirusUpload(bool v) { antivirusUpload.set(v); }
    bool getAntivirusDownload() const { return antivirusDownload.get(); }
    void setAntivirusDownload(bool v) { antivirusDownload.set(v); }
    std::string getAntivirusCommand() const { return antivirusCommand.get(); }
    void setAntivirusCommand(const std::string& v) { antivirusCommand.set(v); }
    std::string getAntivirusName() const { return antivirusName.get(); }
    void setAntivirusName(const std::string& v) { antivirusName.set(v); }
    std::string getAntivirusFilter() const { return antivirusFilter.get(); }
    void setAntivirusFilter(const std::string& v) { antivirusFilter.set(v); }
    int64_t getAntivirusMaxSize() const { return antivirusMaxSize.get(); }
    void setAntivirusMaxSize(int64_t v) { antivirusMaxSize.set(v); }
    bool getAntivirusBuiltin() const { return antivirusBuiltin.get(); }
    void setAntivirusBuiltin(bool v) { antivirusBuiltin.set(v); }
    bool getAntivirusBuiltinEnabled() const { return antivirusBuiltinEnabled.get(); }
    void setAntivirusBuiltinEnabled(bool v) { antivirusBuiltinEnabled.set(v); }
    std::string getAntivirusBuiltinCommand() const { return antivirusBuiltinCommand.get(); }
    void setAntivirusBuiltinCommand(const std::string& v) { antivirusBuiltinCommand.set(v); }
    int64_t getAntivirusBuiltinFreshHours() const { return antivirusBuiltinFreshHours.get(); }
    void setAntivirusBuiltinFreshHours(int64_t v) { antivirusBuiltinFreshHours.set(v); }
    std::string getAntivirusBuiltinFreshCommand() const { return antivirusBuiltinFreshCommand.get(); }
    void setAntivirusBuiltinFreshCommand(const std::string& v) { antivirusBuiltinFreshCommand.set(v); }
    std::string getAntivirusDevice() const { return antivirusDevice.get(); }
    void setAntivirusDevice(const std::string& v) { antivirusDevice.set(v); }
    // No resolved scan command exists: scanning is never active.
    std::string getAntivirusResolvedCommand() const { return std::string(); }
    // Marks the state as queried and returns whether it was validated.
    bool getAntivirusState();
    void setAntivirusStateChecked() { antivirusQueried.set(true); }
    void setAntivirusValidated();
    void clearAntivirusState();

    // Registered accounts, under the settings lock. Records are shared: one
    // that leaves the list stays valid for whoever still holds it.
    std::vector<std::shared_ptr<CfgShare>> getAccounts() const;
    std::shared_ptr<CfgShare> findAccount(const std::string& code) const;
    // Appends unless a record with the same code (ignoring case) is listed;
    // returns the record's code either way.
    std::string addAccount(std::shared_ptr<CfgShare> account);
    std::string addShare(const std::string& code, const std::string& user,
                         const std::string& userPassword, const std::string& userDomain,
                         const std::string& password, const std::string& redirectURL,
                         const std::string& translationURL, const std::string& pkiURL,
                         int32_t security, const std::string& msp);
    bool setAccountPassword(const std::string& code, const std::string& password);
    // Drops the first matching account and its LDAP directory servers.
    void removeCode(const std::string& code);

    // Blocked paths. An empty path and a path already listed (after
    // normalising) are ignored.
    void addBlockPath(const std::string& path);
    std::vector<std::string> getBlockPaths() const;
    // True for a blocked folder and everything below it. Both sides are
    // normalised first ("\" and "/" separate, "." and empty components go,
    // ".." takes one back) and compared ignoring ASCII case.
    bool isBlockedPath(const std::string& path) const;

private:
    Synchronized<int32_t> port;
    Synchronized<int32_t> sslPort;
    Synchronized<std::string> binding;
    Synchronized<std::string> sslKeyPassword;
    Synchronized<std::string> scheme;
    Synchronized<std::string> listMode;
    Synchronized<std::string> version;
    Synchronized<std::string> deviceSerial;
    Synchronized<std::string> script;
    Synchronized<std::string> resourceScript;
    Synchronized<std::string> smbPath;
    Synchronized<std::string> redirectServerOverride;
    Synchronized<std::string> pkiServerOverride;
    Synchronized<std::string> translationServerOverride;
    Synchronized<std::string> lookupServerOverride;
    Synchronized<std::string> updateServerOverride;
    Synchronized<std::string> sslOverride;
    Synchronized<std::string> vproOverride;
    Synchronized<std::string> defaultDomain;
    Synchronized<std::string> hostOverride;
    Synchronized<int64_t> validate;
    Synchronized<int64_t> serverCache;
    Synchronized<int32_t> fileMax;
    Synchronized<bool> allowEdit;
    Synchronized<bool> multicastDefaultOnly;
    Synchronized<bool> networkEnabled;
    Synchronized<bool> thumbnailsActive;
    Synchronized<std::string> thumbnailsPath;
    Synchronized<int64_t> thumbnailsCacheSize;
    Synchronized<int64_t> maxThumbSize;
    Synchronized<std::string> revisionPath;  // not reset
    Synchronized<uint64_t> ldapRefresh;
    Synchronized<int32_t> ldapPageSize;
    Synchronized<int32_t> ldapForceFail;
    Synchronized<std::string> viewOnlyLocation;    // not reset
    Synchronized<std::string> viewOnlyDebug;       // not reset
    Synchronized<std::string> viewOnlyIdentifier;  // not reset
    Synchronized<int32_t> viewOnlyInstances;
    Synchronized<std::string> loggingLevel;
    Synchronized<bool> loggingConsole;
    Synchronized<bool> loggingFile;
    Synchronized<std::string> authorization;
    Synchronized<std::string> authPBK;
    Synchronized<std::string> hmac;
    Synchronized<std::string> authPBKMS;
    Synchronized<std::string> hmacMS;
    ProxySettings proxy;  // not reset
    Synchronized<bool> antivirusEnabled;
    Synchronized<bool> antivirusUpload;
    Synchronized<bool> antivirusDownload;
    Synchronized<std::string> antivirusCommand;
    Synchronized<std::string> antivirusName;
    Synchronized<std::string> antivirusFilter;
    Synchronized<int64_t> antivirusMaxSize;
    Synchronized<bool> antivirusBuiltin;
    Synchronized<bool> antivirusBuiltinEnabled;
    Synchronized<std::string> antivirusBuiltinCommand;
    Synchronized<int64_t> antivirusBuiltinFreshHours;
    Synchronized<std::string> antivirusBuiltinFreshCommand;
    Synchronized<std::string> antivirusDevice;
    Synchronized<bool> antivirusQueried;
    Synchronized<bool> antivirusValidated;

    // The settings lock: the account list. Held, it calls only an account's
    // single-field accessors and the installed directory list (removeCode:
    // the LDAP manager's locks come after it).
    mutable std::mutex mtx;
    std::vector<std::shared_ptr<CfgShare>> accounts;
    std::shared_ptr<CfgShare> findAccountLocked(const std::string& code) const;

    mutable std::mutex blockMtx;
    std::vector<std::string> blockPaths;
    std::vector<std::vector<std::string>> blockComponents;  // normalised, lower case
};

}  // namespace tov_shared
