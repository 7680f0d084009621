/*
 * Writes a Revision as a JSON object and as a log line; the JSON calls the name "rvid" and the uid
 * "uidCreator", while the log uses the field names.
 */
#include "shared/lightAPI/Revision.h"

#include "common/Json.h"

namespace tov_shared {

JsonNode* Revision::toJSON() const {
    JsonNode* object = Json::createObject();
    Json::addStringMember(object, "rvid", name);
    Json::addStringMember(object, "uidCreator", uid);
    Json::addToObject(object, "date", Json::createNumber(date));
    Json::addToObject(object, "size", Json::createNumber(static_cast<int64_t>(size)));
    return object;
}

std::ostream& operator<<(std::ostream& os, const Revision& revision) {
    return os << "Revision: name=" << revision.getName() << ", date=" << revision.getDate()
              << ", size=" << revision.getSize() << ", uid=" << revision.getUid();
}

}  // namespace tov_shared
