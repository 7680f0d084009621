#include "common/ZLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>

#include <boost/system/error_code.hpp>

#include "common/File.h"
#include "common/FileTools.h"

namespace tov_shared {

namespace {

const char* const kLevelNames[] = {"TRACE", "DEBUG1", "DEBUG2", "DEBUG3",
                                   "INFO",  "WARNING", "ERROR", "FATAL"};

// Log lines name every account's folders and files: the folder and files
// are the process's and its group's only. Nobody else may write there
// either, or a local user could plant links.
constexpr mode_t kLogDirMode = 0750;
constexpr mode_t kLogFileMode = 0640;

bool fileExists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

int64_t fileSize(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return -1;
    return static_cast<int64_t>(st.st_size);
}

// The queue's text memory kept from one drain to the next.
constexpr size_t kKeptQueueText = 1 << 20;

// A line that wakes the consumer this soon after its last pass is part of a
// stream (a copy of many small files logs one per file): the consumer then
// gathers the stream's lines for a moment, asleep, and writes them in one
// pass, so neither the producers nor the consumer pay a wake per line. A
// line that comes alone is written at once, as before.
constexpr std::chrono::microseconds kStreamGap(500);
constexpr std::chrono::microseconds kGatherTime(1000);
constexpr size_t kGatherLines = 256;
bool consumerGathering = false;  // guarded by ZLog::pendingmtx
unsigned flushesWaiting = 0;     // guarded by ZLog::pendingmtx

bool endsWithLogIgnoringCase(const std::string& name) {
    if (name.size() < 4) return false;
    const char* tail = name.c_str() + name.size() - 4;
    return tail[0] == '.' && (tail[1] | 0x20) == 'l' && (tail[2] | 0x20) == 'o' &&
           (tail[3] | 0x20) == 'g';
}

}  // namespace

// ---- LogFileStream ----------------------------------------------------------

LogFileStream::~LogFileStream() {
    flush();
    if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<LogFileStream> LogFileStream::open(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC,
                    kLogFileMode);
    if (fd < 0) return nullptr;
    // The mode is set on the descriptor, so neither the umask nor a file
    // swapped in after the open can change which file gets the mode.
    ::fchmod(fd, kLogFileMode);
    auto stream = std::make_unique<LogFileStream>(fd, path);
    struct stat st;
    if (::fstat(fd, &st) == 0) stream->size_ = static_cast<int64_t>(st.st_size);
    return stream;
}

void LogFileStream::append(std::string_view text) {
    buffer_ += text;
    size_ += static_cast<int64_t>(text.size());
    if (buffer_.size() >= 65536) flush();
}

bool LogFileStream::flush() {
    if (buffer_.empty()) return true;
    const size_t counted = buffer_.size();  // the bytes append added to size_
    // After a refusal the file first says what it lacks, on a line of its own.
    size_t note = 0;
    if (lostLines_ > 0) {
        std::string text = endsInsideLine_ ? "\n" : "";
        ZLog::appendHeader(text, LOG_ERROR, __FILE__, __LINE__);
        text += std::to_string(lostLines_) + " log lines were lost: " + lostCause_ + "\n";
        buffer_.insert(0, text);
        note = text.size();
    }
    size_t done = 0;
    int error = 0;
    while (done < buffer_.size()) {
        const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            break;
        }
        done += static_cast<size_t>(n);
    }
    size_ += static_cast<int64_t>(done) - static_cast<int64_t>(counted);
    if (done > 0) endsInsideLine_ = buffer_[done - 1] != '\n';
    if (done >= note) lostLines_ = 0;  // the count is in the file
    if (error == 0) {
        buffer_.clear();
        lostCause_.clear();
        return true;
    }
    // The lines not wholly written are lost, like lines for a file that
    // cannot be opened; keeping them would hold memory for as long as the
    // disk stays full.
    const size_t from = std::max(done, note);
    lostLines_ += static_cast<uint64_t>(
        std::count(buffer_.begin() + static_cast<std::ptrdiff_t>(from), buffer_.end(), '\n'));
    if (lostCause_.empty()) {
        lostCause_ = std::strerror(error);
        ZLog::reportOnErrorOutputs("Log file " + path_ + " cannot be written: " + lostCause_ +
                                   "; lines are lost until it can");
    }
    buffer_.clear();
    return false;
}

// ---- statics ----------------------------------------------------------------

// First, so that it outlives the streams, whose last flush may report.
std::string ZLog::errorReports;
std::atomic<int> ZLog::reportingLevel{LOG_INFO};
int64_t ZLog::logFileSize = 1048576;
int ZLog::logFileCount = 5;
std::atomic<bool> ZLog::logConsole{true};
std::atomic<bool> ZLog::logFile{false};
std::atomic<bool> ZLog::addSourceLocation{false};
std::atomic<bool> ZLog::addThreadID{true};
std::string ZLog::logPath;
std::string ZLog::custom_logpath;
std::string ZLog::logFilename;
std::string ZLog::activeFilename;
std::string ZLog::permitFilename;
std::unique_ptr<LogFileStream> ZLog::activeStream;
int ZLog::logFileIndex = 0;
int64_t ZLog::processedLineCount = 0;
std::atomic<bool> ZLog::closed{false};
std::atomic<bool> ZLog::disabled{false};
std::atomic<bool> ZLog::initialized{false};
std::vector<LOGENTRY> ZLog::pending;
std::string ZLog::pendingText;
std::mutex ZLog::pendingmtx;
std::mutex ZLog::mtx;
std::condition_variable& ZLog::cond = *new std::condition_variable;
std::condition_variable& ZLog::written = *new std::condition_variable;
bool ZLog::consumerRunning = false;
uint64_t ZLog::queuedLines = 0;
uint64_t ZLog::writtenLines = 0;
std::thread ZLog::pump;
std::atomic<std::thread::id> ZLog::pumpId{std::thread::id()};
std::string ZLog::lastOpenFailure;
bool ZLog::consumerAsleep = false;
std::string ZLog::consoleBuffer;
std::map<std::string, std::unique_ptr<FileSyncMembers>> ZLog::fsyncs;

namespace {
std::mutex& pathMutex() {
    static std::mutex m;
    return m;
}
}  // namespace

namespace {
// The current second's text, formatted once per second and thread.
const std::string& currentSecond() {
    thread_local std::time_t cachedSecond = -1;
    thread_local std::string cachedText;
    std::time_t now = std::time(nullptr);
    if (now != cachedSecond) {
        std::tm tm{};
        gmtime_r(&now, &tm);
        char buf[32];
        size_t n = std::strftime(buf, sizeof(buf), "%d-%m-%y %H:%M:%S", &tm);
        cachedText.assign(buf, n);
        cachedSecond = now;
    }
    return cachedText;
}
}  // namespace

// ---- per-line object --------------------------------------------------------

// An output stream that appends to a string it owns. Built once per thread
// (a stream's construction and locale lookup cost more than a line), its
// text is copied into the queue at the end of each line and its memory
// serves the thread's next line.
class LineBuffer : public std::streambuf {
public:
    std::string text;

protected:
    int_type overflow(int_type c) override {
        if (!traits_type::eq_int_type(c, traits_type::eof())) text.push_back(traits_type::to_char_type(c));
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        text.append(s, static_cast<size_t>(n));
        return n;
    }
};

struct LineStream {
    LineBuffer buffer;
    std::ostream stream{&buffer};
    bool busy = false;

    // A fresh line: empty text, the stream's default format (a caller's
    // std::hex must not carry over to the thread's next line).
    void begin() {
        busy = true;
        buffer.text.clear();
        if (buffer.text.capacity() > kLineKeep) buffer.text.shrink_to_fit();
        buffer.text.reserve(kLineReserve);
        stream.clear();
        stream.flags(std::ios_base::skipws | std::ios_base::dec);
        stream.precision(6);
        stream.width(0);
        stream.fill(' ');
    }

    static constexpr size_t kLineReserve = 192;
    // A line longer than this (a dump) does not keep its memory for the
    // thread's life.
    static constexpr size_t kLineKeep = 16384;
};

namespace {
thread_local LineStream threadLine;
}  // namespace

ZLog::ZLog(const char* source, uint64_t lineNumber, const std::string& targetLog)
    : os(nullptr), enabled(true), target(targetLog), sourceFile(source ? source : ""), line(lineNumber) {
    if (!threadLine.busy) {
        os = &threadLine;
    } else {
        ownStream = std::make_unique<LineStream>();
        os = ownStream.get();
    }
    os->begin();
}

ZLog::~ZLog() {
    if (enabled && !disabled && (logFile || logConsole)) {
        os->buffer.text.push_back('\n');
        enqueue(os->buffer.text, target);
    }
    os->buffer.text.clear();
    os->busy = false;
}

std::ostream& ZLog::get(int level) {
    if ((!logConsole && !logFile) || level < reportingLevel || closed) {
        enabled = false;
        return os->stream;
    }
    enabled = true;
    appendHeader(os->buffer.text, level, sourceFile, line);
    return os->stream;
}

void ZLog::appendHeader(std::string& text, int level, const char* sourceFile, uint64_t line) {
    // The header goes straight into the text, without the stream.
    text += currentSecond();
    text += " [";
    if (level >= LOG_TRACE && level <= LOG_FATAL) text += kLevelNames[level];
    text += "] ";
    if (addSourceLocation) {
        text += '[';
        text += sourceFile;
        text += ':';
        text += std::to_string(line);
        text += "] ";
    }
    if (addThreadID) {
        thread_local const std::string tid =
            "<" + std::to_string(static_cast<long>(::syscall(SYS_gettid))) + "> ";
        text += tid;
    }
}

std::string ZLog::levelName(int level) {
    if (level < LOG_TRACE || level > LOG_FATAL) return "";
    return kLevelNames[level];
}

int ZLog::levelFromString(const std::string& name) {
    for (int i = LOG_TRACE; i <= LOG_FATAL; ++i) {
        if (name == kLevelNames[i]) return i;
    }
    ZLOG_WARNING << "Unknown logging level '" << name << "'. Using INFO level as default.";
    return LOG_INFO;
}

std::string ZLog::timestamp() { return currentSecond(); }

// ---- start and stop ---------------------------------------------------------

void ZLog::init(const std::string& name, bool toFile, bool toConsole, int level, int fileCount,
                int64_t fileSize) {
    // A second start (a forked child's own logger) holds for the lines after
    // it: the consumer stops while the settings change, and the file is
    // chosen anew under the new name.
    const bool wasRunning = isRunning();
    if (wasRunning) shutdown();
    logFilename = name;
    logConsole = toConsole;
    logFile = toFile;
    logFileCount = fileCount;
    logFileSize = fileSize;
    reportingLevel = level;

    std::string fileFailure;
    if (logFile) {
        {
            std::lock_guard<std::mutex> g(pathMutex());
            logPath = !custom_logpath.empty() ? custom_logpath
                                              : FileTools::getDataDir() + "/" + ".vessolin";
        }
        try {
            // Throws the system error code itself when the folder cannot be made.
            File(logPath).createDirectories(true);
            ::chmod(logPath.c_str(), kLogDirMode);
        } catch (const boost::system::error_code&) {
            logFile = false;
        } catch (const std::exception& e) {
            logFile = false;
            fileFailure = e.what();
        } catch (...) {
            logFile = false;
        }
    }
    if (wasRunning) {
        closeActiveStream();
        activeFilename.clear();
        permitFilename.clear();
        restart();
    } else if (!pump.joinable()) {
        startConsumer();
    }
    if (!fileFailure.empty()) ZLOG_ERROR << "Logging to file disabled: " << fileFailure;
}

void ZLog::startConsumer() {
    {
        std::lock_guard<std::mutex> p(pendingmtx);
        consumerRunning = true;
    }
    pump = std::thread(&ZLog::consumer);
}

void ZLog::flush() {
    if (!pump.joinable() || std::this_thread::get_id() == pumpId.load()) return;
    // Every line queued before this call is written and flushed when the
    // consumer has counted it; it signals after each drain.
    std::unique_lock<std::mutex> p(pendingmtx);
    const uint64_t target = queuedLines;
    // A gathering consumer writes at once for a waiting flush.
    ++flushesWaiting;
    if (consumerGathering) cond.notify_one();
    written.wait(p, [target] { return writtenLines >= target || !consumerRunning; });
    --flushesWaiting;
}

void ZLog::shutdown() {
    flush();
    {
        std::lock_guard<std::mutex> p(pendingmtx);
        if (!closed) {
            closed = true;
            cond.notify_one();
        }
    }
    if (pump.joinable() && std::this_thread::get_id() != pump.get_id()) pump.join();
}

void ZLog::restart() {
    if (!closed) return;
    if (pump.joinable()) pump.join();
    closed = false;
    startConsumer();
}

bool ZLog::isRunning() {
    std::lock_guard<std::mutex> p(pendingmtx);
    return consumerRunning && !closed;
}

void ZLog::disable() { disabled = true; }

void ZLog::discardQueued() {
    std::lock_guard<std::mutex> p(pendingmtx);
    writtenLines += pending.size();
    pending.clear();
    pendingText.clear();
}

std::string ZLog::getCustomLogPath() {
    std::lock_guard<std::mutex> g(pathMutex());
    return custom_logpath;
}

void ZLog::setCustomLogPath(const std::string& path) {
    std::lock_guard<std::mutex> g(pathMutex());
    custom_logpath = path;
}

std::string ZLog::getLogPath() {
    std::lock_guard<std::mutex> g(pathMutex());
    return logPath;
}

// ---- queue and consumer -----------------------------------------------------

void ZLog::enqueue(std::string_view text, const std::string& targetLog) {
    std::unique_lock<std::mutex> p(pendingmtx);
    if (closed) return;
    pendingText += text;
    pending.push_back(LOGENTRY{text.size(), targetLog});
    ++queuedLines;
    // Only the line that finds the consumer asleep wakes it, and says so:
    // until it has taken the queue, later lines just join it. A consumer
    // that is awake (draining, or about to look at the queue) needs no
    // wake, and the consumer's own lines meet it awake. A gathering one is
    // woken only by the line that fills its batch.
    const bool wake = consumerAsleep || (consumerGathering && pending.size() == kGatherLines);
    consumerAsleep = false;
    p.unlock();
    if (wake) cond.notify_one();
}

void ZLog::consumer() {
    pumpId = std::this_thread::get_id();
    initialized = true;
    bool passed = false;
    std::chrono::steady_clock::time_point lastPass;
    for (;;) {
        try {
            {
                std::unique_lock<std::mutex> p(pendingmtx);
                while (pending.empty() && !closed) {
                    consumerAsleep = true;
                    cond.wait(p);
                }
                consumerAsleep = false;
                if (closed && pending.empty()) break;
                if (passed && !closed && flushesWaiting == 0 &&
                    std::chrono::steady_clock::now() - lastPass < kStreamGap) {
                    consumerGathering = true;
                    cond.wait_for(p, kGatherTime,
                                  [] { return closed || flushesWaiting > 0 || pending.size() >= kGatherLines; });
                    consumerGathering = false;
                }
            }
            // mtx is held for the whole drain: getLogFiles() sees either no
            // drain or a finished one, never a rotation half done.
            std::lock_guard<std::mutex> g(mtx);
            drainQueue();
        } catch (...) {
            // One failed pass must not end the logger.
        }
        passed = true;
        lastPass = std::chrono::steady_clock::now();
    }
    pumpId = std::thread::id();
    std::lock_guard<std::mutex> p(pendingmtx);
    consumerRunning = false;
    writtenLines = queuedLines;  // anything left can no longer be written
    written.notify_all();
}

void ZLog::drainQueue() {
    // Two vectors trade places with the queue, so their capacity is reused
    // and a pass allocates nothing for the entries themselves. The batch is
    // the consumer thread's own: a process-wide one would be destroyed at
    // exit while the consumer may still be draining.
    thread_local std::vector<LOGENTRY> batch;
    thread_local std::string batchText;
    uint64_t taken = 0;
    for (;;) {
        batch.clear();
        // A burst's text is not kept for the process's life.
        if (batchText.capacity() > kKeptQueueText) std::string().swap(batchText);
        batchText.clear();
        {
            std::lock_guard<std::mutex> p(pendingmtx);
            batch.swap(pending);
            batchText.swap(pendingText);
            taken += batch.size();
        }
        if (batch.empty()) {
            flushOutputs();
            std::lock_guard<std::mutex> p(pendingmtx);
            writtenLines += taken;
            written.notify_all();
            return;
        }
        size_t at = 0;
        for (LOGENTRY& entry : batch) {
            const std::string_view text(batchText.data() + at, entry.length);
            at += entry.length;
            writeLine(text);
            if (entry.target.empty() || !logFile) continue;

            auto& slot = fsyncs[entry.target];
            if (!slot) {
                slot = std::make_unique<FileSyncMembers>();
                slot->logFilename = entry.target;
            }
            FileSyncMembers& fs = *slot;
            fs.savedProcessedLineCount = processedLineCount;
            fs.savedActiveFilename = activeFilename;
            fs.savedActiveStream = std::move(activeStream);
            fs.savedLogFilename = logFilename;
            fs.savedLogFileIndex = logFileIndex;
            fs.savedLogConsole = logConsole;

            processedLineCount = fs.processedLineCount;
            activeFilename = fs.activeFilename;
            activeStream = std::move(fs.activeStream);
            logFilename = fs.logFilename;
            logFileIndex = fs.logFileIndex;
            logConsole = false;

            writeLine(text);

            fs.processedLineCount = processedLineCount;
            fs.activeFilename = activeFilename;
            fs.activeStream = std::move(activeStream);
            fs.logFileIndex = logFileIndex;

            processedLineCount = fs.savedProcessedLineCount;
            activeFilename = fs.savedActiveFilename;
            activeStream = std::move(fs.savedActiveStream);
            logFilename = fs.savedLogFilename;
            logFileIndex = fs.savedLogFileIndex;
            logConsole = fs.savedLogConsole;
        }
    }
}

// ---- files ------------------------------------------------------------------

std::string ZLog::logFileName(int index) {
    return logFilePath(logFilename + "." + std::to_string(index) + ".log");
}

std::string ZLog::logFilePath(const std::string& fileName) {
    std::lock_guard<std::mutex> g(pathMutex());
    return (!custom_logpath.empty() ? custom_logpath : logPath) + "/" + fileName;
}

void ZLog::closeActiveStream() { activeStream.reset(); }

void ZLog::flushOutputs() {
    if (!consoleBuffer.empty()) {
        std::fwrite(consoleBuffer.data(), 1, consoleBuffer.size(), stdout);
        std::fflush(stdout);
        consoleBuffer.clear();
    }
    if (activeStream) activeStream->flush();
    for (auto& target : fsyncs) {
        if (target.second->activeStream) target.second->activeStream->flush();
    }
    if (!errorReports.empty()) {
        std::fputs(errorReports.c_str(), stderr);
        if (logConsole) {
            std::fputs(errorReports.c_str(), stdout);
            std::fflush(stdout);
        }
        errorReports.clear();
    }
}

void ZLog::reportOnErrorOutputs(const std::string& message) {
    errorReports += timestamp() + " [ERROR] " + message + "\n";
}

void ZLog::reportFileFailure(const std::string& message) {
    logFile = false;
    ZLOG_ERROR << message;
}

bool ZLog::openActiveStream() {
    closeActiveStream();
    activeStream = LogFileStream::open(activeFilename);
    permitFilename = activeFilename;
    if (!activeStream) {
        // Reported once per file, so a file that stays unopenable does not
        // flood the console; the open is tried again when the file is chosen anew.
        if (lastOpenFailure != activeFilename) {
            lastOpenFailure = activeFilename;
            reportOnErrorOutputs("Cannot open log file " + activeFilename + ": " + std::strerror(errno));
        }
        return false;
    }
    if (lastOpenFailure == activeFilename) lastOpenFailure.clear();
    return true;
}

void ZLog::writeLine(std::string_view text) {
    ++processedLineCount;
    if (logConsole) {
        consoleBuffer += text;
        if (consoleBuffer.size() >= 65536) flushOutputs();
    }
    if (!logFile) return;
    try {
        selectActiveFile();
        if (!logFile || activeFilename.empty()) return;
        if (activeFilename != permitFilename || !activeStream) {
            if (!openActiveStream()) return;
        }
        activeStream->append(text);
    } catch (const std::exception& e) {
        reportFileFailure(std::string("Logging to file disabled: ") + e.what());
    } catch (...) {
        reportFileFailure("Logging to file disabled due to unknown exception");
    }
}

void ZLog::selectActiveFile() {
    if (processedLineCount % 100 != 0 && !activeFilename.empty()) return;
    if (activeStream) activeStream->flush();

    if (!activeFilename.empty() && !fileExists(activeFilename)) {
        // The file vanished: search afresh.
        activeFilename.clear();
        permitFilename.clear();
    }

    if (activeFilename.empty()) {
        if (logFileCount <= 0) {
            rotate();
            return;
        }
        bool found = false;
        for (int n = 0; n < logFileCount; ++n) {
            logFileIndex = n;
            activeFilename = logFileName(n);
            if (!fileExists(activeFilename)) {
                found = true;
                break;
            }
        }
        if (!found) {
            rotate();
            return;
        }
    }

    // The open stream counts what it wrote; only a file not open is looked at.
    int64_t size = activeStream && activeFilename == permitFilename ? activeStream->size()
                                                                    : fileSize(activeFilename);
    if (size >= logFileSize) {
        ++logFileIndex;
        if (logFileIndex >= logFileCount) {
            rotate();
        } else {
            activeFilename = logFileName(logFileIndex);
            permitFilename.clear();
            ::unlink(activeFilename.c_str());
        }
    }
}

void ZLog::rotate() {
    closeActiveStream();
    ::unlink(logFileName(0).c_str());
    for (int n = 1; n < logFileCount; ++n) {
        std::string from = logFileName(n);
        if (::rename(from.c_str(), logFileName(n - 1).c_str()) != 0) {
            // A file missing from the sequence is a gap to step over, not a
            // reason to stop logging to files.
            if (errno == ENOENT) continue;
            reportFileFailure("Logging to file disabled, rotate file error ");
            return;
        }
    }
    logFileIndex = logFileCount > 0 ? logFileCount - 1 : 0;
    activeFilename = logFileName(logFileIndex);
    permitFilename.clear();
}

std::vector<std::string> ZLog::getLogFiles() {
    std::lock_guard<std::mutex> g(mtx);
    std::string dir;
    {
        std::lock_guard<std::mutex> p(pathMutex());
        dir = !custom_logpath.empty() ? custom_logpath : logPath;
    }
    std::vector<std::string> files;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (endsWithLogIgnoringCase(name)) files.push_back(logFilePath(name));
    }
    return files;
}

}  // namespace tov_shared

namespace tov_shared {
namespace {
// A program that returns from main without ZLog::shutdown must not end with a
// running consumer thread owned by a static (std::terminate). Defined after
// the statics above, so it is destroyed before them.
struct ConsumerStopper {
    ~ConsumerStopper() { ZLog::shutdown(); }
} consumerStopper;
}  // namespace
}  // namespace tov_shared
