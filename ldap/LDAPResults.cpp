#include "ldap/LDAPResults.h"

#include <locale>

#include "common/Json.h"
#include "common/ZLog.h"
#include "shared/lightAPI/JsonTree.h"

namespace tov_shared {

namespace {

// Names and values of the directory JSON and of the entries it reads.
const char* const kContext = "context";
const char* const kName = "name";
const char* const kGroups = "groups";
const char* const kUsers = "users";
const char* const kGid = "gid";
const char* const kUid = "uid";
const char* const kEmail = "email";
const char* const kListUid = "listUid";
const char* const kListGid = "listGid";
const char* const kCn = "cn";
const char* const kMail = "mail";
const char* const kPrincipalName = "userPrincipalName";
const char* const kObjectClass = "objectClass";
const char* const kMember = "member";
const char* const kUniqueMember = "uniqueMember";
const char* const kGroupOfUniqueNames = "groupOfUniqueNames";
const char* const kGroupClass = "group";
const char* const kPersonClass = "person";

bool sameIgnoringCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    const std::locale locale;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::toupper(a[i], locale) != std::toupper(b[i], locale)) return false;
    return true;
}

bool isPersonWithAddress(const LDAPEntry& entry) {
    std::string address;
    return LDAPResults::hasAttributeValue(entry, kObjectClass, kPersonClass) &&
           LDAPResults::getContactAddress(entry, address);
}

bool arrayHolds(const JsonNode* array, const char* member, const std::string& text) {
    for (JsonNode* item : Json::children(array)) {
        const JsonNode* value = Json::objectItem(item, member);
        if (value && (value->type & 0xFF) == JSON_STRING && value->valuestring && text == value->valuestring)
            return true;
    }
    return false;
}

// Drops the elements of list that name nothing in the context; what names
// the element kind in the log line.
void dropDangling(JsonNode* list, const JsonNode* context, bool users) {
    int k = 0;
    JsonNode* item = list->child;
    while (item) {
        JsonNode* next = item->next;
        const std::string dn = (item->type & 0xFF) == JSON_STRING && item->valuestring ? item->valuestring : "";
        const bool found = users ? LDAPResults::hasUser(context, dn) : LDAPResults::hasGroup(context, dn);
        if (found) {
            ++k;
        } else {
            if (users)
                ZLOG_INFO << "Reference to contact " << dn << " not found, this " << k
                          << "th contact will be deleted from contact list";
            else
                ZLOG_INFO << "Reference to group " << dn << " not found, this " << k
                          << "th child group will be deleted from child group list";
            Json::deleteFromArray(list, k);
        }
        item = next;
    }
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const LDAPResultsTracker& tracker) {
    return os << "LDAPResultsTracker:" << " passes=" << tracker.passes << ", fails=" << tracker.fails
              << ", groups=" << tracker.groups << ", contacts=" << tracker.contacts;
}

void LDAPResults::setStatus(int32_t value) {
    if (status == LDAP_QUERY_PENDING) status = value;
}

void LDAPResults::setContextEntries(const std::string& context, Entries entries) {
    entriesByContext[context] = std::move(entries);
}

std::string LDAPResults::getFirstValue(const LDAPEntry& entry, const std::string& name) {
    for (const auto& attribute : entry.attributes)
        if (!attribute.second.empty() && sameIgnoringCase(attribute.first, name)) return attribute.second.front();
    return std::string();
}

bool LDAPResults::hasAttribute(const LDAPEntry& entry, const std::string& name) {
    for (const auto& attribute : entry.attributes)
        if (!attribute.second.empty() && sameIgnoringCase(attribute.first, name)) return true;
    return false;
}

bool LDAPResults::hasAttributeValue(const LDAPEntry& entry, const std::string& name,
                                    const std::string& value) {
    for (const auto& attribute : entry.attributes) {
        if (!sameIgnoringCase(attribute.first, name)) continue;
        for (const auto& v : attribute.second)
            if (sameIgnoringCase(v, value)) return true;
    }
    return false;
}

void LDAPResults::collectValues(const LDAPEntry& entry, const std::string& name,
                                std::vector<std::string>& values) {
    for (const auto& attribute : entry.attributes)
        if (sameIgnoringCase(attribute.first, name))
            values.insert(values.end(), attribute.second.begin(), attribute.second.end());
}

bool LDAPResults::isGroup(const LDAPEntry& entry) {
    return hasAttributeValue(entry, kObjectClass, kGroupOfUniqueNames) ||
           (hasAttributeValue(entry, kObjectClass, kGroupClass) && hasAttribute(entry, kMember));
}

bool LDAPResults::getContactAddress(const LDAPEntry& entry, std::string& address) {
    if (hasAttribute(entry, kMail)) {
        address = getFirstValue(entry, kMail);
        return true;
    }
    if (hasAttribute(entry, kPrincipalName)) {
        address = getFirstValue(entry, kPrincipalName);
        return true;
    }
    return false;
}

const LDAPEntry* LDAPResults::findEntry(const Entries& entries, const std::string& dn) {
    for (const auto& entry : entries)
        if (entry.dn == dn) return &entry;
    return nullptr;
}

bool LDAPResults::hasUser(const JsonNode* context, const std::string& uid) {
    return arrayHolds(arrayMember(context, kUsers), kUid, uid);
}

bool LDAPResults::hasGroup(const JsonNode* context, const std::string& gid) {
    return arrayHolds(arrayMember(context, kGroups), kGid, gid);
}

JsonNode* LDAPResults::buildJson() {
    JsonTree root(Json::createObject());
    JsonNode* contexts = Json::createArray();
    Json::addToObject(root.get(), kContext, contexts);
    // Every context counts: a scan that lost a whole context must look smaller.
    tracker.groups = 0;
    tracker.contacts = 0;
    for (const auto& named : entriesByContext) {
        const std::string& contextName = named.first;
        const Entries& entries = named.second;
        JsonTree context(Json::createObject());
        Json::addToObject(context.get(), kName, Json::createString(contextName));
        JsonNode* groups = Json::createArray();
        JsonNode* users = Json::createArray();
        Json::addToObject(context.get(), kGroups, groups);
        Json::addToObject(context.get(), kUsers, users);
        ZLOG_TRACE << entries.size() << " item(s) in the result for naming context: " << contextName;

        for (const LDAPEntry& entry : entries) {
            const std::string cn = getFirstValue(entry, kCn);
            if (cn.empty()) continue;
            if (isGroup(entry)) {
                JsonTree group(Json::createObject());
                Json::addToObject(group.get(), kGid, Json::createString(entry.dn));
                Json::addToObject(group.get(), kName, Json::createString(cn));
                if (hasAttribute(entry, kMail))
                    Json::addToObject(group.get(), kEmail, Json::createString(getFirstValue(entry, kMail)));
                std::vector<std::string> members;
                collectValues(entry, kUniqueMember, members);
                collectValues(entry, kMember, members);
                JsonNode* listUid = Json::createArray();
                JsonNode* listGid = Json::createArray();
                Json::addToObject(group.get(), kListUid, listUid);
                Json::addToObject(group.get(), kListGid, listGid);
                for (const std::string& member : members) {
                    const LDAPEntry* target = findEntry(entries, member);
                    if (!target) continue;
                    if (isGroup(*target)) {
                        if (sameIgnoringCase(member, entry.dn)) {
                            ZLOG_WARNING << "current child group has the same group id as parent, gid: "
                                         << member << ", ignore this child group";
                            continue;
                        }
                        Json::addToArray(listGid, Json::createString(member));
                    } else if (isPersonWithAddress(*target)) {
                        Json::addToArray(listUid, Json::createString(member));
                    }
                }
                if (Json::arraySize(listUid) > 0 || Json::arraySize(listGid) > 0)
                    Json::addToArray(groups, group.release());
            } else if (isPersonWithAddress(entry)) {
                std::string address;
                getContactAddress(entry, address);
                JsonNode* user = Json::createObject();
                Json::addToObject(user, kUid, Json::createString(entry.dn));
                Json::addToObject(user, kName, Json::createString(cn));
                Json::addToObject(user, kEmail, Json::createString(address));
                Json::addToArray(users, user);
            }
        }

        const int groupCount = Json::arraySize(groups);
        const int userCount = Json::arraySize(users);
        tracker.groups += groupCount;
        tracker.contacts += userCount;
        if (groupCount == 0 && userCount == 0) {
            ZLOG_INFO << "LDAP Context: " << contextName
                      << " has 0 groups and 0 contacts, so this context result is not added to response json";
            continue;
        }
        ZLOG_INFO << "LDAP Context: " << contextName << " has " << groupCount << " group(s) and "
                  << userCount << " contact(s) added";
        JsonNode* added = context.release();
        Json::addToArray(contexts, added);
        validate(added, arrayMember(added, kGroups));
    }
    return root.release();
}

bool LDAPResults::validate(JsonNode* context, JsonNode* groups) {
    if (!groups) {
        ZLOG_WARNING << "Invalid json construction for LDAP results, missing group list";
        return false;
    }
    JsonNode* group = groups->child;
    int index = 0;
    while (group) {
        JsonNode* listUid = arrayMember(group, kListUid);
        JsonNode* listGid = arrayMember(group, kListGid);
        if (!listUid || !listGid) {
            ZLOG_WARNING << "Invalid json construction for LDAP results, missing child group list";
            return false;
        }
        dropDangling(listUid, context, true);
        dropDangling(listGid, context, false);
        if (Json::arraySize(listUid) == 0 && Json::arraySize(listGid) == 0) {
            Json::deleteFromArray(groups, index);
            // Others may have named the removed group: start over.
            group = groups->child;
            index = 0;
            continue;
        }
        group = group->next;
        ++index;
    }
    return true;
}

}  // namespace tov_shared
