#include "thumbs/ViewOnly.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <iomanip>
#include <list>
#include <mutex>
#include <thread>

#include "common/Exceptions.h"
#include "common/File.h"
#include "common/FileTools.h"
#include "common/MimeTypeMap.h"
#include "common/RegularFile.h"
#include "common/TimeTools.h"
#include "common/User.h"
#include "common/Utilities.h"
#include "common/ZLog.h"
#include "config/DataHandler.h"
#include "thumbs/IViewOnlyKeepAlive.h"
#include "thumbs/PrivateFolder.h"

namespace tov_shared {

namespace {

const char* const kNotInstalled = "View only components not installed";
const char* const kKeepAliveMime = "application/pdf";

struct Registered {
    IViewOnlyKeepAlive* spooler;
    bool running;
};

// Everything shared, in one object so the keep-alive thread is stopped and
// joined before the list and locks it uses are destroyed at exit. One lock
// guards the list, the running marks and the admission wait, so a wake-up
// can never fall between a failed admission test and the wait.
struct State {
    std::mutex spoolermtx;
    std::condition_variable cond;      // a conversion ended or the limit may have changed
    std::condition_variable pumpWake;  // timing changed or exit
    std::list<Registered> spoolers;
    size_t runningCount = 0;
    bool idleRunning = false;
    bool stopping = false;
    ViewOnly::Timing timing;
    std::thread pump;

    ~State() {
        {
            std::lock_guard<std::mutex> lock(spoolermtx);
            stopping = true;
        }
        pumpWake.notify_all();
        if (pump.joinable()) pump.join();
    }
};

State& state() {
    static State s;
    return s;
}

int32_t instances() { return DataHandler::getSettings()->getViewOnlyInstances(); }

void trackIdle() {
    State& s = state();
    std::unique_lock<std::mutex> lock(s.spoolermtx);
    auto cycleStart = std::chrono::steady_clock::now();
    while (!s.stopping) {
        const auto due = cycleStart + std::chrono::milliseconds(s.timing.keepAliveMillis);
        if (std::chrono::steady_clock::now() < due) {
            // Woken early only to re-read the timing or to stop.
            s.pumpWake.wait_until(lock, due);
            continue;
        }
        cycleStart = std::chrono::steady_clock::now();
        for (const auto& entry : s.spoolers) {
            if (!entry.spooler) continue;
            try {
                entry.spooler->sendPrepend(kKeepAliveMime, true, false);
            } catch (const std::exception& e) {
                ZLOG_WARNING << "View only keep-alive failed: " << e.what();
            } catch (...) {
                ZLOG_WARNING << "View only keep-alive failed: unknown error";
            }
        }
    }
}

// The caller's place in the list from registration to finalization; its
// destructor is the finalization, so every way out of convert takes it.
class Registration {
public:
    explicit Registration(IViewOnlyKeepAlive* spooler) {
        State& s = state();
        std::lock_guard<std::mutex> lock(s.spoolermtx);
        if (!s.idleRunning) {
            s.idleRunning = true;
            s.pump = std::thread(trackIdle);
        }
        entry = s.spoolers.insert(s.spoolers.end(), Registered{spooler, false});
        ZLOG_TRACE << "Conversions active: " << s.spoolers.size() << ", max instances=" << instances();
    }
    ~Registration() {
        State& s = state();
        {
            std::lock_guard<std::mutex> lock(s.spoolermtx);
            if (entry->running) --s.runningCount;
            s.spoolers.erase(entry);
            ZLOG_TRACE << "Conversions active: " << s.spoolers.size()
                       << ", max instances=" << instances();
            ZLOG_TRACE << "Conversion instance finalized: " << Utilities::threadId();
        }
        s.cond.notify_all();
    }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

    // Returns once this conversion holds a slot.
    void admit() {
        State& s = state();
        std::unique_lock<std::mutex> lock(s.spoolermtx);
        while (s.runningCount >= static_cast<size_t>(instances())) {
            ZLOG_TRACE << "Conversion instance queued: " << Utilities::threadId();
            s.cond.wait_for(lock, std::chrono::milliseconds(s.timing.admissionRetestMillis));
        }
        entry->running = true;
        ++s.runningCount;
        ZLOG_TRACE << "Conversion instance dequeued and activated: " << Utilities::threadId();
    }

private:
    std::list<Registered>::iterator entry;
};

std::string systemError(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

}  // namespace

bool ViewOnly::isAvailable() {
    const std::string location = DataHandler::getSettings()->getViewOnlyLocation();
    return !location.empty() && File(location).isFile();
}

void ViewOnly::setTiming(const Timing& timing) {
    State& s = state();
    {
        std::lock_guard<std::mutex> lock(s.spoolermtx);
        s.timing = timing;
    }
    s.pumpWake.notify_all();
    s.cond.notify_all();
}

ViewOnly::Timing ViewOnly::getTiming() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.spoolermtx);
    return s.timing;
}

bool ViewOnly::keepAliveStarted() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.spoolermtx);
    return s.idleRunning;
}

std::string ViewOnly::convert(const std::string& source, const std::string& mime,
                              IViewOnlyKeepAlive* spooler, std::string& outDir, bool encrypted) {
    (void)encrypted;
    if (!isAvailable()) throw view_only_exception(kNotInstalled);
    Registration registration(spooler);
    try {
        // Opened before a slot is taken, with the caller's identity: a FIFO or
        // a device is refused at once instead of holding the slot.
        const FileDescriptor input(openRegularFile(source, O_RDONLY, true));
        if (input.get() < 0) throw view_only_conversion_exception(systemError("Cannot open", source));
        registration.admit();
        return runConversion(input.get(), source, mime, outDir);
    } catch (const std::exception& e) {
        ZLOG_TRACE << "Conversion failed=" << e.what();
        throw view_only_conversion_exception(e.what());
    } catch (...) {
        ZLOG_TRACE << "Conversion failed=<unknown>";
        throw view_only_conversion_exception("Conversion failed due to unknown error type");
    }
}

std::string ViewOnly::runConversion(int input, const std::string& source, const std::string& mime,
                                    std::string& outDir) {
    ZLOG_INFO << "Request for conversion, type=" << mime << ", src=" << source;
    std::string extension;
    if (!MimeTypeMap::getExtensionForType(mime, extension))
        throw view_only_conversion_exception("No mime type definition found for: " + mime);
    ZLOG_TRACE << "Conversion destination extension for mime type " << mime << " resolves to "
               << extension;

    // The source was opened with the caller's identity, and the converter runs
    // as the caller's account on a copy in a work folder of the account's;
    // only its result is copied out into the process's folder.
    const AccountIdentity account = AccountIdentity::ofCallingThread();
    ScopedIdentity callerIdentity;
    User::revertThreadIdentity();

    PrivateFolder guard("vessolin.viewonly.");
    const std::string folder = guard.path();
    ZLOG_TRACE << "Conversion output path=" << folder;
    const AccountFolder work("vessolin.viewonly.work.", account);
    const File sourceFile(source);
    const std::string name = sourceFile.getName();
    // Apart from the output, whatever the source is called.
    work.makeFolder("source");
    const std::string copy = work.file("source/" + name);
    work.copyIn(input, "source/" + name);

    const Timing timing = getTiming();
    CommandLine command(DataHandler::getSettings()->getViewOnlyLocation());
    command.args({"-f", "pdf", "--enableCache", "t", "--maxExcelCellCount", "250000", "-o", work.path(), copy});
    ZLOG_TRACE << "Conversion command=" << command.toString();
    const int64_t start = TimeTools::nowMillis();
    char buffer[4096];
    const int status = FileTools::runCommandAs(command, account, work.path(), buffer, sizeof buffer, nullptr,
                                               std::string(), timing.conversionTimeoutMillis);
    ZLOG_TRACE << "(TIME) Elapsed for conversion: " << (TimeTools::nowMillis() - start) / 1000.0
               << " seconds";
    if (status != 0) {
        ZLOG_TRACE << "Conversion returned error code=" << status;
        throw view_only_conversion_exception("Conversion failure, error code=" + std::to_string(status));
    }

    const std::string ownExtension = sourceFile.getExtension();
    const std::string resultName = name.substr(0, name.size() - ownExtension.size()) + "." + extension;
    const std::string result = guard.file(resultName);
    struct stat st;
    if (!work.copyOut(resultName, result) || ::stat(result.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        throw view_only_conversion_exception(systemError("Conversion result missing", result));
    if (st.st_size == 0) throw view_only_conversion_exception("Conversion failure, zero length file length");
    ZLOG_TRACE << "Conversion complete, file=" << result << ", size=" << st.st_size << " bytes";
    outDir = folder;
    guard.release();

    const std::string debugCopy = DataHandler::getSettings()->getViewOnlyDebug();
    if (!debugCopy.empty()) {
        ZLOG_INFO << "Copying conversion to debug file: " << debugCopy;
        FileDescriptor converted(::open(result.c_str(), O_RDONLY | O_CLOEXEC));
        if (converted.get() < 0) throw view_only_conversion_exception(systemError("Cannot open", result));
        copyFromDescriptor(converted.get(), debugCopy, true);
    }
    return result;
}

}  // namespace tov_shared
