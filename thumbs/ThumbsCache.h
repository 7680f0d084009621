// The process's disk cache of generated thumbnails: one file per thumbnail
// in the thumbnail folder and the index "thumbs.ini" beside them, so that a
// thumbnail of an unchanged source is found again, also after a restart. It
// keeps the bytes it is given; it never makes or reads images.
//
// Every file of the cache is the process's own: callers hold the process's
// file-system identity while they call in (save switches to it itself).
//
// Locking: mtx guards every member below it. load, save, getThumbnail and
// putThumbnail hold it for their whole run, file work and purges included;
// the private helpers run with it held and never take it. A device takes
// its own lock before this one, never after; nothing here calls back out
// but the clock handed in, which must not call the cache. load runs once at
// start-up, before any other thread uses the cache. stopMtx keeps stops one
// at a time and is taken before mtx.
//
// The index is written after changes, at most one delay after the first
// unsaved change, by a saver thread the object owns and joins; and by save
// and stop. With "thumbnails.active" off nothing is read, written or kept.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "thumbs/ThumbsCacheEntry.h"

namespace tov_shared {

class CfgSettings;
class User;

class ThumbsCache {
public:
    // What the process's instance takes from the process; tests give their own.
    struct Options {
        const CfgSettings* settings = nullptr;  // none: DataHandler's settings
        std::function<int64_t()> clock;         // none: TimeTools::nowSeconds
        std::chrono::milliseconds saveDelay{10000};
    };

    static const char* const INDEX_FILE;          // "thumbs.ini"
    static const int64_t AGE_PURGE_INTERVAL = 43200;  // seconds between age purges
    static const int64_t MAX_AGE = 2592000;           // unused this long: purged

    ThumbsCache();
    explicit ThumbsCache(Options options);
    ~ThumbsCache();  // ends and joins the saver, without a save
    ThumbsCache(const ThumbsCache&) = delete;
    ThumbsCache& operator=(const ThumbsCache&) = delete;

    // The cache the agent's services installed (InstalledInstance), else
    // the process's default one.
    static ThumbsCache& getInstance();

    // Reads the index; never throws. Entries of another name form, with a
    // path the index cannot hold, or whose file is missing are left out;
    // files of the cache's name form that no entry names are deleted. Runs
    // the age purge after an index was read.
    void load();
    // Writes the index whole. user: the account whose identity the calling
    // thread holds; the write runs under the process's identity and the
    // thread gets its identity back on every way out. Never throws.
    void save(User* user = nullptr);
    // Writes the index as save does, ends the saver and joins it. Afterwards
    // nothing is stored or saved: putThumbnail refuses, save does nothing;
    // lookups still answer. A second call waits for the first and does
    // nothing more.
    void stop();
    // The thumbnail's bytes (size set) or none on a miss. A source changed
    // in size or modification time, or a thumbnail file that cannot be read,
    // drops the entry. Throws the file-system error when the source's size
    // or the folder cannot be had.
    std::unique_ptr<char[]> getThumbnail(const std::string& path, int64_t width, int64_t height,
                                         bool bestFit, uint64_t& size);
    // False when refused: inactive, count not below "thumbnails.max-thumb-size",
    // a path the index cannot hold, the key already cached, or the file not
    // written. Throws as getThumbnail, and when no random name can be drawn.
    bool putThumbnail(const std::string& path, int64_t width, int64_t height, bool bestFit,
                      const char* bytes, uint64_t count);

    // "[path][WxH][bestfit]" or "[path][WxH][crop]".
    static std::string makeKey(const std::string& path, int64_t width, int64_t height, bool bestFit);
    // The cache's own file-name form: a lower-case canonical UUID, 36 characters.
    static bool isThumbnailName(const std::string& name);
    // Kept in the index unchanged: no line break, no blank at either end.
    static bool isIndexablePath(const std::string& path);

    // The thumbnail folder, fixed at the first call and created on every one.
    std::string getFolder();
    size_t getEntryCount() const;
    int64_t getTotalSize() const;

private:
    bool active() const;
    // The saver thread's loop; takes mtx itself.
    void saveLoop();
    // Every helper below runs with mtx held.
    std::string folderLocked();
    bool hasThumbnailName(const std::string& name) const;
    std::string newThumbnailName() const;
    std::string thumbnailPath(const std::string& name);
    void loadEntries(const std::string& indexPath);
    void removeStrayFiles();
    void removeThumbnail(const std::string& key, const ThumbsCacheEntry& entry);
    void purgeLRU();
    void purgeOld();
    void purgeOldWhenDue(int64_t now);
    void writeIndex();
    void saveLocked(User* user);
    // stop, with or without the index written; takes stopMtx and mtx.
    void end(bool saveIndex);
    void changed();

    const CfgSettings& settings;
    const std::function<int64_t()> clock;
    const std::chrono::milliseconds saveDelay;

    mutable std::mutex mtx;
    std::string folder;
    std::map<std::string, ThumbsCacheEntry> entries;
    // Bytes each entry's file added to totalSize, taken back at its removal.
    std::map<std::string, uint64_t> counted;
    int64_t totalSize = 0;
    int64_t lastAgePurge = 0;

    // The saver; guarded by mtx.
    std::condition_variable saverWake;
    std::thread saver;
    bool dirty = false;
    bool stopping = false;
    std::chrono::steady_clock::time_point dirtySince;

    std::mutex stopMtx;
};

}  // namespace tov_shared
