// The results JSON built from what a directory returned. The input's lines
// describe the entries: "@<context>" starts a naming context, "dn:<DN>" an
// entry, "<attribute>=<value>" adds a value (any bytes but "\n"). Checked:
// after validation every member reference names a user or group of its
// context, no group is left without members, and the JSON prints, parses
// back and prints the same.
#include <cstdint>
#include <set>
#include <string>

#include "FuzzSupport.h"
#include "common/JsonNode.h"
#include "common/ZLog.h"
#include "ldap/LDAPResults.h"

using namespace tov_shared;

namespace {

// A missing member and one that holds no string both give an empty string, so an object without
// its id puts "" in the id set instead of dereferencing null.
std::string text(const JsonNode* node, const char* name) {
    const JsonNode* item = Json::objectItem(node, name);
    return item && item->valuestring ? std::string(item->valuestring) : std::string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        ZLog::setReportingLevel(LOG_FATAL + 1);
        return true;
    }();
    (void)quiet;
    const std::string input(reinterpret_cast<const char*>(data), size);
    LDAPResults results;
    // Entries that come before the first "@" line are filed under this context.
    std::string context = "dc=test";
    LDAPResults::Entries entries;
    // Hands the collected entries over under the current context and empties the list for the next
    // one. It has to run before context changes, or the entries would land under the wrong name.
    auto flush = [&] {
        if (!entries.empty()) results.setContextEntries(context, entries);
        entries.clear();
    };
    int contexts = 0;
    for (size_t at = 0; at < input.size();) {
        size_t end = input.find('\n', at);
        if (end == std::string::npos) end = input.size();
        const std::string line = input.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line[0] == '@') {
            // The ninth "@" line ends the reading, which bounds the work per input. Entries
            // gathered for the eighth context are still handed over by the flush after the loop.
            if (++contexts > 8) break;
            flush();
            context = line.substr(1);
            results.addNamingContext(context);
        } else if (line.compare(0, 3, "dn:") == 0) {
            entries.push_back(LDAPEntry{line.substr(3), {}});
        } else if (!entries.empty()) {
            // Only the first "=" splits, so "member=cn=a,dc=test" gives the attribute "member"
            // with the value "cn=a,dc=test". A repeated attribute gains another value.
            const size_t equals = line.find('=');
            if (equals == std::string::npos) continue;
            entries.back().attributes[line.substr(0, equals)].push_back(line.substr(equals + 1));
        }
    }
    flush();

    fuzz_support::Tree tree(results.buildJson());
    FUZZ_CHECK(tree);
    const LDAPResultsTracker& tracker = results.getTracker();
    FUZZ_CHECK(tracker.groups >= 0 && tracker.contacts >= 0);
    for (const JsonNode* ctx : Json::children(Json::objectItem(tree.get(), "context"))) {
        const JsonNode* groups = Json::objectItem(ctx, "groups");
        const JsonNode* users = Json::objectItem(ctx, "users");
        // The sets are made anew for each context, so a reference to an id found only in another
        // context fails. They are filled before any group is checked, since a group may name one
        // listed after it.
        std::set<std::string> uids, gids;
        for (const JsonNode* user : Json::children(users)) uids.insert(text(user, "uid"));
        for (const JsonNode* group : Json::children(groups)) gids.insert(text(group, "gid"));
        for (const JsonNode* group : Json::children(groups)) {
            // Users and nested groups count together: a group holding only other groups is not
            // empty.
            int members = 0;
            for (const JsonNode* uid : Json::children(Json::objectItem(group, "listUid"))) {
                FUZZ_CHECK(uid->valuestring && uids.count(uid->valuestring));
                ++members;
            }
            for (const JsonNode* gid : Json::children(Json::objectItem(group, "listGid"))) {
                FUZZ_CHECK(gid->valuestring && gids.count(gid->valuestring));
                ++members;
            }
            FUZZ_CHECK(members > 0);
        }
    }
    const std::string printed = Json::toString(tree.get());
    FUZZ_CHECK(!printed.empty());
    fuzz_support::Tree again(Json::parseWithEnd(printed.c_str(), nullptr, true));
    FUZZ_CHECK(again);
    FUZZ_CHECK(Json::toString(again.get()) == printed);
    return 0;
}
