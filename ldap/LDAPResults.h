// What one directory query read, and the results JSON the service receives:
// per naming context its groups (with member users and member groups) and
// its users (with a name and a contact address).
//
//   {"context":[{"name":NC,"groups":[{"gid":DN,"name":CN,"email":MAIL,
//     "listUid":[DN...],"listGid":[DN...]}...],"users":[{"uid":DN,"name":CN,
//     "email":MAIL}...]}...]}
//
// Contexts are listed in ascending name order, only when they yield a group
// or a user; a validation pass drops references to users and groups the
// context does not list, and groups left empty by that. One object belongs
// to one query on one thread.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "ldap/LDAPServer.h"

namespace tov_shared {

struct JsonNode;

// One directory entry: its DN and its attributes (names as the server sent
// them; values hold every byte, zero bytes included, in server order).
struct LDAPEntry {
    std::string dn;
    std::map<std::string, std::vector<std::string>> attributes;
};

// The counts the completeness analysis compares between passes.
struct LDAPResultsTracker {
    LDAPResultsTracker() = default;
    LDAPResultsTracker(int32_t fails, int32_t groups, int32_t contacts, int32_t passes)
        : fails(fails), groups(groups), contacts(contacts), passes(passes) {}
    int32_t fails = 0;     // rescans in a row
    int32_t groups = 0;    // groups of the last build, over all contexts
    int32_t contacts = 0;  // users of the last build, over all contexts
    int32_t passes = 0;    // analysed passes of one configuration
};

// "LDAPResultsTracker: passes=.., fails=.., groups=.., contacts=..".
std::ostream& operator<<(std::ostream& os, const LDAPResultsTracker& tracker);

class LDAPResults {
public:
    using Entries = std::vector<LDAPEntry>;

    int32_t getStatus() const { return status; }
    // Only the first final status counts.
    void setStatus(int32_t value);

    void addNamingContext(const std::string& name) { namingContexts.push_back(name); }
    bool hasNamingContexts() const { return !namingContexts.empty(); }
    const std::vector<std::string>& getNamingContexts() const { return namingContexts; }
    void setContextEntries(const std::string& context, Entries entries);

    // A new tree (the caller deletes it with Json::deleteTree); sets the
    // tracker's counts, summed over the contexts, before validation.
    JsonNode* buildJson();
    const LDAPResultsTracker& getTracker() const { return tracker; }

    // Drops dangling member references and groups left empty from one
    // context object; false when the object lacks its lists.
    static bool validate(JsonNode* context, JsonNode* groups);

    // Attribute names (and, for hasAttributeValue, values) compared without
    // regard to case.
    static std::string getFirstValue(const LDAPEntry& entry, const std::string& name);
    static bool hasAttribute(const LDAPEntry& entry, const std::string& name);
    static bool hasAttributeValue(const LDAPEntry& entry, const std::string& name,
                                  const std::string& value);
    static void collectValues(const LDAPEntry& entry, const std::string& name,
                              std::vector<std::string>& values);
    static bool isGroup(const LDAPEntry& entry);
    // The first "mail", else the first "userPrincipalName"; false for neither.
    static bool getContactAddress(const LDAPEntry& entry, std::string& address);
    // Exact DN match; null when none.
    static const LDAPEntry* findEntry(const Entries& entries, const std::string& dn);

    static bool hasUser(const JsonNode* context, const std::string& uid);
    static bool hasGroup(const JsonNode* context, const std::string& gid);

private:
    int32_t status = LDAP_QUERY_PENDING;
    std::vector<std::string> namingContexts;
    std::map<std::string, Entries> entriesByContext;
    LDAPResultsTracker tracker;
};

}  // namespace tov_shared
