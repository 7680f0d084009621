#include "agent/ServerLookup.h"

#include <exception>

#include "common/Exceptions.h"
#include "common/HTTPSocket.h"
#include "common/Json.h"
#include "common/JsonNode.h"
#include "common/URL.h"
#include "common/ZLog.h"

namespace tov_shared {

namespace {

// Lookup protocol: request parameter and reply members.
const char* const PARAM_MSP_ID = "idMsp";
const char* const KEY_SERVER_LIST = "lm";
const char* const KEY_URL = "u";
const char* const KEY_PKI = "up";
const char* const KEY_NAME = "n";
const char* const KEY_ID = "i";
// Port of the PKI server on the provider's host when the reply names no PKI URL.
const char* const DEFAULT_PKI_PORT_SUFFIX = ":4007";

std::string withoutTrailingSlashes(std::string text) {
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

// Closes the connection on every way out of the lookup.
class SocketCloser {
public:
    explicit SocketCloser(HTTPSocket& socket) : socket(socket) {}
    ~SocketCloser() {
        try {
            socket.close(true);
        } catch (...) {
            // A connection that failed half-way has nothing left to report.
        }
    }
    SocketCloser(const SocketCloser&) = delete;
    SocketCloser& operator=(const SocketCloser&) = delete;

private:
    HTTPSocket& socket;
};

// The parsed reply tree, released with the scope.
class ReplyTree {
public:
    explicit ReplyTree(const std::string& text) : root(Json::parse(text)) {}
    ~ReplyTree() { Json::deleteTree(root); }
    ReplyTree(const ReplyTree&) = delete;
    ReplyTree& operator=(const ReplyTree&) = delete;
    const JsonNode* get() const { return root; }

private:
    JsonNode* root;
};

}  // namespace

LookupCode LookupCode::parse(const std::string& reply) {
    ZLOG_TRACE << "Lookup raw json: " << reply;
    LookupCode code;
    // A text that does not parse leaves a null tree, which has no members.
    const ReplyTree tree(reply);
    const JsonNode* list = Json::getItem(tree.get(), KEY_SERVER_LIST);
    const JsonNode* entry = list ? list->child : nullptr;
    if (!entry) return code;
    code.url = withoutTrailingSlashes(Json::getString(entry, KEY_URL, ""));
    code.pki = withoutTrailingSlashes(Json::getString(entry, KEY_PKI, ""));
    code.name = Json::getString(entry, KEY_NAME, "");
    code.id = Json::getString(entry, KEY_ID, "");
    return code;
}

std::ostream& operator<<(std::ostream& os, const LookupCode& code) {
    return os << "LookupCode: id=" << code.getId() << ", name=" << code.getName()
              << ", url=" << code.getUrl() << ", pki=" << code.getPki();
}

void lookupMSPID(User* user, const std::string& lookupURL, const std::string& mspId,
                 std::string& redirectURL, std::string& translateURL, std::string& pkiURL) {
    HTTPSocket socket(URL(lookupURL), user);
    const SocketCloser closer(socket);
    ZLOG_INFO << "Connection to lookup: " << lookupURL;
    try {
        if (!socket.get({{PARAM_MSP_ID, mspId}})) {
            ZLOG_ERROR << "JSON parsing problem: " << socket.getContent();
            throw invalid_argument_exception("Error with lookup code");
        }
        const LookupCode code = LookupCode::parse(socket.getContent());
        ZLOG_INFO << "Lookup reported: " << code;
        // Without a server the URLs would shrink to bare paths and ":4007",
        // which nothing can reach: such a reply is a failed lookup.
        if (code.getUrl().empty()) throw invalid_argument_exception("Lookup reply names no server");

        // Everything that can fail comes before the first write, so a failed
        // lookup leaves the URLs as they came in.
        std::string newRedirect = code.getUrl() + URL(redirectURL).getPath();
        std::string newTranslate = code.getUrl() + URL(translateURL).getPath();
        std::string newPki =
            code.getPki().empty() ? code.getUrl() + DEFAULT_PKI_PORT_SUFFIX : code.getPki();
        // The reply's texts become the device's server URLs: each must read.
        for (const std::string* text : {&newRedirect, &newTranslate, &newPki}) {
            URL unused;
            if (!URL::read(*text, unused)) throw invalid_argument_exception("Lookup reply names a URL that does not read: " + *text);
        }
        redirectURL.swap(newRedirect);
        translateURL.swap(newTranslate);
        pkiURL.swap(newPki);

        ZLOG_INFO << "Redirect URL for MSP " << mspId << ": " << redirectURL;
        ZLOG_INFO << "Translation URL for MSP " << mspId << ": " << translateURL;
        ZLOG_INFO << "PKI URL for MSP " << mspId << ": " << pkiURL;
    } catch (const std::exception& e) {
        if (socket.getStatusCode() != 0) {
            ZLOG_WARNING << "Invalid lookup code: " << e.what();
            throw invalid_argument_exception("Invalid lookup code");
        }
        ZLOG_WARNING << "Error reading lookup: " << e.what();
        throw invalid_argument_exception("Error during lookup translation.");
    }
}

}  // namespace tov_shared
