// The parameter records of the control commands, one per command kind, each
// read from the JSON text of its member of the request line. A default record
// holds the values of a command that did not send the member; fromJSON fills
// missing members with the reader's defaults, which differ for some fields.
// Passwords and tokens never appear in the log forms.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "shared/lightAPI/LightPagination.h"
#include "shared/lightAPI/LightRange.h"

namespace tov_shared {

// How an upload treats existing content; -1 when no name matched.
enum RevisionModeValue : int32_t {
    REVISION_MODE_NONE = -1,
    REVISION_MODE_ADD = 0,
    REVISION_MODE_ADD_OR_UPDATE = 1,
    REVISION_MODE_UPDATE = 2,
    REVISION_MODE_REVISION = 3,
    REVISION_MODE_UPDATE_RANGE = 4,
    REVISION_MODE_REVISION_RANGE = 5,
};
using RevisionMode = int32_t;

// Whole text, any letter case; -1 for no match.
RevisionMode revisionModeFromName(const std::string& name);
// "<Unknown revision mode=N>" outside 0 to 5.
std::string revisionModeToName(RevisionMode mode);

// The fields are private and there are no setters, so a record is filled through fromJSON and
// after that only replaced whole. The getters return references into the record: they stay valid
// only while it lives, so keep the result of fromJSON in a variable before holding on to a path or
// name taken from it.
class GetAddDirectoryParams {
public:
    static GetAddDirectoryParams fromJSON(const std::string& text);
    const std::string& getPath() const { return path; }
    const std::string& getName() const { return name; }
    const std::string& getMethod() const { return method; }

private:
    std::string path, name, method;
};

// The password is held as an ordinary string and getPassword returns it in full. Code that logs a
// request should stream the record itself rather than the getter's result.
class GetAuthenticateParams {
public:
    static GetAuthenticateParams fromJSON(const std::string& text);
    const std::string& getPassword() const { return password; }

private:
    std::string password;
};

// The paging values travel in two places: pagination is a record of its own, while pageToken
// stands beside it as a plain number that starts at 0.
class GetChildrenParams {
public:
    static GetChildrenParams fromJSON(const std::string& text);
    const std::string& getPath() const { return path; }
    const LightPagination& getPagination() const { return pagination; }
    int64_t getPageToken() const { return pageToken; }

private:
    std::string path;
    LightPagination pagination;
    int64_t pageToken = 0;
};

// COPY_RESOURCE and MOVE_RESOURCE.
class GetCopyResourceParams {
public:
    // The record does not keep which of the two commands it was read for. A caller that serves
    // both has to carry the command kind separately, since the same two paths and method come out
    // either way.
    static GetCopyResourceParams fromJSON(const std::string& text);
    const std::string& getPathSrc() const { return pathSrc; }
    const std::string& getPathDst() const { return pathDst; }
    const std::string& getMethod() const { return method; }

private:
    std::string pathSrc, pathDst, method;
};

// Same shape as GetMonitorUpdateParams but a separate type, so the compiler rejects one passed for
// the other and each has its own stream operator.
class GetDataMonitorUpdateParams {
public:
    static GetDataMonitorUpdateParams fromJSON(const std::string& text);
    int64_t getRequestID() const { return requestID; }

private:
    int64_t requestID = 0;
};

class GetMonitorUpdateParams {
public:
    static GetMonitorUpdateParams fromJSON(const std::string& text);
    int64_t getRequestID() const { return requestID; }

private:
    int64_t requestID = 0;
};

// The texts have no "was sent" flag: in the record, a member that ended up empty looks the same
// whether it was missing or sent as an empty text.
class GetDeleteResourceParams {
public:
    static GetDeleteResourceParams fromJSON(const std::string& text);
    const std::string& getPath() const { return path; }
    const std::string& getMethod() const { return method; }
    const std::string& getRvid() const { return rvid; }

private:
    std::string path, method, rvid;
};

// The list may be empty, as it is in a default record, so callers must not take a first path
// without checking.
class GetInfoParams {
public:
    static GetInfoParams fromJSON(const std::string& text);
    const std::vector<std::string>& getPaths() const { return paths; }

private:
    std::vector<std::string> paths;
};

class GetResourceAuthorizeParams {
public:
    static GetResourceAuthorizeParams fromJSON(const std::string& text);
    const std::string& getPath() const { return path; }
    const std::string& getDomain() const { return domain; }
    const std::string& getUser() const { return user; }
    const std::string& getPassword() const { return password; }

private:
    std::string path, domain, user, password;
};

// Covers several shapes of one request: a single path, optionally with a range or thumbnail
// settings, or a list of paths. All the fields exist at once and the class does not make them
// exclude each other, so the reader of the record chooses the shape by asking hasListPath and
// isAsThumbnail.
class GetResourceParams {
public:
    static GetResourceParams fromJSON(const std::string& text);
    const std::string& getPath() const { return path; }
    const LightRange& getRange() const { return range; }
    bool isAsThumbnail() const { return asThumbnail; }
    bool isBestFit() const { return bestfit; }
    int64_t getWidth() const { return width; }
    int64_t getHeight() const { return height; }
    bool isImmediate() const { return immediate; }
    int32_t getQuality() const { return quality; }
    const std::string& getRvid() const { return rvid; }
    const std::string& getEncToken() const { return encToken; }
    bool isViewOnly() const { return viewOnly; }
    const std::string& getViewOnlyMime() const { return viewOnlyMime; }
    const std::vector<std::string>& getListPath() const { return listPath; }
    // A zip request: at least one path in listPath.
    bool hasListPath() const { return !listPath.empty(); }

private:
    std::string path;
    LightRange range;
    // The picture settings below hold usable values even when this flag is false: 128 by 128, best
    // fit, quality 75. Their presence therefore says nothing about whether a thumbnail was asked
    // for; only this flag does.
    bool asThumbnail = false;
    bool bestfit = true;
    int64_t width = 128;
    int64_t height = 128;
    bool immediate = false;
    int32_t quality = 75;
    std::string rvid;
    std::string encToken;
    bool viewOnly = false;
    std::string viewOnlyMime;
    // Separate from path: hasListPath looks at this list alone, so a record with both filled still
    // counts as a list request.
    std::vector<std::string> listPath;
};

class GetRevisionListParams {
public:
    static GetRevisionListParams fromJSON(const std::string& text);
    const std::string& getPath() const { return path; }

private:
    std::string path;
};

class GetUpdateResourceParams {
public:
    static GetUpdateResourceParams fromJSON(const std::string& text);
    const std::string& getPathParent() const { return pathParent; }
    const std::string& getName() const { return name; }
    const std::string& getNameDisplay() const { return nameDisplay; }

private:
    std::string pathParent, name, nameDisplay;
};

class SearchStartParams {
public:
    static SearchStartParams fromJSON(const std::string& text);
    // Returns a copy, unlike GetInfoParams::getPaths. Store it in a local before iterating,
    // because begin() and end() taken from two calls would belong to two different vectors.
    std::vector<std::string> getPaths() const { return paths; }
    const std::string& getExpression() const { return expression; }
    bool isRegex() const { return regex; }
    bool isDeep() const { return deep; }
    uint64_t getMaxEntries() const { return maxEntries; }
    int64_t getSearchID() const { return searchID; }

private:
    std::vector<std::string> paths;
    std::string expression;
    bool regex = false;
    bool deep = false;
    // Unsigned, unlike the ids beside it: a -1 assigned here would read back as
    // 18446744073709551615, so a "less than zero" test can never succeed.
    uint64_t maxEntries = 0;
    int64_t searchID = 0;
};

// Carries the same int64_t searchID as SearchStartParams, which is what lets an update be matched
// to its search. A default record does not ask for an abort.
class SearchUpdateParams {
public:
    static SearchUpdateParams fromJSON(const std::string& text);
    int64_t getSearchID() const { return searchID; }
    bool isAbort() const { return abort; }

private:
    int64_t searchID = 0;
    bool abort = false;
};

// Both passwords are kept side by side and nothing here compares them; the class only hands them
// on.
class SetPasswordParams {
public:
    static SetPasswordParams fromJSON(const std::string& text);
    const std::string& getCurrentPassword() const { return currentPassword; }
    const std::string& getNewPassword() const { return newPassword; }

private:
    std::string currentPassword, newPassword;
};

// ADD_RESOURCE. Without an "info" object the size stays -1 (not given).
class AddResourceParams {
public:
    static AddResourceParams fromJSON(const std::string& text);
    const std::string& getPathParent() const { return pathParent; }
    const std::string& getName() const { return name; }
    int64_t getSize() const { return size; }
    int64_t getDateLastModified() const { return dateLastModified; }
    const LightRange& getRange() const { return range; }
    RevisionMode getMode() const { return mode; }
    const std::string& getUidCreator() const { return uidCreator; }
    const std::string& getEncToken() const { return encToken; }
    bool isServerScanned() const { return serverScanned; }

private:
    std::string pathParent;
    std::string name;
    // Kept apart from 0, which is the true size of an empty file. Test for a negative value, not
    // for zero, to find a size that was not given.
    int64_t size = -1;
    int64_t dateLastModified = 0;
    LightRange range;
    // A default record and a name that revisionModeFromName did not recognise both read as -1. A
    // switch over the mode needs a branch for it, since -1 lies outside the 0 to 5 that have
    // names.
    RevisionMode mode = REVISION_MODE_NONE;
    std::string uidCreator;
    std::string encToken;
    bool serverScanned = false;
};

// These operators are not friends of the classes, so they can print only what the public getters
// offer. A new field needs a getter before it can be logged, and a new secret must be left out of
// its operator by hand.
std::ostream& operator<<(std::ostream& os, const GetAddDirectoryParams& p);
std::ostream& operator<<(std::ostream& os, const GetAuthenticateParams& p);
std::ostream& operator<<(std::ostream& os, const GetChildrenParams& p);
std::ostream& operator<<(std::ostream& os, const GetCopyResourceParams& p);
std::ostream& operator<<(std::ostream& os, const GetDataMonitorUpdateParams& p);
std::ostream& operator<<(std::ostream& os, const GetMonitorUpdateParams& p);
std::ostream& operator<<(std::ostream& os, const GetDeleteResourceParams& p);
std::ostream& operator<<(std::ostream& os, const GetInfoParams& p);
std::ostream& operator<<(std::ostream& os, const GetResourceAuthorizeParams& p);
std::ostream& operator<<(std::ostream& os, const GetResourceParams& p);
std::ostream& operator<<(std::ostream& os, const GetRevisionListParams& p);
std::ostream& operator<<(std::ostream& os, const GetUpdateResourceParams& p);
std::ostream& operator<<(std::ostream& os, const SearchStartParams& p);
std::ostream& operator<<(std::ostream& os, const SearchUpdateParams& p);
std::ostream& operator<<(std::ostream& os, const SetPasswordParams& p);
std::ostream& operator<<(std::ostream& os, const AddResourceParams& p);

}  // namespace tov_shared
