// One cached thumbnail: what it was made from, the request it answers and
// the file that holds it. Held by value in the cache's map; the map is its
// only owner.
#pragma once

#include <cstdint>
#include <string>

namespace tov_shared {

class ThumbsCacheEntry {
public:
    ThumbsCacheEntry() = default;
    // sourceModified: the source's File::lastModified (milliseconds) when the
    // thumbnail was made; 0 when unknown, which no lookup accepts.
    ThumbsCacheEntry(std::string path, int64_t width, int64_t height, bool bestFit, std::string name,
                     int64_t created, int64_t lastUsed, uint64_t sourceSize, int64_t sourceModified);

    const std::string& getPath() const { return path; }
    int64_t getWidth() const { return width; }
    int64_t getHeight() const { return height; }
    bool getBestFit() const { return bestFit; }
    // File name inside the cache folder.
    const std::string& getName() const { return name; }
    int64_t getLastUsed() const { return lastUsed; }
    int64_t getCreated() const { return created; }
    uint64_t getSourceSize() const { return sourceSize; }
    int64_t getSourceModified() const { return sourceModified; }

    void setLastUsed(int64_t seconds) { lastUsed = seconds; }

private:
    std::string path;
    int64_t width = 0;
    int64_t height = 0;
    bool bestFit = true;
    std::string name;
    int64_t lastUsed = 0;  // seconds since the epoch
    int64_t created = 0;   // seconds since the epoch
    uint64_t sourceSize = 0;
    int64_t sourceModified = 0;
};

}  // namespace tov_shared
