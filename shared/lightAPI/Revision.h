// One kept version of a file (or, named "HEAD", its current content in a
// revision listing). A default Revision stands for none.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

namespace tov_shared {

struct JsonNode;

class Revision {
public:
    Revision() = default;
    Revision(const std::string& name, int64_t date, uint64_t size, const std::string& uid)
        : name(name), date(date), size(size), uid(uid) {}

    const std::string& getName() const { return name; }
    // Milliseconds since the epoch.
    int64_t getDate() const { return date; }
    uint64_t getSize() const { return size; }
    const std::string& getUid() const { return uid; }

    // "rvid" and "uidCreator" when not empty, then "date" and "size". New
    // node, owned by the caller.
    JsonNode* toJSON() const;

private:
    std::string name;
    int64_t date = 0;
    uint64_t size = 0;
    std::string uid;
};

std::ostream& operator<<(std::ostream& os, const Revision& revision);

}  // namespace tov_shared
