/*
 * Turns the entries of a directory query into a JSON tree of groups and users, with one object per
 * naming context that has content. setContextEntries supplies the entries; buildJson then sorts
 * them into groups and users, records group members by DN and adds up the tracker's counts.
 * validate prunes each finished context of references that lead nowhere and of groups emptied by
 * that. Attribute names are matched without regard to case, whereas DNs used as keys are compared
 * exactly. The caller owns the returned tree.
 */
#include "ldap/LDAPResults.h"

#include <locale>
#include <unordered_map>
#include <unordered_set>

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

// Folds case one char at a time under the global locale, so a letter spelled with several bytes is
// not folded as a whole. Strings of different length never match.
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

// Gives an empty text for a missing or non-string node. Otherwise the pointer leads into the node
// and is valid only while that lives.
const char* textOf(const JsonNode* node) {
    return node && (node->type & 0xFF) == JSON_STRING && node->valuestring ? node->valuestring : "";
}

// Keeps the elements for which keep(element, k) holds, k counting the ones
// kept before, in order; the others are deleted. Linear: elements leave from
// the front and the kept ones are appended again.
template <class Keep>
void filterArray(JsonNode* array, Keep keep) {
    // Kept elements are parked here and moved back, so array stays the same object. For A, B, C
    // with B dropped, keep sees (A, 0), (B, 1), (C, 1).
    const JsonTree kept(Json::createArray());
    int k = 0;
    while (JsonNode* item = Json::detachFromArray(array, 0)) {
        if (keep(item, k)) {
            Json::addToArray(kept.get(), item);
            ++k;
        } else {
            Json::deleteTree(item);
        }
    }
    while (JsonNode* item = Json::detachFromArray(kept.get(), 0)) Json::addToArray(array, item);
}

// Drops the elements of a member list that name nothing known; users tells
// the element kind of the log line.
template <class Known>
void dropDangling(JsonNode* list, bool users, Known known) {
    filterArray(list, [&](JsonNode* item, int k) {
        const std::string dn = textOf(item);
        if (known(dn)) return true;
        if (users)
            ZLOG_INFO << "Reference to contact " << dn << " not found, this " << k
                      << "th contact will be deleted from contact list";
        else
            ZLOG_INFO << "Reference to group " << dn << " not found, this " << k
                      << "th child group will be deleted from child group list";
        return false;
    });
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const LDAPResultsTracker& tracker) {
    return os << "LDAPResultsTracker:" << " passes=" << tracker.passes << ", fails=" << tracker.fails
              << ", groups=" << tracker.groups << ", contacts=" << tracker.contacts;
}

void LDAPResults::setStatus(int32_t value) {
    // The first status other than pending sticks; later ones are ignored, so an early error is not
    // overwritten by a later success.
    if (status == LDAP_QUERY_PENDING) status = value;
}

void LDAPResults::setContextEntries(const std::string& context, Entries entries) {
    entriesByContext[context] = std::move(entries);
}

std::string LDAPResults::getFirstValue(const LDAPEntry& entry, const std::string& name) {
    // An attribute without values is passed over. An empty result can mean no value or an empty
    // one; hasAttribute tells them apart.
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
        // The search goes on past an attribute that lacks the value, since an entry may hold the
        // same name more than once, for instance in different case.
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
    // groupOfUniqueNames is enough by itself, while class group also needs a member value. Without
    // one, buildJson goes on to test the entry as a person.
    return hasAttributeValue(entry, kObjectClass, kGroupOfUniqueNames) ||
           (hasAttributeValue(entry, kObjectClass, kGroupClass) && hasAttribute(entry, kMember));
}

bool LDAPResults::getContactAddress(const LDAPEntry& entry, std::string& address) {
    // mail wins over userPrincipalName when both have values. If neither has, address is left
    // untouched.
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
        // Members are looked up by DN once per reference; the first entry of
        // a DN answers, as findEntry does.
        std::unordered_map<std::string, const LDAPEntry*> byDn;
        byDn.reserve(entries.size());
        // emplace leaves an existing key alone, which is what makes the first entry win. The
        // pointers stay valid because entries is not changed below.
        for (const LDAPEntry& entry : entries) byDn.emplace(entry.dn, &entry);

        for (const LDAPEntry& entry : entries) {
            const std::string cn = getFirstValue(entry, kCn);
            // Without a cn an entry gets no object of its own, yet a group may still name it as a
            // member; validate later drops such references.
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
                    const auto found = byDn.find(member);
                    // Members outside this context's result are left out silently. The lookup is
                    // exact, so a DN written in other case is not found.
                    if (found == byDn.end()) continue;
                    const LDAPEntry* target = found->second;
                    if (isGroup(*target)) {
                        // A group listed as its own child would count as a live reference to
                        // itself, and validate could then never see it as empty.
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
                // A group with no usable member is not listed, and its tree is freed at the end of
                // this block. Other groups may still name it, which validate resolves.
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

        // Counted before validate prunes, so the tracker holds the groups and users built here,
        // not those left after the cleanup.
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

// Both false returns come before the first change, so a malformed tree stays as it was. Example of
// a cascade: A names B, B names C, and C names only an unlisted group. C empties in the first
// pass, then B, then A, and all three go; if A also has a user, it stays and only loses B.
bool LDAPResults::validate(JsonNode* context, JsonNode* groups) {
    if (!groups) {
        ZLOG_WARNING << "Invalid json construction for LDAP results, missing group list";
        return false;
    }
    // One pass drops the references to what the context lacks; a group left
    // empty goes, and the groups naming it are told through a reverse index,
    // so removals cascade without another pass over the groups.
    struct Group {
        JsonNode* node;
        JsonNode* listUid;
        JsonNode* listGid;
        std::string gid;
        // Child references not yet known to be gone, counted once per reference, so a child named
        // twice counts 2.
        int liveGids;
        bool hasUsers;
        bool removed;
    };
    std::vector<Group> all;
    // Counts rather than a set, because two groups can share a gid: references to it stay valid
    // until the last of them is gone.
    std::unordered_map<std::string, int> listed;  // gid -> groups holding it
    for (JsonNode* node : Json::children(groups)) {
        Group group{node, arrayMember(node, kListUid), arrayMember(node, kListGid), textOf(Json::objectItem(node, kGid)),
                    0, false, false};
        if (!group.listUid || !group.listGid) {
            ZLOG_WARNING << "Invalid json construction for LDAP results, missing child group list";
            return false;
        }
        ++listed[group.gid];
        all.push_back(group);
    }
    std::unordered_set<std::string> users;
    for (JsonNode* user : Json::children(arrayMember(context, kUsers))) users.insert(textOf(Json::objectItem(user, kUid)));

    const auto isUser = [&](const std::string& dn) { return users.count(dn) > 0; };
    const auto isListed = [&](const std::string& dn) {
        const auto found = listed.find(dn);
        return found != listed.end() && found->second > 0;
    };
    std::unordered_map<std::string, std::vector<size_t>> namedBy;  // gid -> groups naming it, once per reference
    std::vector<size_t> emptied;
    // listed is not lowered in this loop. A group emptied early still counts as listed for those
    // after it, so their references to it enter namedBy and liveGids and are taken off later, in
    // the cascade.
    for (size_t i = 0; i < all.size(); ++i) {
        Group& group = all[i];
        dropDangling(group.listUid, true, isUser);
        dropDangling(group.listGid, false, isListed);
        for (JsonNode* child : Json::children(group.listGid)) namedBy[textOf(child)].push_back(i);
        group.liveGids = Json::arraySize(group.listGid);
        group.hasUsers = group.listUid->child != nullptr;
        if (group.liveGids == 0 && !group.hasUsers) {
            group.removed = true;
            emptied.push_back(i);
        }
    }
    bool cascaded = false;
    while (!emptied.empty()) {
        Group& gone = all[emptied.back()];
        emptied.pop_back();
        // Another group with the same gid still answers for it, so the groups naming it lose
        // nothing yet.
        if (--listed[gone.gid] > 0) continue;
        const auto naming = namedBy.find(gone.gid);
        if (naming == namedBy.end()) continue;
        for (size_t i : naming->second) {
            Group& parent = all[i];
            cascaded = true;
            // liveGids must drop even when the group has users, because the pass after the cascade
            // compares it with the list's size to find dead references. Testing hasUsers first
            // would leave those in place.
            if (parent.removed || --parent.liveGids > 0 || parent.hasUsers) continue;
            parent.removed = true;
            emptied.push_back(i);
        }
    }
    if (cascaded) {
        // What still names a removed group drops it, the removed ones too
        // (for their log lines).
        for (Group& group : all)
            if (group.liveGids < Json::arraySize(group.listGid)) dropDangling(group.listGid, false, isListed);
    }
    // all was filled in the order of groups, and filterArray visits each element once from the
    // front, so at runs in step with it. The k it passes counts only kept elements and would drift
    // after the first removal.
    size_t at = 0;
    filterArray(groups, [&](JsonNode*, int) { return !all[at++].removed; });
    return true;
}

}  // namespace tov_shared
