// The one logger of both programs. A log statement builds a short-lived ZLog
// for one line; the line is formatted on the calling thread and queued, and a
// single consumer thread writes it to standard output and to numbered,
// size-rotated files "<name>.<N>.log". All state is static; there is no
// logger instance.
//
// Use the ZLOG_* macros: they test the level before any text is built.
//   ZLOG_INFO << "Starting " << name;
//   ZLOG_TARGET(tov_shared::LOG_INFO, "vessolin.core.ldap") << "...";
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tov_shared {

enum LogLevel {
    LOG_TRACE = 0,
    LOG_DEBUG1 = 1,
    LOG_DEBUG2 = 2,
    LOG_DEBUG3 = 3,
    LOG_INFO = 4,
    LOG_WARNING = 5,
    LOG_ERROR = 6,
    LOG_FATAL = 7,
};

// An append-only log file held by its descriptor. Opened without following
// symbolic links and kept at mode 0640 whatever the umask.
class LogFileStream {
public:
    LogFileStream(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    ~LogFileStream();
    LogFileStream(const LogFileStream&) = delete;
    LogFileStream& operator=(const LogFileStream&) = delete;
    static std::unique_ptr<LogFileStream> open(const std::string& path);
    // Lines are gathered and written with one system call per drain pass
    // (or every 64 KiB), before any size check, rotation or switch of file.
    void append(std::string_view text);
    // False when the file refused the lines (a full disk): they are lost,
    // never retried. The first refusal is told on the error outputs; the
    // first write that succeeds again begins with a line counting the lost.
    bool flush();
    // Size of the file: its size when opened plus every byte written since,
    // so the size check needs no system call.
    int64_t size() const { return size_; }

private:
    int fd_;
    std::string path_;
    int64_t size_ = 0;
    std::string buffer_;
    // Lines refused since the file last took a write, and the first cause.
    uint64_t lostLines_ = 0;
    std::string lostCause_;
    bool endsInsideLine_ = false;  // a refused write left part of a line
};

// The text of one line being built, reused line after line by its thread.
struct LineStream;

// One queued line: its text, newline included, is the next `length` bytes
// of the queue's text.
struct LOGENTRY {
    size_t length = 0;
    std::string target;  // empty: main log only
};

// File state of one target log, and a save area for the main log's state
// while a target line is written.
struct FileSyncMembers {
    int64_t processedLineCount = 0;
    std::string activeFilename;
    std::unique_ptr<LogFileStream> activeStream;
    std::string logFilename;
    int logFileIndex = 0;

    int64_t savedProcessedLineCount = 0;
    std::string savedActiveFilename;
    std::unique_ptr<LogFileStream> savedActiveStream;
    std::string savedLogFilename;
    int savedLogFileIndex = 0;
    bool savedLogConsole = false;
};

class ZLog {
public:
    // sourceFile is the log site's __FILE__ text: it must outlive the object.
    ZLog(const char* sourceFile, uint64_t line, const std::string& target);
    virtual ~ZLog();
    ZLog(const ZLog&) = delete;
    ZLog& operator=(const ZLog&) = delete;

    // Writes the header when the level is enabled and returns the line stream.
    std::ostream& get(int level);

    static bool isEnabled(int level) { return level >= reportingLevel.load(std::memory_order_relaxed); }

    static void init(const std::string& name, bool toFile, bool toConsole, int level,
                     int fileCount, int64_t fileSize);
    static int levelFromString(const std::string& name);
    static std::string levelName(int level);
    static std::string timestamp();

    static std::vector<std::string> getLogFiles();
    static std::string logFilePath(const std::string& fileName);
    static std::string logFileName(int index);

    static void flush();
    static void shutdown();
    static void restart();
    // Whether a consumer runs and takes lines. Who forks without exec stops a
    // running one first and restarts it on both sides.
    static bool isRunning();
    static void disable();
    // Drops the lines waiting in the queue. For a forked child that must not
    // write what its parent had queued (tests).
    static void discardQueued();

    static std::string boolToString(bool value) { return value ? "true" : "false"; }
    static std::wstring boolToWString(bool value) { return value ? L"true" : L"false"; }

    static int getReportingLevel() { return reportingLevel; }
    static void setReportingLevel(int level) { reportingLevel = level; }
    static bool getAddSourceLocation() { return addSourceLocation; }
    static void setAddSourceLocation(bool value) { addSourceLocation = value; }
    static bool getAddThreadID() { return addThreadID; }
    static void setAddThreadID(bool value) { addThreadID = value; }
    static std::string getCustomLogPath();
    static void setCustomLogPath(const std::string& path);
    static std::string getLogPath();
    static bool isInitialized() { return initialized; }

private:
    static void enqueue(std::string_view text, const std::string& target);
    static void consumer();
    static void startConsumer();
    static void drainQueue();
    static void writeLine(std::string_view text);
    static void selectActiveFile();
    static void rotate();
    static void closeActiveStream();
    static bool openActiveStream();
    static void reportFileFailure(const std::string& message);
    static void flushOutputs();
    static void appendHeader(std::string& text, int level, const char* sourceFile, uint64_t line);
    friend class LogFileStream;
    // Told on standard error and, when on, the console at the end of the
    // drain pass, whichever log's file failed (a target's writes have the
    // console off).
    static void reportOnErrorOutputs(const std::string& message);

    // The line text: the thread's reused stream, or one of the object's own
    // when a line is built while building another (a log call inside <<).
    LineStream* os;
    std::unique_ptr<LineStream> ownStream;
    bool enabled;
    std::string target;
    const char* sourceFile;
    uint64_t line;

    static std::atomic<int> reportingLevel;
    static int64_t logFileSize;
    static int logFileCount;
    static std::atomic<bool> logConsole;
    static std::atomic<bool> logFile;
    static std::atomic<bool> addSourceLocation;
    static std::atomic<bool> addThreadID;
    static std::string logPath;
    static std::string custom_logpath;
    static std::string logFilename;
    static std::string activeFilename;
    static std::string permitFilename;
    static std::unique_ptr<LogFileStream> activeStream;
    static int logFileIndex;
    static int64_t processedLineCount;
    static std::atomic<bool> closed;
    static std::atomic<bool> disabled;
    static std::atomic<bool> initialized;
    static std::vector<LOGENTRY> pending;
    // The queued lines' texts, one after another: a line is handed over by
    // copying it in, and the thread's own buffer keeps its memory.
    static std::string pendingText;
    // Guards pending, pendingText and the counters below. Producers hold it only to
    // append; the consumer takes the whole queue at once and writes it
    // without the lock, so it may log (append) while writing.
    static std::mutex pendingmtx;
    static std::mutex mtx;
    // Never destroyed: a thread never joined may still notify while the
    // process exits.
    static std::condition_variable& cond;     // wakes the consumer; with pendingmtx
    static std::condition_variable& written;  // consumer to flush(); with pendingmtx
    static std::thread pump;
    static std::atomic<std::thread::id> pumpId;
    // The consumer sleeps on cond with the queue empty and no line has woken
    // it yet; guarded by pendingmtx.
    static bool consumerAsleep;
    static bool consumerRunning;   // guarded by pendingmtx
    static uint64_t queuedLines;   // lines ever queued; guarded by pendingmtx
    static uint64_t writtenLines;  // of those, written and flushed; guarded by pendingmtx
    static std::string consoleBuffer;  // consumer only
    static std::string lastOpenFailure;
    static std::string errorReports;  // consumer only
    static std::map<std::string, std::unique_ptr<FileSyncMembers>> fsyncs;
};

}  // namespace tov_shared

// A for statement rather than if/else, so that an unbraced `if (x) ZLOG_INFO ...;`
// carries no dangling else.
#define ZLOG_TARGET(level, target)                                                   \
    for (bool zlog_once_ = ::tov_shared::ZLog::isEnabled(level); zlog_once_;         \
         zlog_once_ = false)                                                         \
    ::tov_shared::ZLog(__FILE__, __LINE__, (target)).get(level)

#define ZLOG(level) ZLOG_TARGET(level, std::string())

#define ZLOG_TRACE ZLOG(::tov_shared::LOG_TRACE)
#define ZLOG_DEBUG1 ZLOG(::tov_shared::LOG_DEBUG1)
#define ZLOG_DEBUG2 ZLOG(::tov_shared::LOG_DEBUG2)
#define ZLOG_DEBUG3 ZLOG(::tov_shared::LOG_DEBUG3)
#define ZLOG_INFO ZLOG(::tov_shared::LOG_INFO)
#define ZLOG_WARNING ZLOG(::tov_shared::LOG_WARNING)
#define ZLOG_ERROR ZLOG(::tov_shared::LOG_ERROR)
#define ZLOG_FATAL ZLOG(::tov_shared::LOG_FATAL)
