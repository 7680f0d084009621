#include "agent/AgentMain.h"

#include <sys/resource.h>
#include <unistd.h>

#include <jconfig.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <string>
#include <vector>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/version.hpp>

#include "agent/AdminServer.h"
#include "agent/AgentServices.h"
#include "agent/CommandLine.h"
#include "agent/Desktop.h"
#include "agent/DesktopLauncher.h"
#include "agent/HostInfo.h"
#include "agent/ExitProtocol.h"
#include "agent/MulticastBroadcast.h"
#include "agent/PeriodicDeadline.h"
#include "agent/ProcessState.h"
#include "agent/StartupRoutines.h"
#include "common/File.h"
#include "common/FileTools.h"
#include "common/HTTPSocket.h"
#include "common/ThreadOwner.h"
#include "common/Utilities.h"
#include "common/ZLog.h"
#include "common/ZavicLibrary.h"
#include "common/local_config.h"
#include "config/DataHandler.h"
#include "config/StatusCodeCmd.h"
#include "data/PKIHandler.h"
#include "ldap/LDAPManager.h"
#include "network/NetworkTools.h"
#include "trigger/TriggerLogic.h"

namespace tov_shared {

namespace {

const char* const APP_FOLDER_NAME = "vessolinapp";
const char* const LOG_NAME = "vessolin.core";
const int LOG_FILE_COUNT = 10;
const int64_t LOG_FILE_SIZE = 8388608;
const char* const DEBUG_FLAG_FILE = "debug";
// Boost.Locale wants a language before the encoding; "C" keeps it neutral.
const char* const SSL_OVERRIDE_ACCEPT = "accept";
// Below the executable's folder; the document converter's libraries.
const char* const CONVERTER_FOLDER = "/doc_convert/pdftron";
const char* const LIBRARY_PATH_VARIABLE = "LD_LIBRARY_PATH";
const char* const UTILITY_SCRIPT = "tovutil";
const char* const CONNECT_REASON_CONNECT = "Connect";

const int LOCK_ATTEMPTS = 10;
const std::chrono::seconds LOCK_RETRY_PAUSE(3);

// Exit code of a failure in the serving phase (the administration listener).
const int32_t EXIT_LISTENER_FAILED = -10;
const int32_t EXIT_ANOTHER_INSTANCE = -9;
const int32_t EXIT_FATAL = -1;

// Set by the handler of SIGINT and SIGTERM on main_service.
std::atomic<bool> stopSignalled{false};

// Runs the handlers that are ready on main_service (the signal wait) for up
// to pause; whether a stop signal has come.
bool waitForStop(std::chrono::steady_clock::duration pause) {
    const auto end = std::chrono::steady_clock::now() + pause;
    do {
        if (main_service.stopped()) main_service.restart();
        main_service.run_one_until(std::min(end, std::chrono::steady_clock::now() +
                                                     std::chrono::milliseconds(100)));
    } while (!stopSignalled.load() && std::chrono::steady_clock::now() < end);
    return stopSignalled.load();
}

std::string versionText(unsigned long packed, unsigned long majorDiv, unsigned long minorDiv,
                        unsigned long minorMod) {
    return std::to_string(packed / majorDiv) + "." + std::to_string(packed / minorDiv % minorMod) +
           "." + std::to_string(packed % minorDiv);
}

// The Boost release the program was built and linked with (1.74.0 on Debian).
std::string boostVersion() { return versionText(BOOST_VERSION, 100000, 100, 1000); }

// The program's folders, then the debug flag, which selects the debug
// configuration file and must be known before any configuration path.
void setPathsAndDebugFlag(int argc, char** argv) {
    FileTools::setPaths(FileTools::resolveExePath(argc > 0 && argv[0] ? argv[0] : ""), APP_FOLDER_NAME);
    ZavicLibrary::debug = File(FileTools::getDataDir() + "/" + DEBUG_FLAG_FILE).exists();
}

// Only the three logging keys are read before the lock.
void startLogger() {
    DataHandler::readLoggingSettings();
    const CfgSettings& settings = *DataHandler::getSettings();
    ZLog::init(LOG_NAME, settings.getLoggingFile(), settings.getLoggingConsole(),
               ZLog::levelFromString(settings.getLoggingLevel()), LOG_FILE_COUNT, LOG_FILE_SIZE);
}

// File names are UTF-8 whatever the environment's locale says.
void imbuePathLocale() {
    try {
        FileTools::imbueUtf8PathLocale();
    } catch (const std::exception& e) {
        ZLOG_WARNING << "Error attempting to imbue filesystem path names with locale: " << e.what();
    }
}

// The version and what a support engineer wants to see first.
void logEnvironment(int argc) {
    _version = getInstalledVersion();
    ZLOG_INFO << "Version reported as: " << _version;
    StatusCodeCmd::setVersion(_version);
    ZLOG_INFO << "Process owner UID: " << ::getuid();
    if (::geteuid() != 0)
        ZLOG_WARNING << "Not running as root (uid " << ::geteuid()
                     << "): local logins and file access for the accounts will fail";

    ZLOG_INFO << "executable path = " << FileTools::getExePath();
    prependEnvironmentPath(LIBRARY_PATH_VARIABLE,
                           File(FileTools::getExePath()).getParent() + CONVERTER_FOLDER);

    const char* systemPath = std::getenv("PATH");
    ZLOG_INFO << "vessolin-core 64 bit, version " << _version << ", internal revision " << build;
    ZLOG_INFO << "Application path: " << FileTools::getAppPath();
    ZLOG_INFO << "Home path: " << FileTools::getDataDir();
    ZLOG_INFO << "Document path: " << FileTools::getWebRoot();
    ZLOG_INFO << "Config path: " << FileTools::getConfigFile("");
    ZLOG_INFO << "Serialize path: " << FileTools::getLocalSettingsFile();
    ZLOG_INFO << "Temp path: " << FileTools::getTempDirectory();
    ZLOG_INFO << "User Agent: " << Utilities::getUserAgent();
    ZLOG_INFO << "Serial Number: " << DataHandler::getSettings()->getDeviceSerial();
    ZLOG_INFO << "System path: " << (systemPath ? systemPath : "");
    struct rlimit stack;
    if (::getrlimit(RLIMIT_STACK, &stack) == 0) {
        ZLOG_INFO << "Reported stack size: " << stack.rlim_cur << " bytes";
    }

    std::srand(static_cast<unsigned>(std::time(nullptr)));
    StatusCodeCmd::setOs(Utilities::getOsName());
    StatusCodeCmd::setPlatform("NQ");
    ZLOG_INFO << "Using Boost " << boostVersion();
    ZLOG_INFO << "Using libjpeg-turbo " << LIBJPEG_TURBO_VERSION_NUMBER;
    ZLOG_INFO << "Arguments: " << argc << " listed";
}

// The single-instance lock: ten tries, a pause after each failed one but the
// last. -1 when a stop signal came during the wait.
int takeInstanceLock(const std::string& lockPath) {
    ZLOG_INFO << "Testing to ensure no other instances exist... ";
    for (int attempt = 1; attempt <= LOCK_ATTEMPTS; ++attempt) {
        const int fd = FileTools::lockFile(lockPath);
        if (fd >= 0) return fd;
        if (attempt < LOCK_ATTEMPTS) {
            ZLOG_INFO << "Waiting for lock file to be released... ";
            if (waitForStop(LOCK_RETRY_PAUSE)) return -1;
        }
    }
    ZLOG_INFO << "Multiple instances...exiting";
    requestExit(EXIT_ANOTHER_INSTANCE);
}

// A non-empty override of the configuration wins over the command line;
// "override.ssl" can only turn forced acceptance on.
void applyConfiguredOverrides(const CfgSettings& settings) {
    struct Override {
        std::string value;
        std::string* target;
        const char* label;
    };
    const Override overrides[] = {
        {settings.getRedirectServerOverride(), &local_config::OVERRIDE_REDIRECT_URL,
         "Redirect server override set: "},
        {settings.getTranslationServerOverride(), &local_config::OVERRIDE_TRANSLATE_URL,
         "Translation server override set: "},
        {settings.getLookupServerOverride(), &local_config::OVERRIDE_LOOKUP_URL,
         "Lookup server override set: "},
        {settings.getPkiServerOverride(), &local_config::OVERRIDE_PKI_URL, "PKI server override set: "},
    };
    for (const Override& o : overrides) {
        if (o.value.empty()) continue;
        *o.target = o.value;
        ZLOG_INFO << o.label << o.value;
    }
    if (boost::iequals(settings.getSslOverride(), SSL_OVERRIDE_ACCEPT)) {
        local_config::sslAccept = true;
        HTTPSocket::setForcedAccept(true);
        ZLOG_INFO << "SSL certificate forced accept set: " << 1;
    }
}

// One device per registered account, in configuration order. A device whose
// local user fails its check starts disabled. The registry owns what is
// launched.
void launchDevices(const CfgSettings& settings) {
    const std::vector<std::shared_ptr<CfgShare>> accounts = settings.getAccounts();
    ZLOG_INFO << "Found " << accounts.size() << " key(s)";
    for (const std::shared_ptr<CfgShare>& account : accounts) {
        DesktopLauncher::launch(DeviceID(account->getCode()), account->getUser(),
                                account->getUserPassword(), account->getUserDomain(),
                                account->getMsp(), true, account->getSecurity(),
                                CONNECT_REASON_CONNECT);
    }
}

// Whether network browsing works here, for the status command and the log.
void probeNetworkBrowsing() {
    NetworkTools tools;
    const bool available = tools.isNetworkAvailable();
    StatusCodeCmd::setNetwork(available);
    ZLOG_INFO << "Network browsing available: " << (available ? "true" : "false");
}

// With the lock held: the whole configuration, the scripts, the network
// probe, the overrides, the HTTP client's proxy and the host information.
// The devices follow (launchDevicesUntilStopped).
void configuredStartUp(AgentServices& services) {
    // The directory layer keeps the "ldap-server<N>" sections, and scans
    // only the servers of registered, enabled devices.
    LDAPManager::installInSettings();
    LDAPManager::setDeviceLookup([](const std::string& id) {
        uint64_t key = 0;
        bool disabled = false;
        Desktop* desktop = Desktop::findDesktop(id);
        if (!desktop || !Desktop::registeredKey(desktop, key) ||
            !DesktopLauncher::withDevice(key, [&disabled](Desktop& d) { disabled = d.isDisabled(); }))
            return LDAPManager::DeviceState::Absent;
        return disabled ? LDAPManager::DeviceState::Disabled : LDAPManager::DeviceState::Enabled;
    });
    DataHandler::init();  // a missing or broken file leaves the defaults
    CfgSettings& settings = *DataHandler::getSettings();

    makeScriptExecutable(settings.getResourceScript());
    makeScriptExecutable(settings.getScript());
    makeScriptExecutable(UTILITY_SCRIPT);

    probeNetworkBrowsing();

    unmountDevices();
    // The indexes and the report whitelist, before any device.
    services.start();
    if (!settings.getAllowEdit()) {
        ZLOG_INFO << "Environment set to read only mode. No file modifications will be permitted.";
    }

    applyConfiguredOverrides(settings);

    _port = std::to_string(settings.getPort());
    _sslport = std::to_string(settings.getSslPort());
    HTTPSocket::setProxySettings(settings.getProxySettings());
    installAdministrationCommands(settings);
    PKIHandler::initialize();

    // Before any device starts: its first redirect request carries it.
    TriggerLogic::setHostInfo(buildMulticastMessage(_version, _port, _sslport, ""));

    installResourceScriptRunner();
}

// Launches the devices on a thread of launcher's while the main thread waits
// for the signals: a device whose start hangs (a server that never answers)
// cannot hold a stop. False when a stop signal came first; the devices' stop
// then joins the launch if it ends within its bound, else leaves it to end
// with the process.
bool launchDevicesUntilStopped(ThreadOwner& launcher) {
    static std::atomic<bool> launched{false};
    launcher.start([] {
        try {
            launchDevices(*DataHandler::getSettings());
        } catch (const std::exception& e) {
            ZLOG_ERROR << "Device launch failed: " << e.what();
        } catch (...) {
            ZLOG_ERROR << "Device launch failed";
        }
        launched = true;
        boost::asio::post(main_service, [] {});
    });
    while (!launched.load() && !stopSignalled.load() && !main_service.stopped()) main_service.run_one();
    // Ended: joined now, whichever way the process leaves.
    if (launched.load()) launcher.joinAll();
    // Another thread asked for the exit meanwhile.
    if (vzexited.load()) endProcess(vzexit_code.load());
    return !stopSignalled.load();
}

// The configured binding; this machine only while the configuration file
// cannot be read, since its defaults would widen a narrower binding.
std::string listenerBinding() {
    if (!DataHandler::isWriteRefused()) return DataHandler::getSettings()->getBinding();
    ZLOG_ERROR << "Administration listeners serve this machine only: the configuration file cannot be read ("
               << DataHandler::getUnreadableReason() << ")";
    return "LOCAL";
}

// The serving phase: wait on main_service until SIGINT or SIGTERM, or until
// another thread asks for the exit. Returns the result for the shutdown.
int32_t serve() {
    AdminListeners listeners;
    try {
        listeners.start(listenerBinding(), _port, _sslport, FileTools::getWebRoot());
        MulticastBroadcast::Broadcasters announcements;
        try {
            MulticastBroadcast::startAnnouncements(DataHandler::getSettings()->getMulticastDefaultOnly(),
                                                   announcements);
        } catch (const std::exception& e) {
            ZLOG_ERROR << "LAN announcement not started: " << e.what();
        }
        PeriodicDeadline timer;
        timer.start();
        try {
            main_service.run();
        } catch (...) {
            // The run's own failure counts as its end.
        }
        // A listener thread that asked for the exit is parked: not joined.
        if (vzexited.load()) endProcess(vzexit_code.load());
        announcements.clear();  // each stops and joins its thread
        listeners.stop();
        // Joined before anything the tick uses goes away.
        timer.stop();
        LDAPManager::getInstance()->shutdown();
        return 0;
    } catch (const std::exception& e) {
        ZLOG_ERROR << "GUI Listener Exception: " << e.what();
    } catch (...) {
        ZLOG_ERROR << "GUI Listener unknown exception ";
    }
    return EXIT_LISTENER_FAILED;
}

[[noreturn]] void shutDown(AgentServices& services, int32_t result, int lockFd, const std::string& lockPath) {
    // Reverse order of start: the devices, which use the PKI handler, then
    // the services (the thumbnail index saved).
    services.stopDevices();
    PKIHandler::shutdown();
    services.stop();
    unmountDevices();
    if (lockFd >= 0) {
        ZLOG_INFO << "Exclusive file lock released";
        FileTools::unlockFile(lockFd, lockPath);
    }
    ZLOG_INFO << "Shutdown complete. Goodbye.";
    endProcess(result);
}

}  // namespace

void agentMain(int argc, char** argv) {
    mainthread = currentThreadId();
    // First of all: a SIGINT or SIGTERM at any later point of start-up ends
    // the agent through its ordered shutdown, not by the default action.
    boost::asio::signal_set signals(main_service, SIGINT, SIGTERM);
    signals.async_wait([](const boost::system::error_code& error, int signal) {
        if (!error) stopSignalled = true;
        signal_handler(error, signal);
    });

    // Owned for the process's life: the process ends inside shutDown.
    AgentServices services;
    int lockFd = -1;
    std::string lockPath;
    bool stopped = false;
    try {
        setPathsAndDebugFlag(argc, argv);
        startLogger();
        imbuePathLocale();
        logEnvironment(argc);

        parseArguments(argc, argv);

        if (ZavicLibrary::debug) {
            ZLOG_INFO << "Debug settings in effect";
        }
        ZLOG_INFO << "User management activated";
        ZLOG_INFO << "Data sizes: zlong=" << sizeof(int64_t) << ", zulong=" << sizeof(uint64_t);
        registerThumbnailTypes();

        lockPath = FileTools::getAppPath() + "/" + FileTools::LOCK_FILE;
        lockFd = takeInstanceLock(lockPath);
        StatusCodeCmd::setBuild(build);
        StatusCodeCmd::setUpdateable(local_config::canUpdate);
        StatusCodeCmd::setDebug(ZavicLibrary::debug);
        stopped = lockFd < 0 || waitForStop(std::chrono::seconds(0));
        if (!stopped) {
            configuredStartUp(services);
            stopped = !launchDevicesUntilStopped(services.deviceLaunch());
        }
    } catch (const std::exception& e) {
        // Nothing may run half-initialised: a start-up failure ends the agent.
        ZLOG_FATAL << "Start-up failed: " << e.what();
        requestExit(EXIT_FATAL);
    } catch (...) {
        ZLOG_FATAL << "Start-up failed: unknown error";
        requestExit(EXIT_FATAL);
    }

    if (stopped) {
        ZLOG_INFO << "Stop signal during start-up";
        shutDown(services, 0, lockFd, lockPath);
    }
    shutDown(services, serve(), lockFd, lockPath);
}

}  // namespace tov_shared
