/*
 * Checks how the JSON text of a control command is read into a Command and its parameter blocks,
 * and how both are printed with their secrets hidden. The first tests give hand-written texts to
 * the fromJSON readers and pin defaults, odd input and whole log lines. The last test draws
 * command texts from a seeded generator, masks them with Command::maskedForLog and walks the
 * parsed original and the parsed result side by side. The generator hands back the secrets it
 * planted, so the test can also search the masked text for them.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <random>
#include <sstream>
#include <vector>

#include "common/Exceptions.h"
#include "shared/lightAPI/Command.h"
#include "shared/lightAPI/JsonTree.h"

using namespace tov_shared;

namespace {

// Returns what the type's own operator<< writes, so a test can compare a whole log line.
template <typename T>
std::string logForm(const T& value) {
    std::ostringstream os;
    os << value;
    return os.str();
}

std::string cmdError(const std::string& text) {
    try {
        Command::fromJSON(text);
    } catch (const invalid_argument_exception& e) {
        return e.what();
    }
    return "<none>";
}

}  // namespace

TEST(Command, NoopAndRequestIdInAnyCase) {
    const Command noop = Command::fromJSON(R"({"REQUESTID": 7, "cmd": "NOOP"})");
    EXPECT_EQ(7, noop.getRequestID());
    EXPECT_EQ(19, noop.getCmd().code);
    // The text has no parameter blocks, yet their getters can be called and give defaults. The
    // method is empty here, while the delete reader gives "Fail" for an empty object.
    EXPECT_EQ("", noop.getChildrenParams().getPath());
    EXPECT_EQ(-1, noop.getAddResourceParams().getSize());
    EXPECT_EQ("", noop.getDeleteResourceParams().getMethod());
    EXPECT_EQ("Command: request ID=7, cmd=NOOP", logForm(noop));
}

// A missing, empty or non-text cmd and a text that is not JSON all end as the empty name, so the
// message stops after the colon and blank. Member names match in any case, but the command name
// itself does not: "noop" is refused.
TEST(Command, BadCommandNames) {
    EXPECT_EQ("No Cmd matches: ", cmdError(R"({"requestID": 1})"));
    EXPECT_EQ("No Cmd matches: ", cmdError(R"({"cmd": ""})"));
    EXPECT_EQ("No Cmd matches: ", cmdError(R"({"cmd": 5})"));
    EXPECT_EQ("No Cmd matches: ", cmdError("not json"));
    EXPECT_EQ("No Cmd matches: noop", cmdError(R"({"cmd": "noop"})"));
}

TEST(Command, MoveParamsOverrideCopyParams) {
    const Command c = Command::fromJSON(
        R"({"cmd":"MOVE_RESOURCE","copyResourceParams":{"pathSrc":"/a"},"moveResourceParams":{"pathSrc":"/b","pathDst":"/c"}})");
    // Both blocks fill the same copy parameters and the move block wins: pathSrc is "/b", not
    // "/a". Neither block names a method, which gives "Fail".
    EXPECT_EQ("/b", c.getCopyResourceParams().getPathSrc());
    EXPECT_EQ("/c", c.getCopyResourceParams().getPathDst());
    EXPECT_EQ("Fail", c.getCopyResourceParams().getMethod());
}

TEST(Command, ChildrenPaginationAndPageToken) {
    struct Case {
        const char* params;
        int64_t start, count, token;
    };
    // A page token that is present replaces the start: 100 wins over 0. Without one the token is
    // -1 and the start stays. The token "x" is present but not a number, so it reads as 0 and
    // still replaces the start 3. Without a pagination block the count is 0.
    const Case cases[] = {
        {R"({"pagination":{"start":0,"count":50},"pageToken":100})", 100, 50, 100},
        {R"({"pagination":{"start":0,"count":50}})", 0, 50, -1},
        {R"({"pageToken":100})", 100, 0, 100},
        {R"({"pageToken":"x","pagination":{"start":3,"count":2}})", 0, 2, 0},
    };
    for (const Case& c : cases) {
        const Command command =
            Command::fromJSON(std::string(R"({"cmd":"GET_CHILDREN","childrenParams":)") + c.params + "}");
        const GetChildrenParams p = command.getChildrenParams();
        EXPECT_EQ(c.start, p.getPagination().getStart()) << c.params;
        EXPECT_EQ(c.count, p.getPagination().getCount()) << c.params;
        EXPECT_EQ(c.token, p.getPageToken()) << c.params;
    }
}

TEST(Command, ResourceParamsDefaultsZipAndLog) {
    const GetResourceParams plain = GetResourceParams::fromJSON(R"({"PATH":"/x"})");
    EXPECT_EQ("/x", plain.getPath());
    EXPECT_TRUE(plain.isBestFit());
    EXPECT_EQ(128, plain.getWidth());
    EXPECT_EQ(128, plain.getHeight());
    EXPECT_EQ(75, plain.getQuality());
    EXPECT_EQ(0, plain.getRange().getStart());
    EXPECT_EQ(-1, plain.getRange().getEnd());

    const GetResourceParams zip =
        GetResourceParams::fromJSON(R"({"listPath":["/a","/b"],"encToken":"TOPSECRET","range":{"start":1,"end":9}})");
    // With a list of paths and no single path, getPath gives the first of the list.
    EXPECT_EQ("/a", zip.getPath());
    EXPECT_EQ(2u, zip.getListPath().size());
    EXPECT_TRUE(zip.hasListPath());
    EXPECT_EQ(9, zip.getRange().getEnd());
    const std::string log = logForm(zip);
    EXPECT_EQ(std::string::npos, log.find("TOPSECRET"));
    EXPECT_NE(std::string::npos, log.find(", token=xxxxxxxxxx, zip paths[ /a, /b ]")) << log;
    // One element that is not a text makes the whole list fail; it is not skipped.
    EXPECT_THROW(GetResourceParams::fromJSON(R"({"listPath":["/a",3]})"), std::logic_error);
}

TEST(Command, SearchUpdateDeleteAndMetaParams) {
    const SearchStartParams search = SearchStartParams::fromJSON(R"({"paths":["/s"],"expression":"e"})");
    EXPECT_TRUE(search.isRegex());
    EXPECT_TRUE(search.isDeep());
    EXPECT_EQ(50u, search.getMaxEntries());
    // Defaults stand in for missing members only. A regex given as the text "true" reads as false,
    // not as the default true, and 2.5 entries read as 0, not 50.
    const SearchStartParams odd = SearchStartParams::fromJSON(R"({"regex":"true","maxEntries":2.5})");
    EXPECT_FALSE(odd.isRegex());
    EXPECT_EQ(0u, odd.getMaxEntries());
    EXPECT_EQ("SearchStartParams: path(s)=/s, expression=e, regex=1, deep=1, maxEntries=50, searchID=0",
              logForm(search));
    EXPECT_EQ("Fail", GetDeleteResourceParams::fromJSON("{}").getMethod());
    EXPECT_EQ("Fail", GetAddDirectoryParams::fromJSON("{}").getMethod());
    // The names count only inside the info block; beside it they are ignored without an error.
    const GetUpdateResourceParams beside =
        GetUpdateResourceParams::fromJSON(R"({"pathParent":"/p","name":"a","nameDisplay":"b"})");
    EXPECT_EQ("", beside.getName());
    EXPECT_EQ("", beside.getNameDisplay());
    const GetUpdateResourceParams inside =
        GetUpdateResourceParams::fromJSON(R"({"pathParent":"/p","info":{"name":"a","nameDisplay":"b"}})");
    EXPECT_EQ("b", inside.getNameDisplay());
    EXPECT_EQ("SetPasswordParams: current password=xxxxxx, new password=xxxxxx",
              logForm(SetPasswordParams::fromJSON(R"({"currentPassword":"p1","newPassword":"p2"})")));
    const GetResourceAuthorizeParams auth =
        GetResourceAuthorizeParams::fromJSON(R"({"path":"smb://h/s","user":"u","domain":"d","password":"pw"})");
    // Only the log form is masked; the getter still returns the real password.
    EXPECT_EQ("pw", auth.getPassword());
    EXPECT_EQ("GetResourceAuthorizeParams: path= smb://h/s, user= u, domain=d, password=xxxxxxxxxx",
              logForm(auth));
}

TEST(Command, AddResourceParamsAndRevisionModes) {
    // A missing info block gives size -1, while an info block without a size gives 0, so the two
    // cases can be told apart.
    EXPECT_EQ(-1, AddResourceParams::fromJSON(R"({"pathParent":"/p"})").getSize());
    EXPECT_EQ(0, AddResourceParams::fromJSON(R"({"info":{}})").getSize());
    const AddResourceParams p = AddResourceParams::fromJSON(
        R"({"pathParent":"/p","info":{"name":"n","size":5,"dateLastModified":9},"mode":"revision_range",
            "range":{"start":10,"posStart":20},"uidCreator":"u","encToken":"TOKENVALUE","serverScanned":true})");
    // The mode name matches in any case and gives 5. In the range, posStart 20 wins over start 10,
    // and the missing end becomes -1.
    EXPECT_EQ(5, p.getMode());
    EXPECT_EQ(20, p.getRange().getStart());
    EXPECT_EQ(-1, p.getRange().getEnd());
    EXPECT_TRUE(p.isServerScanned());
    EXPECT_EQ("AddResourceParams: path=/p, name=n, size=5, range=LightRange: start=20, end=-1, "
              "dateLastModified=9, mode=REVISION_RANGE, uidCreator=u, serverScanned=true, token=xxxxxxxx",
              logForm(p));
    // Apart from case the name must match exactly: a blank in place of the underscore, or one in
    // front, gives -1.
    EXPECT_EQ(-1, revisionModeFromName("REVISION RANGE"));
    EXPECT_EQ(-1, revisionModeFromName(" ADD"));
    EXPECT_EQ(1, revisionModeFromName("add_or_update"));
    EXPECT_EQ("<Unknown revision mode=-1>", revisionModeToName(AddResourceParams::fromJSON("{}").getMode()));
    EXPECT_EQ("<Unknown revision mode=6>", revisionModeToName(6));
    EXPECT_EQ("UPDATE_RANGE", revisionModeToName(4));
}

TEST(Command, MaskedLogTextHidesEverySecret) {
    const std::string text =
        R"({"cmd":"GET_RESOURCE","resourceParams":{"path":"/a","encToken":"T0K3N"},)"
        R"("passwordParams":{"currentPassword":"c-pw","newPassword":"n-pw"},"x":[{"Password":"deep-pw"}]})";
    // Masking goes by member name at any depth, also for an object inside an array, and leaves
    // other members such as path as they were.
    const std::string masked = Command::maskedForLog(text);
    for (const char* secret : {"T0K3N", "c-pw", "n-pw", "deep-pw"}) {
        EXPECT_EQ(std::string::npos, masked.find(secret)) << masked;
    }
    EXPECT_NE(std::string::npos, masked.find(R"("path":"/a")"));
    // Text that does not parse cannot be masked member by member, so only its length is shown:
    // "password=pw!" has 12 bytes.
    EXPECT_EQ("<not JSON, 12 bytes>", Command::maskedForLog("password=pw!"));
}

namespace {

// Generated commands for the masking property: secret members (the names the
// log form hides, in any case) at any depth, with values that JSON must escape.
std::string jsonText(const std::string& text) { return "\"" + Json::escape(text) + "\""; }

// Builds random JSON commands and records the secrets put into them. The same seed gives the same
// commands on each run, so a failing round can be repeated.
class SecretCommands {
public:
    explicit SecretCommands(uint32_t seed) : random(seed) {}

    // The text of one command; the secrets it holds are appended to secrets.
    std::string next(std::vector<std::string>& secrets) { return value(0, secrets); }

private:
    // Kinds 0 to 2 are a text, a number and true or null; 3 is an array and 4 an object. Depth 0
    // is fixed to an object, and from depth 4 on only the first three kinds can be picked, which
    // ends the recursion.
    std::string value(int depth, std::vector<std::string>& secrets) {
        // A command is an object.
        const int kind = depth == 0 ? 4 : depth >= 4 ? pick(3) : pick(5);
        if (kind == 0) return jsonText(plainText());
        if (kind == 1) return std::to_string(pick(100000));
        if (kind == 2) return pick(2) ? "true" : "null";
        std::string text = kind == 3 ? "[" : "{";
        const int count = pick(5);
        for (int i = 0; i < count; ++i) {
            if (i) text += ",";
            if (kind == 3) {
                text += value(depth + 1, secrets);
                continue;
            }
            if (pick(3) == 0) {
                text += jsonText(kSecretNames[pick(kSecretNames.size())]) + ":";
                // Mostly a text; a whole block under a secret name goes too.
                if (pick(4)) {
                    secrets.push_back(secretText());
                    text += jsonText(secrets.back());
                } else {
                    // Secrets planted inside this block are recorded too, and must vanish together
                    // with it.
                    text += value(depth + 1, secrets);
                }
            } else {
                // The index keeps plain names distinct within one object. Secret names carry no
                // index, so one can occur twice.
                text += jsonText(kPlainNames[pick(kPlainNames.size())] + std::to_string(i)) + ":" +
                        value(depth + 1, secrets);
            }
        }
        return text + (kind == 3 ? "]" : "}");
    }
    std::string plainText() { return "plain-" + std::to_string(pick(1000)); }
    // Twelve to forty characters that no plain member carries by chance.
    std::string secretText() {
        static const std::string alphabet =
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789\"\\/ \t:,{}[]%+=&?#\xc3\xa9";
        // No member name or plain value of the generator has a capital Q, so a secret found in the
        // masked text cannot be a chance match.
        std::string text = "Q";
        const int length = 12 + pick(29);
        while (static_cast<int>(text.size()) < length) text += alphabet[pick(alphabet.size())];
        return text;
    }
    // Gives 0 to bound - 1; the bound must not be 0.
    int pick(std::size_t bound) { return static_cast<int>(random() % bound); }

    // Each name here must satisfy secretName below, or expectMaskedCopy would expect its value to
    // stay unmasked.
    const std::vector<std::string> kSecretNames = {"password", "Password",        "newPassword",
                                                   "currentPassword", "PASSWORD", "devicePassword",
                                                   "encToken",        "ENCTOKEN", "enctoken"};
    // None of these may satisfy secretName, even with an index added. "pageToken0" ends much like
    // encToken but has to keep its value.
    const std::vector<std::string> kPlainNames = {"path", "user", "cmd", "pageToken", "name", "domain"};
    std::mt19937 random;
};

// The expected rule, written apart from the code under test: "enctoken" must be the whole name,
// while "password" may stand anywhere in it, as in "devicePassword". The cast matters because
// tolower is undefined for negative char values.
bool secretName(const char* name) {
    std::string lower = name ? name : "";
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower == "enctoken" || lower.find("password") != std::string::npos;
}

// The masked tree is the original one with every secret member's value
// replaced by the mask, in the same order.
void expectMaskedCopy(const JsonNode* original, const JsonNode* masked) {
    ASSERT_NE(masked, nullptr);
    // Only the low byte of the type is compared; higher bits may differ.
    ASSERT_EQ(original->type & 0xFF, masked->type & 0xFF);
    const int type = original->type & 0xFF;
    if (type != JSON_OBJECT && type != JSON_ARRAY) {
        EXPECT_EQ(Json::toString(original), Json::toString(masked));
        return;
    }
    const JsonNode* m = masked->child;
    for (const JsonNode* o = original->child; o; o = o->next, m = m->next) {
        // An ASSERT leaves only this call, so it also keeps the loop from stepping on from a null
        // node when the masked copy has fewer children.
        ASSERT_NE(m, nullptr);
        if (type == JSON_OBJECT) {
            ASSERT_STREQ(o->name, m->name);
            // The mask replaces the whole value, even an object or array, so there is nothing
            // below it to walk.
            if (secretName(o->name)) {
                EXPECT_EQ(Json::toString(m), "\"xxxxxxxx\"");
                continue;
            }
        }
        expectMaskedCopy(o, m);
    }
    // A node left over here means the masked copy gained a child.
    EXPECT_EQ(m, nullptr);
}

}  // namespace

TEST(Command, MaskedLogFormOfGeneratedCommandsHoldsNoSecretAndKeepsTheRest) {
    SecretCommands commands(20261216);
    int withSecrets = 0;
    for (int round = 0; round < 500; ++round) {
        std::vector<std::string> secrets;
        const std::string text = commands.next(secrets);
        const JsonTree original = parseTree(text);
        // Guards the generator: a text that does not parse would test only the "not JSON" form.
        ASSERT_TRUE(original) << text;
        const std::string masked = Command::maskedForLog(text);
        for (const std::string& secret : secrets) {
            EXPECT_EQ(masked.find(secret), std::string::npos) << masked;
            // Nor in its escaped form.
            EXPECT_EQ(masked.find(Json::escape(secret)), std::string::npos) << masked;
        }
        withSecrets += !secrets.empty();
        const JsonTree back = parseTree(masked);
        ASSERT_TRUE(back) << masked;
        expectMaskedCopy(original.get(), back.get());
    }
    // More than half of the 500 rounds must hold a secret, or the checks above would pass with
    // little to find.
    EXPECT_GT(withSecrets, 250);
}
