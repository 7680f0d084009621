// The results JSON built from entries: which entries become groups and
// users, the member lists, the context order, the counts and the validation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/Json.h"
#include "ldap/LDAPResults.h"
#include "shared/lightAPI/JsonTree.h"

namespace tov_shared {
namespace {

using Attributes = std::map<std::string, std::vector<std::string>>;

LDAPEntry entry(const std::string& dn, Attributes attributes) { return LDAPEntry{dn, std::move(attributes)}; }

// An empty mail leaves the attribute out altogether, which makes a person without an address.
LDAPEntry person(const std::string& dn, const std::string& cn, const std::string& mail) {
    Attributes a{{"objectClass", {"top", "person"}}, {"cn", {cn}}};
    if (!mail.empty()) a["mail"] = {mail};
    return entry(dn, a);
}

// An empty member list leaves out uniqueMember. Such an entry is not taken as a group, whatever
// its object class says.
LDAPEntry uniqueGroup(const std::string& dn, const std::string& cn, std::vector<std::string> members) {
    Attributes a{{"objectClass", {"groupOfUniqueNames"}}, {"cn", {cn}}};
    if (!members.empty()) a["uniqueMember"] = members;
    return entry(dn, a);
}

std::string build(LDAPResults& results) {
    const JsonTree tree(results.buildJson());
    return Json::toString(tree.get());
}

TEST(LDAPResultsTest, JsonOfGroupsAndUsers) {
    LDAPResults results;
    results.setContextEntries(
        "dc=a", {person("cn=Ann,dc=a", "Ann", "ann@a.test"),
                 // Attribute names and values in other letter cases.
                 entry("cn=Bob,dc=a", {{"OBJECTCLASS", {"Person"}}, {"CN", {"Bob"}}, {"Mail", {"bob@a.test"}}}),
                 entry("cn=Cy,dc=a", {{"objectClass", {"person"}}, {"cn", {"Cy"}}, {"userPrincipalName", {"cy@a"}}}),
                 person("cn=NoMail,dc=a", "NoMail", ""),
                 entry("cn=NoName,dc=a", {{"objectClass", {"person"}}, {"mail", {"x@a"}}}),
                 entry("cn=G,dc=a", {{"objectClass", {"group"}},
                                     {"cn", {"G"}},
                                     {"mail", {"g@a.test"}},
                                     {"member", {"cn=Ann,dc=a", "cn=NoMail,dc=a", "cn=Elsewhere,dc=b", "cn=G,dc=a",
                                                 "CN=BOB,DC=A", "cn=H,dc=a"}}}),
                 uniqueGroup("cn=H,dc=a", "H", {"cn=Bob,dc=a", "cn=G,dc=a"}),
                 // "group" without members is no group, nor a person.
                 entry("cn=Lone,dc=a", {{"objectClass", {"group"}}, {"cn", {"Lone"}}})});
    // G lists six members and keeps two: Ann as a user and H, which goes to listGid as a group.
    // NoMail has no address, Elsewhere has no entry, and G may not hold itself. CN=BOB,DC=A is
    // dropped although Bob exists, since DNs are compared exactly. G and H may hold each other. H
    // has no address and so no email field, and Cy's address comes from userPrincipalName.
    EXPECT_EQ(build(results),
              "{\"context\":[{\"name\":\"dc=a\",\"groups\":["
              "{\"gid\":\"cn=G,dc=a\",\"name\":\"G\",\"email\":\"g@a.test\",\"listUid\":[\"cn=Ann,dc=a\"],"
              "\"listGid\":[\"cn=H,dc=a\"]},"
              "{\"gid\":\"cn=H,dc=a\",\"name\":\"H\",\"listUid\":[\"cn=Bob,dc=a\"],\"listGid\":[\"cn=G,dc=a\"]}],"
              "\"users\":[{\"uid\":\"cn=Ann,dc=a\",\"name\":\"Ann\",\"email\":\"ann@a.test\"},"
              "{\"uid\":\"cn=Bob,dc=a\",\"name\":\"Bob\",\"email\":\"bob@a.test\"},"
              "{\"uid\":\"cn=Cy,dc=a\",\"name\":\"Cy\",\"email\":\"cy@a\"}]}]}");
    // G and H are the groups, and Ann, Bob and Cy the contacts. NoMail lacks an address and NoName
    // a name, so neither counts.
    EXPECT_EQ(results.getTracker().groups, 2);
    EXPECT_EQ(results.getTracker().contacts, 3);
}

TEST(LDAPResultsTest, ContextsInNameOrderCountedTogetherEmptyOnesLeftOut) {
    LDAPResults results;
    // The order b, a, c differs from name order, so output in the order of adding would fail
    // below.
    results.addNamingContext("dc=b");
    results.addNamingContext("dc=a");
    results.addNamingContext("dc=c");
    results.setContextEntries("dc=b", {person("cn=B1,dc=b", "B1", "b1@b"), person("cn=B2,dc=b", "B2", "b2@b")});
    results.setContextEntries("dc=a", {person("cn=A1,dc=a", "A1", "a1@a"),
                                       uniqueGroup("cn=GA,dc=a", "GA", {"cn=A1,dc=a"})});
    // Only persons without an address: not part of the JSON.
    results.setContextEntries("dc=c", {person("cn=C1,dc=c", "C1", "")});
    const std::string json = build(results);
    EXPECT_LT(json.find("\"name\":\"dc=a\""), json.find("\"name\":\"dc=b\""));
    EXPECT_EQ(json.find("dc=c"), std::string::npos);
    // All contexts count, so losing one makes a scan look smaller.
    EXPECT_EQ(results.getTracker().groups, 1);
    // B1, B2 and A1 give 3. C1 has no address, so dc=c adds nothing.
    EXPECT_EQ(results.getTracker().contacts, 3);

    LDAPResults nothing;
    nothing.setContextEntries("dc=c", {person("cn=C1,dc=c", "C1", "")});
    // A context without usable entries yields the same text as no context at all, not a context
    // object with empty lists.
    EXPECT_EQ(build(nothing), LDAPServer::EMPTY_RESULTS);
    EXPECT_EQ(nothing.getTracker().groups, 0);
    EXPECT_EQ(nothing.getTracker().contacts, 0);
}

TEST(LDAPResultsTest, ValidationRemovesChainsOfEmptyGroups) {
    LDAPResults results;
    // G3 has no members, G2 holds only G3, G1 only G2: none survives, and
    // G0, which also holds a user, keeps just the user.
    results.setContextEntries("dc=a", {uniqueGroup("cn=G1,dc=a", "G1", {"cn=G2,dc=a"}),
                                       uniqueGroup("cn=G2,dc=a", "G2", {"cn=G3,dc=a"}),
                                       uniqueGroup("cn=G3,dc=a", "G3", {}),
                                       uniqueGroup("cn=G0,dc=a", "G0", {"cn=G1,dc=a", "cn=U,dc=a"}),
                                       person("cn=U,dc=a", "U", "u@a")});
    // Removal has to carry on up the chain. G3 has no members and is no group, so G2 loses its
    // only reference and is empty; dropping G2 empties G1, and dropping G1 takes it out of G0. G0
    // stays because of U, with listGid left as an empty array.
    EXPECT_EQ(build(results),
              "{\"context\":[{\"name\":\"dc=a\",\"groups\":[{\"gid\":\"cn=G0,dc=a\",\"name\":\"G0\","
              "\"listUid\":[\"cn=U,dc=a\"],\"listGid\":[]}],"
              "\"users\":[{\"uid\":\"cn=U,dc=a\",\"name\":\"U\",\"email\":\"u@a\"}]}]}");
    // Counted before the validation.
    EXPECT_EQ(results.getTracker().groups, 3);

    // Malformed context objects are refused.
    JsonTree broken(Json::parse("{\"groups\":[{\"gid\":\"x\"}],\"users\":[]}"));
    // The object has no name and its one group has only a gid. It is refused both without a groups
    // array and with its own.
    EXPECT_FALSE(LDAPResults::validate(broken.get(), nullptr));
    EXPECT_FALSE(LDAPResults::validate(broken.get(), arrayMember(broken.get(), "groups")));
}

// The large forms of the cases above: a group of 20000 members, where every
// tenth names no entry and every tenth is a person without an address; and a
// chain of 800 nested groups ending in an empty one, held by two groups, one
// of which also holds a user, beside two groups that hold each other.
TEST(LDAPResultsTest, ALargeGroupAndALongChainValidateAsSmallOnesDo) {
    LDAPResults results;
    LDAPResults::Entries big;
    std::vector<std::string> members;
    std::string listUid;
    std::string users;
    for (int i = 0; i < 20000; ++i) {
        const std::string name = "U" + std::to_string(i);
        const std::string dn = "cn=" + name + ",dc=a";
        members.push_back(dn);
        // Of each ten members, the one ending in 9 gets no entry and the one ending in 8 a person
        // without an address, so 16000 of 20000 stay. The DN goes into members before either is
        // skipped, so the group still refers to all of them.
        if (i % 10 == 9) continue;
        const bool withAddress = i % 10 != 8;
        big.push_back(person(dn, name, withAddress ? name + "@a" : ""));
        if (!withAddress) continue;
        listUid += (listUid.empty() ? "\"" : ",\"") + dn + "\"";
        users += std::string(users.empty() ? "" : ",") + "{\"uid\":\"" + dn + "\",\"name\":\"" + name +
                 "\",\"email\":\"" + name + "@a\"}";
    }
    big.push_back(uniqueGroup("cn=Big,dc=a", "Big", members));
    results.setContextEntries("dc=a", big);

    LDAPResults::Entries chain;
    for (int i = 0; i < 800; ++i) {
        std::vector<std::string> next;
        // C799 gets no next member, so it is the empty end. The removal has to travel from there
        // up to C0, which then goes missing from Top and Only.
        if (i + 1 < 800) next.push_back("cn=C" + std::to_string(i + 1) + ",dc=b");
        chain.push_back(uniqueGroup("cn=C" + std::to_string(i) + ",dc=b", "C" + std::to_string(i), next));
    }
    chain.push_back(uniqueGroup("cn=Top,dc=b", "Top", {"cn=C0,dc=b", "cn=V,dc=b"}));
    chain.push_back(uniqueGroup("cn=Only,dc=b", "Only", {"cn=C0,dc=b"}));
    // P and Q reach no user, yet each still lists a group, so both stay. A rule that removed
    // groups without users, or a walk that followed the cycle without end, would fail here.
    chain.push_back(uniqueGroup("cn=P,dc=b", "P", {"cn=Q,dc=b"}));
    chain.push_back(uniqueGroup("cn=Q,dc=b", "Q", {"cn=P,dc=b"}));
    chain.push_back(person("cn=V,dc=b", "V", "v@b"));
    results.setContextEntries("dc=b", chain);

    EXPECT_EQ(build(results),
              "{\"context\":[{\"name\":\"dc=a\",\"groups\":[{\"gid\":\"cn=Big,dc=a\",\"name\":\"Big\","
              "\"listUid\":[" + listUid + "],\"listGid\":[]}],\"users\":[" + users + "]},"
              "{\"name\":\"dc=b\",\"groups\":["
              "{\"gid\":\"cn=Top,dc=b\",\"name\":\"Top\",\"listUid\":[\"cn=V,dc=b\"],\"listGid\":[]},"
              "{\"gid\":\"cn=P,dc=b\",\"name\":\"P\",\"listUid\":[],\"listGid\":[\"cn=Q,dc=b\"]},"
              "{\"gid\":\"cn=Q,dc=b\",\"name\":\"Q\",\"listUid\":[],\"listGid\":[\"cn=P,dc=b\"]}],"
              "\"users\":[{\"uid\":\"cn=V,dc=b\",\"name\":\"V\",\"email\":\"v@b\"}]}]}");
}

TEST(LDAPResultsTest, EntryQueries) {
    // The map tells letter cases apart, so member and Member are separate attributes, the first
    // without values. The photo value is given its length because a plain literal would end at the
    // zero byte, leaving 1 character in place of 3.
    const LDAPEntry e = entry("cn=X,dc=a", {{"objectClass", {"top", "Group"}},
                                            {"member", {}},
                                            {"Member", {"cn=Y"}},
                                            {"mail", {}},
                                            {"userPrincipalName", {"x@upn"}},
                                            {"jpegPhoto", {std::string("a\0b", 3)}}});
    EXPECT_TRUE(LDAPResults::hasAttribute(e, "MEMBER"));   // the one with a value
    EXPECT_FALSE(LDAPResults::hasAttribute(e, "mail"));    // no value
    EXPECT_EQ(LDAPResults::getFirstValue(e, "member"), "cn=Y");
    EXPECT_EQ(LDAPResults::getFirstValue(e, "jpegphoto").size(), 3u);
    EXPECT_TRUE(LDAPResults::hasAttributeValue(e, "objectclass", "group"));
    EXPECT_TRUE(LDAPResults::isGroup(e));
    std::string address;
    // The mail attribute exists but has no value, so the address falls back to userPrincipalName.
    EXPECT_TRUE(LDAPResults::getContactAddress(e, address));
    EXPECT_EQ(address, "x@upn");
    EXPECT_FALSE(LDAPResults::getContactAddress(entry("cn=Z", {{"cn", {"Z"}}}), address));
    std::vector<std::string> values;
    // Values are gathered from both spellings: none from member, one from Member.
    LDAPResults::collectValues(e, "member", values);
    EXPECT_EQ(values, std::vector<std::string>{"cn=Y"});
    const LDAPResults::Entries list{e};
    EXPECT_NE(LDAPResults::findEntry(list, "cn=X,dc=a"), nullptr);
    // Attribute names ignore letter case, but a DN must match exactly.
    EXPECT_EQ(LDAPResults::findEntry(list, "CN=X,dc=a"), nullptr);

    LDAPResults status;
    EXPECT_EQ(status.getStatus(), LDAP_QUERY_PENDING);
    status.setStatus(LDAP_QUERY_SEARCH_FAILED);
    // The first failure sticks: a later SUCCESS does not hide it.
    status.setStatus(LDAP_QUERY_SUCCESS);
    EXPECT_EQ(status.getStatus(), LDAP_QUERY_SEARCH_FAILED);

    std::ostringstream out;
    // The arguments are fails, groups, contacts and passes, but the log form puts passes first.
    out << LDAPResultsTracker(1, 2, 3, 4);
    EXPECT_EQ(out.str(), "LDAPResultsTracker: passes=4, fails=1, groups=2, contacts=3");
}

}  // namespace
}  // namespace tov_shared
