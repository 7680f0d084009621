// The configuration file ".vessolin-config" (".vessolin-config-debug" in
// debug mode) and the one settings object filled from it.
//
// Reading happens once at start-up; every run-time change goes through
// changeSettings, whose save replaces the whole file atomically (a private
// temporary file in the same folder, fsync, rename), as the process's own
// identity, with owner-only permissions: the file holds key pairs, HMAC keys
// and the obfuscated passwords of every account.
//
// A file that exists but cannot be read is kept beside it as "<file>.bad"
// and, for the rest of the run, never overwritten: a settings change must
// not replace the pairings of a damaged file with defaults.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#include "config/CfgSettings.h"
#include "config/SettingsChange.h"

namespace tov_shared {

class SettingsChange;
class User;

class DataHandler {
public:
    DataHandler() = delete;

    static CfgSettings* getSettings() { return &settings; }

    // Migration, then the full read of the current file. Start-up ignores
    // the result: without a usable file the agent runs on the defaults.
    static bool init();
    // Reads the legacy or the current file into the settings, the LDAP
    // manager and the override URLs. False after a failure, with the
    // settings reset.
    static bool readSettings(bool legacy);
    // Stores everything. user is the account whose identity the calling
    // thread carries, or null; the thread gets its identity back on every
    // way out. Throws settings_write_exception when the file was not
    // written, carrying the cause (the system's error text when a file
    // operation failed), which is logged too.
    static void writeSettings(User* user = nullptr);
    // The one way to change what the file holds: runs change over the
    // settings and stores them, holding mtx from the change's first step to
    // the end of the save, so no other change or save comes between. When
    // the change or the save throws, every step the change took is taken
    // back and the exception reaches the caller (settings_write_exception
    // for the save, as writeSettings). The change sets fields through the
    // SettingsChange only and takes no lock that comes before mtx.
    static void changeSettings(const std::function<void(SettingsChange&)>& change,
                               User* user = nullptr);
    static void upgradeSettings();
    // The three logging keys, before the logger exists; silent.
    static void readLoggingSettings();

    // True once a read of an existing file has failed in this run.
    static bool isWriteRefused() { return writeRefused.load(); }
    // Why that read failed: the file, the line in parentheses when known,
    // and the reason. Set before isWriteRefused turns true, never changed.
    static std::string getUnreadableReason() { return writeRefused.load() ? unreadableReason : std::string(); }

    // Test seam: called with the temporary file's path after it was written
    // and synced, before it replaces the configuration file.
    static void setBeforeReplaceHook(std::function<void(const std::string&)> hook);

    static CfgSettings settings;
    // Held for the whole of one change and its write, and guards the hook. Taken before the
    // settings lock, the accounts' and the installed directory list's; the
    // hook runs under it, so it must not write the settings or set a hook.
    static std::mutex mtx;

private:
    static void writeLocked(User* user);  // mtx held

    static std::atomic<bool> writeRefused;
    static std::string unreadableReason;
    static std::function<void(const std::string&)> beforeReplaceHook;  // guarded by mtx
};

}  // namespace tov_shared
