/*
 * Converts a document through an external converter while bounding how many conversions run
 * together. A request registers itself, opens its source as the caller, waits for a slot and then
 * runs the converter on a copy made in a work folder of the caller's account. The result goes into
 * a folder of the process, which passes to the caller on success. Registration, admission and the
 * keep-alive tick share one list and one counter under spoolermtx, and leaving convertInTurn by
 * return or exception gives the place back and wakes the waiters.
 */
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

#include "common/Exceptions.h"
#include "common/File.h"
#include "common/FileTools.h"
#include "common/InstalledInstance.h"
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

int32_t instances() { return DataHandler::getSettings()->getViewOnlyInstances(); }

}  // namespace

ViewOnly::ViewOnly() = default;

ViewOnly::ViewOnly(const Timing& timing) : timing(timing) {}

ViewOnly::~ViewOnly() { stop(); }

ViewOnly& ViewOnly::getInstance() { return InstalledInstance<ViewOnly>::installedOrDefault(); }

std::string ViewOnly::convert(const std::string& source, const std::string& mime, IViewOnlyKeepAlive* spooler,
                              std::string& outDir, bool encrypted) {
    return getInstance().convertInTurn(source, mime, spooler, outDir, encrypted);
}

// Called without spoolermtx: the tick takes that lock, so joining the pump's thread while holding
// it could deadlock.
void ViewOnly::stop() { pump.stop(); }

// The lock is held across the sends, so no caller can leave the list, and perhaps destroy its
// spooler, while a send to it is under way. A slow send therefore also delays registration,
// admission and finalization.
void ViewOnly::keepListedAlive() {
    std::lock_guard<std::mutex> lock(spoolermtx);
    for (const auto& entry : spoolers) {
        if (!entry.spooler) continue;
        // Caught per entry, so that one broken connection neither costs the remaining callers
        // their keep-alive nor lets an exception escape into the pump's thread.
        try {
            entry.spooler->sendPrepend(kKeepAliveMime, true, false);
        } catch (const std::exception& e) {
            ZLOG_WARNING << "View only keep-alive failed: " << e.what();
        } catch (...) {
            ZLOG_WARNING << "View only keep-alive failed: unknown error";
        }
    }
}

// The caller's place in the list from registration to finalization; its
// destructor is the finalization, so every way out of convertInTurn takes it.
class ViewOnly::Registration {
public:
    Registration(ViewOnly& owner, IViewOnlyKeepAlive* spooler) : owner(owner) {
        std::lock_guard<std::mutex> lock(owner.spoolermtx);
        // Tested and started under the lock, so two first requests arriving together cannot both
        // start the pump.
        if (!owner.pump.started())
            owner.pump.start(owner.timing.keepAliveMillis, [&owner] { owner.keepListedAlive(); });
        // A list iterator stays valid while other conversions come and go, so it can serve as this
        // caller's handle until the destructor erases it.
        entry = owner.spoolers.insert(owner.spoolers.end(), Registered{spooler, false});
        ZLOG_TRACE << "Conversions active: " << owner.spoolers.size() << ", max instances=" << instances();
    }
    ~Registration() {
        {
            std::lock_guard<std::mutex> lock(owner.spoolermtx);
            // A caller that failed before admission, for example because its source would not
            // open, never raised the count and must not lower it.
            if (entry->running) --owner.runningCount;
            owner.spoolers.erase(entry);
            ZLOG_TRACE << "Conversions active: " << owner.spoolers.size() << ", max instances=" << instances();
            ZLOG_TRACE << "Conversion instance finalized: " << Utilities::threadId();
        }
        // Notified after the lock is released, so woken waiters can take it at once. Each of them
        // tests the limit again.
        owner.cond.notify_all();
    }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

    // Returns once this conversion holds a slot.
    void admit() {
        std::unique_lock<std::mutex> lock(owner.spoolermtx);
        // With a limit of 2 and two running, a third caller waits; when one ends, the count is 1
        // and the test lets it through. The limit is read anew on every pass, and the timed wait
        // notices a raised setting even though nothing signals it. Waiters are not served in list
        // order: whichever gets the lock first takes the slot.
        while (owner.runningCount >= static_cast<size_t>(instances())) {
            ZLOG_TRACE << "Conversion instance queued: " << Utilities::threadId();
            owner.cond.wait_for(lock, std::chrono::milliseconds(owner.timing.admissionRetestMillis));
        }
        entry->running = true;
        ++owner.runningCount;
        ZLOG_TRACE << "Conversion instance dequeued and activated: " << Utilities::threadId();
    }

private:
    ViewOnly& owner;
    std::list<Registered>::iterator entry;
};

namespace {

// Reads errno, so call it straight after the failed call, before anything else can overwrite the
// value.
std::string systemError(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

}  // namespace

bool ViewOnly::isAvailable() {
    const std::string location = DataHandler::getSettings()->getViewOnlyLocation();
    return !location.empty() && File(location).isFile();
}

void ViewOnly::setTiming(const Timing& value) {
    {
        std::lock_guard<std::mutex> lock(spoolermtx);
        timing = value;
        pump.setInterval(timing.keepAliveMillis);
    }
    // Wakes the queued callers so that their next wait uses the new re-test interval instead of
    // finishing the old one first.
    cond.notify_all();
}

ViewOnly::Timing ViewOnly::getTiming() {
    std::lock_guard<std::mutex> lock(spoolermtx);
    return timing;
}

bool ViewOnly::keepAliveStarted() { return pump.started(); }

std::string ViewOnly::convertInTurn(const std::string& source, const std::string& mime, IViewOnlyKeepAlive* spooler,
                                    std::string& outDir, bool encrypted) {
    (void)encrypted;
    if (!isAvailable()) throw view_only_exception(kNotInstalled);
    // Stands outside the try block, so the place in the list is kept until the handlers below have
    // finished, and keep-alives already cover the opening of the source and the wait for a slot.
    Registration registration(*this, spooler);
    try {
        // Opened before a slot is taken, with the caller's identity: a FIFO or
        // a device is refused at once instead of holding the slot.
        const Descriptor input(openRegularFile(source, O_RDONLY, true));
        if (input.fd < 0) throw view_only_conversion_exception(systemError("Cannot open", source));
        registration.admit();
        return runConversion(input.fd, source, mime, outDir);
    } catch (const std::exception& e) {
        ZLOG_TRACE << "Conversion failed=" << e.what();
        // Whatever went wrong inside, the caller sees one exception type with the original text;
        // only the check for the converter above throws a different one.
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
    // Copied from the open descriptor rather than by path: the thread no longer has the caller's
    // identity, and the name could by now lead to another file.
    work.copyIn(input, "source/" + name);

    // A snapshot taken under the lock; a later setTiming does not change the time-out of this run.
    const Timing current = getTiming();
    CommandLine command(DataHandler::getSettings()->getViewOnlyLocation());
    command.args({"-f", "pdf", "--enableCache", "t", "--maxExcelCellCount", "250000", "-o", work.path(), copy});
    ZLOG_TRACE << "Conversion command=" << command.toString();
    const int64_t start = TimeTools::nowMillis();
    char buffer[4096];
    const int status = FileTools::runCommandAs(command, account, work.path(), buffer, sizeof buffer, nullptr,
                                               std::string(), current.conversionTimeoutMillis);
    ZLOG_TRACE << "(TIME) Elapsed for conversion: " << (TimeTools::nowMillis() - start) / 1000.0
               << " seconds";
    if (status != 0) {
        ZLOG_TRACE << "Conversion returned error code=" << status;
        throw view_only_conversion_exception("Conversion failure, error code=" + std::to_string(status));
    }

    const std::string ownExtension = sourceFile.getExtension();
    // Swaps the source's own extension for the one found for the requested type. This must match
    // the name the converter gives its output at the top of the work folder.
    const std::string resultName = name.substr(0, name.size() - ownExtension.size()) + "." + extension;
    const std::string result = guard.file(resultName);
    struct stat st;
    if (!work.copyOut(resultName, result) || ::stat(result.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        throw view_only_conversion_exception(systemError("Conversion result missing", result));
    // An exit status of 0 is not enough: an empty result also counts as a failed conversion.
    if (st.st_size == 0) throw view_only_conversion_exception("Conversion failure, zero length file length");
    ZLOG_TRACE << "Conversion complete, file=" << result << ", size=" << st.st_size << " bytes";
    // Set only after the result has passed its checks. Up to the release the folder belongs to
    // guard; from there on its removal is the caller's task.
    outDir = folder;
    guard.release();

    const std::string debugCopy = DataHandler::getSettings()->getViewOnlyDebug();
    if (!debugCopy.empty()) {
        ZLOG_INFO << "Copying conversion to debug file: " << debugCopy;
        Descriptor converted(::open(result.c_str(), O_RDONLY | O_CLOEXEC));
        if (converted.fd < 0) throw view_only_conversion_exception(systemError("Cannot open", result));
        copyFromDescriptor(converted.fd, debugCopy, true);
    }
    return result;
}

}  // namespace tov_shared
