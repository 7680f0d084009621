/*
 * Turns the JSON text of each kind of request into a parameter object and prints such objects with
 * their passwords and tokens masked. Every fromJSON follows one path: parse the text into a tree,
 * copy the members into the object with a fallback for absent ones, and let the tree go on return.
 * Required members are not enforced, so a missing path arrives as an empty string for the code
 * that runs the request to judge. The revision mode functions translate between mode names and
 * numbers for the add request and its printed form.
 */
#include "shared/lightAPI/RequestParams.h"

#include <boost/algorithm/string/predicate.hpp>

#include "shared/lightAPI/JsonTree.h"

namespace tov_shared {

namespace {

// The index of a name is its mode number, so the order has to match the RevisionMode constants.
// The 6 in the two functions below is the length of this table and has to change with it.
const char* const kRevisionModes[] = {"ADD",      "ADD_OR_UPDATE", "UPDATE",
                                      "REVISION", "UPDATE_RANGE",  "REVISION_RANGE"};

std::string text(const JsonNode* node, const char* name, const std::string& fallback = "") {
    return Json::getString(node, name, fallback);
}

}  // namespace

// Compares whole names without regard to case: "update" matches index 2, not the longer
// UPDATE_RANGE. An empty or unknown name gives REVISION_MODE_NONE.
RevisionMode revisionModeFromName(const std::string& name) {
    for (int32_t mode = 0; mode < 6; ++mode) {
        if (boost::algorithm::iequals(name, kRevisionModes[mode])) return mode;
    }
    return REVISION_MODE_NONE;
}

std::string revisionModeToName(RevisionMode mode) {
    // The range test keeps other numbers from indexing past the table; 7, for example, gives
    // "<Unknown revision mode=7>".
    if (mode >= 0 && mode < 6) return kRevisionModes[mode];
    return "<Unknown revision mode=" + std::to_string(mode) + ">";
}

GetAddDirectoryParams GetAddDirectoryParams::fromJSON(const std::string& json) {
    const JsonTree tree = parseTree(json);
    GetAddDirectoryParams p;
    p.path = text(tree.get(), "path");
    p.name = text(tree.get(), "name");
    // The method is passed on as text without being checked; "Fail" stands in when the request
    // names none. Copy and delete requests do the same.
    p.method = text(tree.get(), "method", "Fail");
    return p;
}

GetAuthenticateParams GetAuthenticateParams::fromJSON(const std::string& json) {
    const JsonTree tree = parseTree(json);
    GetAuthenticateParams p;
    p.password = text(tree.get(), "password");
    return p;
}

GetChildrenParams GetChildrenParams::fromJSON(const std::string& json) {
    const JsonTree tree = parseTree(json);
    GetChildrenParams p;
    p.path = text(tree.get(), "path");
    // -1 tells that no token was sent, as 0 is a valid start index.
    p.pageToken = Json::getInt(tree.get(), "pageToken", -1);
    // Has to come before the token is applied, since the count is taken from here. Without this
    // member the pagination keeps its default.
    if (const JsonNode* pagination = objectMember(tree.get(), "pagination")) {
        p.pagination = LightPagination::fromJSON(pagination);
    }
    // The page token is the start index of the page asked for.
    if (Json::getItem(tree.get(), "pageToken")) {
        // Only the start is replaced: a token of 100 with a pagination of start 0 and count 50
        // gives start 100 and count 50. With no pagination the count is 0, which
        // LightPagination::window takes as all the remaining entries.
        p.pagination = LightPagination(p.pageToken, p.pagination.getCount());
    }
    return p;
}

GetCopyResourceParams GetCopyResourceParams::fromJSON(const std::string& json) {
    const JsonTree tree = parseTree(json);
    GetCopyResourceParams p;
    p.pathSrc = text(tree.get(), "pathSrc");
    p.pathDst = text(tree.get(), "pathDst");
    p.method = text(tree.get(), "method", "Fail");
    return p;
}

GetDataMonitorUpdateParams GetDataMonitorUpdateParams::fromJSON(const std::string& json) {
    const JsonTree tree = parseTree(json);
    GetDataMonitorUpdateParams p;
    // 0 stands for a request without an ID.
    p.requestID = Json::getInt(tree.get(), "requestID", 0);
    return p;
}

GetMonitorUpdateParams GetMonitorUpdateParams::fromJSON(const std::string& json) {
    const JsonTree tree = parseTree(json);
    GetMonitorUpdateParams p;
    p.requestID = Json::getInt(tree.get(), "requestID", 0);
    return p;
}

GetDeleteResourceParams GetDeleteResourceParams::fromJSON(const std::string& json) {
    const JsonTree tree = parseTree(json);
    GetDeleteResourceParams p;
    p.path = text(tree.get(), "path");
    p.method = text(tree.get(), "method", "Fail");
    p.rvid = text(tree.get(), "rvid");
    return p;
}

GetInfoParams GetInfoParams::fromJSON(const std::string& json) {
    const JsonTree tree = parseTree(json);
    GetInfoParams p;
    // Takes a list only; a single "path" member is not looked at.
    p.paths = Json::toStringList(tree.get(), "paths");
    return p;
}

GetResourceAuthorizeParams GetResourceAuthorizeParams::fromJSON(const std::string& json) {
    const JsonTree tree = parseTree(json);
    GetResourceAuthorizeParams p;
    p.path = text(tree.get(), "path");
    p.domain = text(tree.get(), "domain");
    p.user = text(tree.get(), "user");
    p.password = text(tree.get(), "password");
    return p;
}

GetResourceParams GetResourceParams::fromJSON(const std::string& json) {
    const JsonTree tree = parseTree(json);
    const JsonNode* root = tree.get();
    GetResourceParams p;
    p.path = text(root, "path");
    p.rvid = text(root, "rvid");
    p.encToken = text(root, "encToken");
    // Without a range object p.range keeps its default. Only the form is read here; fitting the
    // range to a content is left to LightRange::resolve.
    if (const JsonNode* range = objectMember(root, "range")) p.range = LightRange::fromJSON(range);
    p.asThumbnail = Json::getBool(root, "asThumbnail", false);
    // The one flag of this request that is on when absent.
    p.bestfit = Json::getBool(root, "bestfit", true);
    // Width, height and quality have defaults but no limits here, so zero or negative values pass
    // through.
    p.width = Json::getInt(root, "width", 128);
    p.height = Json::getInt(root, "height", 128);
    p.immediate = Json::getBool(root, "immediate", false);
    p.quality = static_cast<int32_t>(Json::getInt(root, "quality", 75));
    p.viewOnly = Json::getBool(root, "viewOnly", false);
    p.viewOnlyMime = text(root, "viewOnlyMime");
    if (arrayMember(root, "listPath")) p.listPath = Json::toStringList(root, "listPath");
    // Gives a request for several paths a single path as well: with listPath "/a", "/b" and no
    // path, path becomes "/a" and the list keeps both. A path that was sent is not replaced.
    // Testing the list first matters, as front() on an empty one is undefined.
    if (!p.listPath.empty() && p.path.empty()) p.path = p.listPath.front();
    return p;
}

GetRevisionListParams GetRevisionListParams::fromJSON(const std::string& json) {
    const JsonTree tree = parseTree(json);
    GetRevisionListParams p;
    p.path = text(tree.get(), "path");
    return p;
}

GetUpdateResourceParams GetUpdateResourceParams::fromJSON(const std::string& json) {
    const JsonTree tree = parseTree(json);
    GetUpdateResourceParams p;
    p.pathParent = text(tree.get(), "pathParent");
    // A rename is carried by two members of info: name is the present name and nameDisplay the new
    // one, as the printed form below labels them. To rename a.txt to b.txt, info holds "name":
    // "a.txt" and "nameDisplay": "b.txt". Other members of info are ignored.
    if (const JsonNode* info = objectMember(tree.get(), "info")) {
        p.name = text(info, "name");
        p.nameDisplay = text(info, "nameDisplay");
    }
    return p;
}

SearchStartParams SearchStartParams::fromJSON(const std::string& json) {
    const JsonTree tree = parseTree(json);
    const JsonNode* root = tree.get();
    SearchStartParams p;
    p.paths = Json::toStringList(root, "paths");
    p.expression = text(root, "expression");
    // An absent member means a regular expression and a deep search, so a client wanting plain
    // text or a flat search has to send false.
    p.regex = Json::getBool(root, "regex", true);
    p.deep = Json::getBool(root, "deep", true);
    // Limits a search to 50 entries when the client sets no maximum.
    p.maxEntries = Json::getUInt64(root, "maxEntries", 50);
    p.searchID = Json::getInt(root, "searchID", 0);
    return p;
}

SearchUpdateParams SearchUpdateParams::fromJSON(const std::string& json) {
    const JsonTree tree = parseTree(json);
    SearchUpdateParams p;
    p.searchID = Json::getInt(tree.get(), "searchID", 0);
    // Only an explicit true aborts; a request with just the searchID is a plain update.
    p.abort = Json::getBool(tree.get(), "abort", false);
    return p;
}

SetPasswordParams SetPasswordParams::fromJSON(const std::string& json) {
    const JsonTree tree = parseTree(json);
    SetPasswordParams p;
    p.currentPassword = text(tree.get(), "currentPassword");
    p.newPassword = text(tree.get(), "newPassword");
    return p;
}

AddResourceParams AddResourceParams::fromJSON(const std::string& json) {
    const JsonTree tree = parseTree(json);
    const JsonNode* root = tree.get();
    AddResourceParams p;
    p.pathParent = text(root, "pathParent");
    // A missing mode becomes an empty name and so REVISION_MODE_NONE, not ADD; whoever uses the
    // mode has to handle that value.
    p.mode = revisionModeFromName(text(root, "mode"));
    p.uidCreator = text(root, "uidCreator");
    p.encToken = text(root, "encToken");
    p.serverScanned = Json::getBool(root, "serverScanned", false);
    // Picks three members directly instead of using LightResourceInfo::fromJSON. An unknown
    // "errorType" in info therefore does not throw here, a missing name stays empty rather than
    // becoming "empty", and a negative size is kept as sent.
    if (const JsonNode* info = objectMember(root, "info")) {
        p.name = text(info, "name");
        p.size = Json::getInt(info, "size", 0);
        p.dateLastModified = Json::getInt(info, "dateLastModified", 0);
    }
    if (const JsonNode* range = objectMember(root, "range")) p.range = LightRange::fromJSON(range);
    return p;
}

namespace {
const char* flag(bool value) { return value ? "true" : "false"; }
}  // namespace

// Leaves the method out, unlike the forms for copy and delete.
std::ostream& operator<<(std::ostream& os, const GetAddDirectoryParams& p) {
    return os << "GetAddDirectoryParams: path=" << p.getPath() << ", name=" << p.getName();
}
// The parameter is unnamed because nothing of it may be printed. The fixed mask does not even tell
// the length of the password.
std::ostream& operator<<(std::ostream& os, const GetAuthenticateParams&) {
    return os << "GetAuthenticateParams: password=xxxxxxxxxx";
}
std::ostream& operator<<(std::ostream& os, const GetChildrenParams& p) {
    return os << "GetChildrenParams: path=" << p.getPath() << ", pagination=" << p.getPagination()
              << ", page token=" << p.getPageToken();
}
std::ostream& operator<<(std::ostream& os, const GetCopyResourceParams& p) {
    return os << "GetCopyResourceParams: path=" << p.getPathSrc() << ", destination=" << p.getPathDst()
              << ", method=" << p.getMethod();
}
std::ostream& operator<<(std::ostream& os, const GetDataMonitorUpdateParams& p) {
    return os << "GetDataMonitorUpdateParams: request ID=" << p.getRequestID();
}
std::ostream& operator<<(std::ostream& os, const GetMonitorUpdateParams& p) {
    return os << "GetMonitorUpdateParams: request ID=" << p.getRequestID();
}
std::ostream& operator<<(std::ostream& os, const GetDeleteResourceParams& p) {
    return os << "GetDeleteResourceParams: path=" << p.getPath() << ", method=" << p.getMethod()
              << ", rvid=" << p.getRvid();
}
std::ostream& operator<<(std::ostream& os, const GetInfoParams& p) {
    os << "GetInfoParams: path(s)=";
    // Every path is followed by the separator, so the line ends in ", " when there are any.
    for (const std::string& path : p.getPaths()) os << path << ", ";
    return os;
}
// User and domain are shown in clear; the password is a fixed text, never read from p.
std::ostream& operator<<(std::ostream& os, const GetResourceAuthorizeParams& p) {
    return os << "GetResourceAuthorizeParams: path= " << p.getPath() << ", user= " << p.getUser()
              << ", domain=" << p.getDomain() << ", password=xxxxxxxxxx";
}
// The token is printed as the same mask whether or not one was sent, so the line cannot tell
// whether it was missing.
std::ostream& operator<<(std::ostream& os, const GetResourceParams& p) {
    os << "GetResourceParams: path=" << p.getPath() << ", range=" << p.getRange()
       << ", thumbnail=" << flag(p.isAsThumbnail()) << ", width=" << p.getWidth()
       << ", height=" << p.getHeight() << ", bestfit=" << flag(p.isBestFit())
       << ", quality=" << p.getQuality() << ", immediate=" << flag(p.isImmediate())
       << ", view only=" << flag(p.isViewOnly()) << ", view only requested mime=" << p.getViewOnlyMime()
       << ", rvid=" << p.getRvid() << ", token=xxxxxxxxxx";
    if (p.hasListPath()) {
        os << ", zip paths[";
        const std::vector<std::string>& list = p.getListPath();
        // The first path gets a space and the others a comma, so "/a" and "/b" print as zip paths[
        // /a, /b ].
        for (size_t i = 0; i < list.size(); ++i) os << (i == 0 ? " " : ", ") << list[i];
        os << " ]";
    }
    return os;
}
std::ostream& operator<<(std::ostream& os, const GetRevisionListParams& p) {
    return os << "GetRevisionListParams: path=" << p.getPath();
}
std::ostream& operator<<(std::ostream& os, const GetUpdateResourceParams& p) {
    return os << "GetUpdateResourceParams: path=" << p.getPathParent() << ", name=" << p.getName()
              << ", new name=" << p.getNameDisplay();
}
// Flags appear as 1 or 0 here and in the search update form, not as the true or false of the other
// requests.
std::ostream& operator<<(std::ostream& os, const SearchStartParams& p) {
    os << "SearchStartParams: path(s)=";
    for (const std::string& path : p.getPaths()) os << path << ",";
    return os << " expression=" << p.getExpression() << ", regex=" << (p.isRegex() ? 1 : 0)
              << ", deep=" << (p.isDeep() ? 1 : 0) << ", maxEntries=" << p.getMaxEntries()
              << ", searchID=" << p.getSearchID();
}
std::ostream& operator<<(std::ostream& os, const SearchUpdateParams& p) {
    return os << "SearchUpdateParams: searchID=" << p.getSearchID() << ", abort=" << (p.isAbort() ? 1 : 0);
}
std::ostream& operator<<(std::ostream& os, const SetPasswordParams&) {
    return os << "SetPasswordParams: current password=xxxxxx, new password=xxxxxx";
}
// The mode is printed by name through revisionModeToName, which also has a text for numbers
// outside the table, so any mode can be printed.
std::ostream& operator<<(std::ostream& os, const AddResourceParams& p) {
    return os << "AddResourceParams: path=" << p.getPathParent() << ", name=" << p.getName()
              << ", size=" << p.getSize() << ", range=" << p.getRange()
              << ", dateLastModified=" << p.getDateLastModified()
              << ", mode=" << revisionModeToName(p.getMode()) << ", uidCreator=" << p.getUidCreator()
              << ", serverScanned=" << flag(p.isServerScanned()) << ", token=xxxxxxxx";
}

}  // namespace tov_shared
