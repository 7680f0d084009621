/*
 * Keeps finished thumbnails as files with random names in one folder, and an index of them in
 * memory keyed by source path, size and fit. load() fills the index, getThumbnail checks an entry
 * against its source before serving it, and putThumbnail adds entries and may start a purge.
 * Removals go through removeThumbnail, which keeps entries, counted and totalSize in step. All of
 * this is guarded by mtx, which the internal helpers expect to be held already. Changes mark the
 * index dirty for a saver thread that writes it after saveDelay; stop() saves once more and joins
 * that thread.
 */
#include "thumbs/ThumbsCache.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <exception>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include <boost/algorithm/string/trim.hpp>
#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/system/error_code.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "common/File.h"
#include "common/FileTools.h"
#include "common/InstalledInstance.h"
#include "common/TimeTools.h"
#include "common/User.h"
#include "common/ZLog.h"
#include "config/CfgSettings.h"
#include "config/DataHandler.h"

namespace tov_shared {

using boost::property_tree::ptree;

// This name does not have the form isThumbnailName accepts, so the stray file sweep leaves the
// index alone.
const char* const ThumbsCache::INDEX_FILE = "thumbs.ini";

namespace {

// Appended directly to the data directory, hence the leading slash.
const char* const DEFAULT_FOLDER = "/.vessolin/thumbnails";
// Followed by a number that starts at 1: "thumb-1", "thumb-2" and so on.
const char* const SECTION_PREFIX = "thumb-";
// Added to the full index path, so the temporary file lies in the same folder and rename can
// replace the index in one step.
const char* const TEMP_SUFFIX = ".tmp";

// Keys of one index section, in the order they are written.
const char* const KEY_PATH = "path";
const char* const KEY_WIDTH = "width";
const char* const KEY_HEIGHT = "height";
const char* const KEY_BESTFIT = "bestfit";
const char* const KEY_NAME = "name";
// Renewed on each hit; both purges choose their victims by it.
const char* const KEY_LASTUSED = "lastused";
const char* const KEY_CREATED = "created";
// Size in bytes of the source file, not of the thumbnail; the thumbnail's own size is measured
// again at load.
const char* const KEY_SIZE = "size";
// Modification time of the source file; getThumbnail compares it to detect a changed source.
const char* const KEY_MODIFIED = "modified";

// 32 hexadecimal digits and four hyphens.
const size_t UUID_TEXT_LENGTH = 36;

// Keys are not stored: they are made again from the entry's fields.
std::string keyOf(const ThumbsCacheEntry& e) {
    return ThumbsCache::makeKey(e.getPath(), e.getWidth(), e.getHeight(), e.getBestFit());
}

// One whole decimal number, blanks around it allowed; 0 for anything else.
template <typename T>
T readNumber(const ptree& section, const char* key) {
    const boost::optional<std::string> value = section.get_optional<std::string>(key);
    if (!value) return 0;
    const std::string text = boost::algorithm::trim_copy(*value);
    T number = 0;
    const char* end = text.data() + text.size();
    const std::from_chars_result r = std::from_chars(text.data(), end, number);
    // The number must use up the whole text: " 12 " gives 12, while "12px", an empty value or one
    // too large for T gives 0. A modification time read as 0 makes getThumbnail treat the entry as
    // out of date.
    return r.ec == std::errc() && r.ptr == end ? number : 0;
}

// Only an explicit "0" or "false" is a crop.
bool readBestFit(const ptree& section) {
    const boost::optional<std::string> value = section.get_optional<std::string>(KEY_BESTFIT);
    if (!value) return true;
    const std::string text = boost::algorithm::trim_copy(*value);
    return !(text == "0" || text == "false");
}

// The reader never sees half a file: the text goes to a file beside the
// target, which then replaces it.
void replaceWhole(const std::string& path, const std::string& text) {
    const std::string temp = path + TEMP_SUFFIX;
    if (!FileTools::writeFile(temp, text.data(), text.size()))
        throw std::runtime_error("cannot write " + temp);
    const int error = File(temp).rename(path);
    if (error != 0) {
        // On failure the old index is still in place; only the temporary file is cleared away.
        File(temp).remove();
        throw std::runtime_error("cannot replace " + path + ": " + std::strerror(error));
    }
}

}  // namespace

ThumbsCache::ThumbsCache() : ThumbsCache(Options()) {}

// Options left empty fall back to the DataHandler's settings and the system time in seconds. Those
// settings are dereferenced here, so they must exist before a cache is made without its own.
ThumbsCache::ThumbsCache(Options options)
    : settings(options.settings ? *options.settings : *DataHandler::getSettings()),
      clock(options.clock ? std::move(options.clock) : std::function<int64_t()>(&TimeTools::nowSeconds)),
      saveDelay(options.saveDelay) {}

// Not a save: a cache that never loaded its index would write it empty.
ThumbsCache::~ThumbsCache() { end(false); }

void ThumbsCache::stop() { end(true); }

void ThumbsCache::end(bool saveIndex) {
    // Makes a second caller wait until the first has joined the saver, so no call returns while
    // that thread may still use the object.
    std::lock_guard<std::mutex> serial(stopMtx);
    std::thread ending;
    {
        std::lock_guard<std::mutex> lock(mtx);
        // After stop() the destructor ends here.
        if (stopping) return;
        // Must come before stopping is set and while mtx is held, so no change can slip in between
        // the last save and the stop.
        if (saveIndex && active()) saveLocked(nullptr);
        // From here on changed() starts no new saver, although the move below leaves the member
        // without a thread.
        stopping = true;
        // Joined outside mtx, which the saver needs to see stopping.
        ending = std::move(saver);
    }
    saverWake.notify_all();
    // There is no thread to join if nothing ever changed.
    if (ending.joinable()) ending.join();
}

ThumbsCache& ThumbsCache::getInstance() { return InstalledInstance<ThumbsCache>::installedOrDefault(); }

bool ThumbsCache::active() const { return settings.getThumbnailsActive(); }

// For example, "/a.png" at 120 by 80 with best fit gives "[/a.png][120x80][bestfit]". The same
// source has one entry per size and fit.
std::string ThumbsCache::makeKey(const std::string& path, int64_t width, int64_t height, bool bestFit) {
    return "[" + path + "][" + std::to_string(width) + "x" + std::to_string(height) + "][" +
           (bestFit ? "bestfit" : "crop") + "]";
}

// Accepts the lower-case 8-4-4-4-12 form that newThumbnailName produces. Neither a slash nor a dot
// can pass, so an accepted name cannot point outside the folder.
bool ThumbsCache::isThumbnailName(const std::string& name) {
    if (name.size() != UUID_TEXT_LENGTH) return false;
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        const bool hyphenPlace = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphenPlace ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

bool ThumbsCache::isIndexablePath(const std::string& path) {
    // A line break would end the value early in the index file. The empty test also protects
    // front() and back() below.
    if (path.empty() || path.find_first_of("\r\n") != std::string::npos) return false;
    // The index reader trims values: a blank at either end would not come back.
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; };
    return !blank(path.front()) && !blank(path.back());
}

// Takes mtx, which is not recursive; code that already holds the lock must call folderLocked
// instead.
std::string ThumbsCache::getFolder() {
    std::lock_guard<std::mutex> lock(mtx);
    return folderLocked();
}

std::string ThumbsCache::folderLocked() {
    // The path is settled at first use and kept, so a later change of the setting does not move a
    // running cache.
    if (folder.empty()) {
        const std::string configured = settings.getThumbnailsPath();
        folder = configured.empty() ? FileTools::getDataDir() + DEFAULT_FOLDER : configured;
    }
    // Checked on each call, so a folder deleted while the process runs is made again.
    File dir(folder);
    if (!dir.exists()) {
        // Thumbnails show the accounts' private images: a folder the cache makes is the process's alone.
        dir.createDirectories(true);
        ::chmod(folder.c_str(), 0700);
    }
    return folder;
}

std::string ThumbsCache::thumbnailPath(const std::string& name) { return File(folderLocked()).child(name); }

size_t ThumbsCache::getEntryCount() const {
    std::lock_guard<std::mutex> lock(mtx);
    return entries.size();
}

int64_t ThumbsCache::getTotalSize() const {
    std::lock_guard<std::mutex> lock(mtx);
    return totalSize;
}

// Expects mtx held. It scans all entries, as the map is keyed by source and not by file name.
bool ThumbsCache::hasThumbnailName(const std::string& name) const {
    for (const auto& item : entries)
        if (item.second.getName() == name) return true;
    return false;
}

std::string ThumbsCache::newThumbnailName() const {
    // Reads the system's random source; throws when it cannot.
    boost::uuids::random_generator generate;
    std::string name;
    // A name already in the index is drawn again, since two entries sharing a file would lose it
    // together.
    do {
        name = boost::uuids::to_string(generate());
    } while (hasThumbnailName(name));
    return name;
}

// ---- index ------------------------------------------------------------------

void ThumbsCache::load() {
    if (!active()) return;
    std::lock_guard<std::mutex> lock(mtx);
    try {
        const std::string indexPath = File(folderLocked()).child(INDEX_FILE);
        ZLOG_INFO << "Reading thumbnail cache configuration: " << indexPath;
        // Stays false when the index is absent or malformed, as read_ini throws a ptree_error for
        // both. The sweep below still runs then, but the age purge does not.
        bool indexRead = false;
        try {
            loadEntries(indexPath);
            indexRead = true;
        } catch (const boost::property_tree::ptree_error& e) {
            ZLOG_ERROR << "Error reading cache configuration file: " << e.what();
        }
        // Must follow loadEntries: with an empty index, every thumbnail in the folder would count
        // as stray.
        removeStrayFiles();
        if (indexRead) {
            ZLOG_INFO << "Loaded " << entries.size() << " thumbnail references into cache";
            ZLOG_INFO << totalSize << " bytes in thumbnail cache";
            purgeOld();
        }
    } catch (...) {
        // No exception leaves load(); the cache goes on with the entries read so far.
        ZLOG_ERROR << "Error reading cache configuration file: unknown error";
    }
}

void ThumbsCache::loadEntries(const std::string& indexPath) {
    ptree read;
    // Parsing goes into a local tree, so a malformed file throws before any entry is added.
    boost::property_tree::read_ini(indexPath, read);
    const ptree& tree = read;
    bool dropped = false;
    // Sections are read in sequence up to the first one missing or without a path. With thumb-1,
    // thumb-2 and thumb-4 present, the last is not read.
    for (int64_t n = 1;; ++n) {
        const std::string sectionName = SECTION_PREFIX + std::to_string(n);
        const boost::optional<const ptree&> section = tree.get_child_optional(sectionName);
        const std::string path = section ? section->get<std::string>(KEY_PATH, "") : std::string();
        if (path.empty()) break;
        try {
            const ThumbsCacheEntry entry(
                path, readNumber<int64_t>(*section, KEY_WIDTH), readNumber<int64_t>(*section, KEY_HEIGHT),
                readBestFit(*section), section->get<std::string>(KEY_NAME, ""),
                readNumber<int64_t>(*section, KEY_CREATED), readNumber<int64_t>(*section, KEY_LASTUSED),
                readNumber<uint64_t>(*section, KEY_SIZE), readNumber<int64_t>(*section, KEY_MODIFIED));
            // The key is made from the parsed fields, so a damaged width or height that was read
            // as 0 also shows in the key.
            const std::string key = keyOf(entry);
            // Only what this cache could have written: its own name form (never
            // a path), a path the index holds unchanged, one entry per key and file.
            if (!isThumbnailName(entry.getName()) || !isIndexablePath(path) || entries.count(key) ||
                hasThumbnailName(entry.getName())) {
                ZLOG_WARNING << "Thumbnail index entry " << sectionName << " ignored";
                dropped = true;
                continue;
            }
            // Measured before anything is stored, so a throw here leaves entries, counted and
            // totalSize untouched.
            const uint64_t bytes = File(thumbnailPath(entry.getName())).size();
            entries.emplace(key, entry);
            counted[key] = bytes;
            totalSize += static_cast<int64_t>(bytes);
        } catch (...) {
            // Typically the thumbnail file is gone: the entry goes too.
            dropped = true;
        }
    }
    // Has the index written again without the dropped entries.
    if (dropped) changed();
}

// Files of the cache's own name form that no entry names are left from a
// lost index or a crash; nothing else in the folder is touched.
void ThumbsCache::removeStrayFiles() {
    const File dir(folderLocked());
    std::vector<std::string> names;
    dir.list(names, nullptr, false, false);
    size_t removed = 0;
    for (const std::string& name : names) {
        if (!isThumbnailName(name) || hasThumbnailName(name)) continue;
        const File stray(dir.child(name));
        // A link or a folder that happens to have such a name is left alone.
        if (stray.isSymlink() || !stray.isFile()) continue;
        if (stray.remove()) ++removed;
    }
    if (removed > 0) ZLOG_INFO << "Removed " << removed << " thumbnail file(s) the index does not name";
}

void ThumbsCache::save(User* user) {
    if (!active()) return;
    std::lock_guard<std::mutex> lock(mtx);
    // The index was settled by stop(); nothing may write it after that.
    if (stopping) return;
    saveLocked(user);
}

// Expects mtx held. With a user given, the thread may be acting as an account, so the index is
// written as the process; with null the current identity is kept. Failures are logged and not
// passed on.
void ThumbsCache::saveLocked(User* user) {
    try {
        // Restores the caller's identity on every way out.
        ScopedIdentity callerIdentity;
        if (user) User::revertThreadIdentity();
        writeIndex();
    } catch (...) {
        ZLOG_WARNING << "Error writing thumbnail cache configuration";
    }
}

// Expects mtx held and clears dirty only after the new file is in place. A failure it catches
// leaves the cache dirty with a fresh start time, so the saver tries again after saveDelay instead
// of at once.
void ThumbsCache::writeIndex() {
    try {
        ptree tree;
        int64_t n = 0;
        for (const auto& item : entries) {
            const ThumbsCacheEntry& e = item.second;
            ptree section;
            section.put(KEY_PATH, e.getPath());
            section.put(KEY_WIDTH, std::to_string(e.getWidth()));
            section.put(KEY_HEIGHT, std::to_string(e.getHeight()));
            section.put(KEY_BESTFIT, e.getBestFit() ? "true" : "false");
            section.put(KEY_NAME, e.getName());
            section.put(KEY_LASTUSED, std::to_string(e.getLastUsed()));
            section.put(KEY_CREATED, std::to_string(e.getCreated()));
            section.put(KEY_SIZE, std::to_string(e.getSourceSize()));
            section.put(KEY_MODIFIED, std::to_string(e.getSourceModified()));
            // Numbers run from 1 without gaps, because loadEntries stops at the first gap.
            tree.add_child(SECTION_PREFIX + std::to_string(++n), section);
        }
        // The whole text is built in memory first, so an error while formatting touches no file.
        std::ostringstream text;
        boost::property_tree::write_ini(text, tree);
        const std::string indexPath = File(folderLocked()).child(INDEX_FILE);
        ZLOG_INFO << "Writing thumbnail cache configuration, path: " << indexPath;
        replaceWhole(indexPath, text.str());
        dirty = false;
        return;
    } catch (const std::exception& e) {
        ZLOG_WARNING << "Error writing thumbnail cache configuration: " << e.what();
    } catch (const boost::system::error_code& e) {
        // An error_code thrown by itself is not derived from std::exception, hence the separate
        // handler.
        ZLOG_WARNING << "Error writing thumbnail cache configuration: " << e.message();
    }
    // Tried again one delay later.
    dirty = true;
    dirtySince = std::chrono::steady_clock::now();
}

void ThumbsCache::changed() {
    // The time is kept from the first unsaved change, so steady traffic cannot put off the save.
    // With a delay of 30 seconds, changes at 0, 10 and 20 are all written at 30.
    if (!dirty) {
        dirty = true;
        dirtySince = std::chrono::steady_clock::now();
    }
    // The saver starts with the first change, so a cache that is never changed has no thread.
    if (!saver.joinable() && !stopping) {
        try {
            // The new thread waits for mtx, which the caller of changed() still holds.
            saver = std::thread([this] { saveLoop(); });
        } catch (const std::exception& e) {
            // The shutdown's save still writes the index.
            ZLOG_WARNING << "Thumbnail index saver not started: " << e.what();
        }
    }
    saverWake.notify_all();
}

void ThumbsCache::saveLoop() {
    // A thread starts with its creator's identity, which may be an account's.
    User::revertThreadIdentity();
    std::unique_lock<std::mutex> lock(mtx);
    // Each wait is followed by a new look at all conditions, so stops, further changes and
    // spurious wake-ups need no separate handling.
    while (!stopping) {
        if (!dirty) {
            saverWake.wait(lock);
            continue;
        }
        // Worked out anew each turn, because a failed write moves dirtySince forward.
        const auto due = dirtySince + saveDelay;
        if (std::chrono::steady_clock::now() < due) {
            saverWake.wait_until(lock, due);
            continue;
        }
        if (active()) {
            // Runs with mtx held, so lookups and stores wait until the file is written.
            writeIndex();
        } else {
            // Without this an inactive cache would stay dirty with its due time in the past, and
            // the loop would spin.
            dirty = false;
        }
    }
}

// ---- lookups and stores -------------------------------------------------------

std::unique_ptr<char[]> ThumbsCache::getThumbnail(const std::string& path, int64_t width,
                                                  int64_t height, bool bestFit, uint64_t& size) {
    // A miss thus reports 0 bytes together with the null pointer.
    size = 0;
    if (!active()) return nullptr;
    std::lock_guard<std::mutex> lock(mtx);
    const std::string key = makeKey(path, width, height, bestFit);
    const auto found = entries.find(key);
    if (found == entries.end()) return nullptr;
    // A copy, because removeThumbnail erases the entry in the map.
    ThumbsCacheEntry entry = found->second;
    ZLOG_INFO << "Request for cached thumbnail found, ID=" << key;

    const File source(path);
    const uint64_t sourceSize = source.size();  // throws for a source that is gone
    // Any other modification time, earlier ones too, is another content.
    if (entry.getSourceModified() == 0 || source.lastModified() != entry.getSourceModified()) {
        ZLOG_INFO << "Thumbnail for " << path << " is out of date..removing";
        removeThumbnail(key, entry);
        return nullptr;
    }
    // Catches a source whose content changed while its modification time stayed the same.
    if (sourceSize != entry.getSourceSize()) {
        ZLOG_INFO << "Thumbnail for " << path << " has changed size..removing";
        removeThumbnail(key, entry);
        return nullptr;
    }

    const std::string file = thumbnailPath(entry.getName());
    std::unique_ptr<char[]> data = FileTools::readFile(file, size);
    if (!data) {
        ZLOG_WARNING << "Thumbnail ID=" << key << " cannot be read at " << file << "..removing";
        removeThumbnail(key, entry);
        return nullptr;
    }
    const int64_t now = clock();
    entry.setLastUsed(now);
    // Stores the new time of use, without which a thumbnail in constant demand would still age
    // out.
    found->second = entry;
    changed();
    ZLOG_INFO << "Thumbnail ID=" << key << " found at " << file << ", size=" << size;
    // Runs last, when the data is in memory and the entry's time of use is fresh; found must not
    // be used after it, as a purge erases entries.
    purgeOldWhenDue(now);
    return data;
}

bool ThumbsCache::putThumbnail(const std::string& path, int64_t width, int64_t height, bool bestFit,
                               const char* bytes, uint64_t count) {
    if (!active()) return false;
    std::lock_guard<std::mutex> lock(mtx);
    if (stopping) return false;
    const uint64_t limit = static_cast<uint64_t>(settings.getMaxThumbSize());
    // The cap itself is already too much: with a limit of 1000, 999 bytes are stored and 1000 are
    // refused.
    if (count >= limit) {
        ZLOG_INFO << "Request to cache thumbnail " << path << ": " << count
                  << " bytes exceeds size cap: " << limit << " bytes";
        return false;
    }
    if (!isIndexablePath(path)) {
        ZLOG_INFO << "Thumbnail not cached: its source path has a line break or blanks at an end";
        return false;
    }
    const std::string key = makeKey(path, width, height, bestFit);
    ZLOG_INFO << "Request to cache thumbnail ID: " << key << ", size=" << count;
    // The first thumbnail for a key stays; a stale one makes room when getThumbnail finds it out
    // of date.
    if (entries.count(key)) {
        ZLOG_INFO << "Thumbnail ID already exists: " << key;
        return false;
    }

    const int64_t now = clock();
    const File source(path);
    // Throws when the source is gone, before any thumbnail file has been written.
    const uint64_t sourceSize = source.size();
    const int64_t sourceModified = source.lastModified();
    const std::string name = newThumbnailName();
    const std::string file = thumbnailPath(name);
    if (!FileTools::writeFile(file, bytes, count)) {
        // Clears away what a failed write may have left, as no entry will ever name it.
        File(file).remove();
        return false;
    }
    entries.emplace(key, ThumbsCacheEntry(path, width, height, bestFit, name, now, now, sourceSize,
                                          sourceModified));
    // Remembers the bytes added to totalSize, so that removal takes off the same amount.
    counted[key] = count;
    totalSize += static_cast<int64_t>(count);
    changed();
    ZLOG_INFO << "Thumbnail " << key << " created and cached as " << file << ", size=" << count;

    // The age purge goes first, as it may already bring the total below the limit and spare
    // entries still in use.
    purgeOldWhenDue(now);
    if (totalSize > settings.getThumbnailsCacheSize()) purgeLRU();
    return true;
}

// ---- removal and purges -------------------------------------------------------

void ThumbsCache::removeThumbnail(const std::string& key, const ThumbsCacheEntry& entry) {
    const File file(thumbnailPath(entry.getName()));
    ZLOG_INFO << "Removing thumbnail: " << file.getPath();
    file.remove(true);  // a file that stays keeps its entry and its count
    // Subtracts the recorded count and not the file's present size, which may differ by now and
    // would let the total drift.
    totalSize -= static_cast<int64_t>(counted[key]);
    counted.erase(key);
    entries.erase(key);
    changed();
}

// Drops the least recently used fifth of the entries in one pass, whatever their sizes; it does
// not repeat until the total fits.
void ThumbsCache::purgeLRU() {
    std::vector<std::pair<int64_t, std::string>> byUse;
    byUse.reserve(entries.size());
    for (const auto& item : entries) byUse.emplace_back(item.second.getLastUsed(), item.first);
    // Oldest use comes first; equal times are ordered by key.
    std::sort(byUse.begin(), byUse.end());
    // Rounded down: 12 entries lose 2, and fewer than 5 lose none.
    const size_t count = byUse.size() / 5;
    for (size_t i = 0; i < count; ++i) {
        // A copy, as the map's entry is erased during the removal.
        const ThumbsCacheEntry entry = entries.at(byUse[i].second);
        removeThumbnail(keyOf(entry), entry);
    }
    ZLOG_INFO << "Thumbnail cache LRU purge removed " << count << " thumbnail(s)";
}

void ThumbsCache::purgeOld() {
    const int64_t now = clock();
    // Gathered before removing, since erasing the current element would invalidate the iterator of
    // the loop.
    std::vector<ThumbsCacheEntry> old;
    for (const auto& item : entries)
        if (now - item.second.getLastUsed() > MAX_AGE) old.push_back(item.second);
    for (const ThumbsCacheEntry& entry : old)
        removeThumbnail(keyOf(entry), entry);
    ZLOG_INFO << "Thumbnail cache purge found " << old.size() << " old thumbnail(s) to remove";
    // Set only after all removals, so a purge that throws stays due and is tried again at the next
    // use.
    lastAgePurge = clock();
}

// Looks at all entries at most once per AGE_PURGE_INTERVAL, so ordinary lookups and stores do not
// pay for a full scan.
void ThumbsCache::purgeOldWhenDue(int64_t now) {
    if (now - lastAgePurge > AGE_PURGE_INTERVAL) purgeOld();
}

}  // namespace tov_shared
