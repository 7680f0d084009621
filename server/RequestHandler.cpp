/*
 * Turns one parsed request into one reply. handle_request takes admit's verdict first; a request
 * it lets through is decoded, normalised and routed to the command hook, to a file below the
 * document root, or to a 400. Protected paths pass authorize, which ends in validate_authorization
 * and the shared CredentialCache, where lock-outs, failures and accepted credentials live across
 * requests. The hook is one static function for all handlers, so it has to be installed before the
 * first command arrives. Replies are built content first and headers last, because the headers
 * carry the content's length.
 */
#include "server/RequestHandler.h"

#include <boost/algorithm/string/predicate.hpp>

#include <exception>
#include <fstream>
#include <mutex>
#include <utility>
#include <vector>

#include "common/File.h"
#include "common/MimeTypeMap.h"
#include "common/User.h"
#include "common/ZLog.h"
#include "server/CredentialCache.h"

namespace http {
namespace server {

namespace {

using tov_shared::User;

const char* const REALM_HEADER_VALUE = "Basic realm=vessolin";
// Stands in log lines where the credentials would be; its fixed length tells nothing about theirs.
const char* const MASKED_CREDENTIALS = "xxxxxxxxxx";
// What the count lines of a guessing run call its failures (FloodLog).
const char* const FAILED_LOGINS = "failed logins from";

// Without a "?" find gives npos and substr returns the whole text. Log lines use this to leave out
// parameters, which may hold passwords.
std::string upToQuery(const std::string& text) { return text.substr(0, text.find('?')); }

// rfind with start 0 can match at position 0 alone, so the rest of the text is not searched.
bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// The path with "//" and "/./" collapsed, for the certificate folder test.
std::string collapsed(const std::string& path) {
    std::string out;
    // Example: "/secure//./cert/x" loses the second "/", then the ".", then the "/" after it, and
    // comes out as "/secure/cert/x".
    for (size_t i = 0; i < path.size(); ++i) {
        if (path[i] == '/' && !out.empty() && out.back() == '/') continue;
        // A dot is dropped only as a whole segment: "/a/." becomes "/a/", while "/.x" and "/.."
        // stay, because the character after the first dot is neither "/" nor the end.
        if (path[i] == '.' && !out.empty() && out.back() == '/' &&
            (i + 1 == path.size() || path[i + 1] == '/'))
            continue;
        out += path[i];
    }
    return out;
}

// The HTTPS listener keeps its TLS key and certificate there, below the web root: never served.
bool isCertificateFolder(const std::string& path) {
    const std::string p = collapsed(path);
    // The first test takes everything inside the folder, the second the bare folder name. A
    // sibling such as "/secure/certs" matches neither.
    return boost::algorithm::istarts_with(p, "/secure/cert/") || boost::algorithm::iequals(p, "/secure/cert");
}

// Call it once the content is final: the length is taken here. The assignment replaces all earlier
// headers, so extra ones must be added afterwards.
void setHeaders(reply& rep, const std::string& type) {
    rep.headers = {{"Content-Length", std::to_string(rep.content.size())},
                   {"Content-Type", type},
                   {"Connection", "close"}};
}

// Line breaks become blanks: a failure's text is one line.
std::string oneLine(std::string text) {
    for (char& c : text)
        if (c == '\r' || c == '\n') c = ' ';
    return text;
}

// A refusal of this server's own: 403 with a short text naming the reason.
void refuse(reply& rep, const char* reason) {
    // Starts from an empty reply, so nothing filled in earlier goes out with the refusal.
    rep = reply();
    rep.status = 403;
    rep.content = reason;
    setHeaders(rep, "text/plain");
}

}  // namespace

// Empty until setProcessCommand runs; execute answers 500 while it is.
process_command_function request_command::processCommand;

// Used on the decoded path for routing and on the raw URI for reading parameters. "/?cmd=status"
// and "/%3Fcmd=status" both become "?cmd=status"; the offsets 4 and 11 are the lengths of "/%3F"
// and "/secure/%3F". Anything else is returned unchanged.
std::string normalise_command_path(const std::string& path) {
    if (startsWith(path, "/?")) return path.substr(1);
    if (startsWith(path, "/secure/?")) return path.substr(1);
    if (startsWith(path, "/%3F")) return "?" + path.substr(4);
    if (startsWith(path, "/secure/%3F")) return "secure/?" + path.substr(11);
    return path;
}

request_handler::request_handler(const std::string& doc_root, account_check check)
    : doc_root_(doc_root), check_(std::move(check)) {
    if (!check_)
        check_ = [](const std::string& name, const std::string& password) {
            User user(name, password, "", true);
            // isAdmin is asked only for an authenticated user, so a refused password yields
            // {false, false}.
            return account_verdict{user.isAuthenticated(), user.isAuthenticated() && user.isAdmin()};
        };
    ZLOG_INFO << "HTTP document root set to: " << doc_root_;
}

bool request_handler::url_decode(const std::string& in, std::string& out) {
    out.clear();
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '%') {
            // The "%" and two digits must remain. For "ab%4" at i = 2 the rest is 2 characters, so
            // decoding fails before in[i + k] could run past the end.
            if (in.size() - i < 3) return false;
            int value = 0;
            for (size_t k = 1; k <= 2; ++k) {
                const char h = in[i + k];
                int digit;
                if (h >= '0' && h <= '9') digit = h - '0';
                else if (h >= 'a' && h <= 'f') digit = h - 'a' + 10;
                else if (h >= 'A' && h <= 'F') digit = h - 'A' + 10;
                else return false;
                // "%2F" gives 2, then 2 * 16 + 15 = 47, the code of "/".
                value = value * 16 + digit;
            }
            out += static_cast<char>(value);
            // Skips the two digits; the loop's own increment passes the "%".
            i += 2;
        } else if (in[i] == '+') {
            out += ' ';
        } else {
            out += in[i];
        }
    }
    return true;
}

// value is left untouched when no header matches, so callers pass in an empty string.
bool request_handler::find_header(const request& req, const std::string& name, std::string& value) {
    for (const header& h : req.headers) {
        if (boost::algorithm::iequals(h.name, name)) {
            value = h.value;
            return true;
        }
    }
    return false;
}

void request_handler::challenge(reply& rep) {
    rep = reply::stock_reply(401);
    rep.headers = {{"WWW-Authenticate", REALM_HEADER_VALUE}};
}

// An empty Authorization header counts as none: it gets the challenge without a recorded failure.
// Passing the request on lets a refused password raise refused_logins, which delays the reply.
bool request_handler::authorize(const request& req, reply& rep, const std::string& resource) {
    std::string value;
    if (find_header(req, "Authorization", value) && !value.empty()) {
        ZLOG_INFO << "Request for secure document with authorization: " << upToQuery(resource);
        if (validate_authorization(value, req.peer_address, &req)) return true;
    }
    ZLOG_INFO << "Sending authorization challenge for resource: " << upToQuery(resource);
    challenge(rep);
    return false;
}

// Without a request there is no reply to hold back: failures still count towards the lock-out, but
// no pause is asked for.
bool request_handler::validate_authorization(const std::string& value, const std::string& peer) {
    return validate_authorization(value, peer, nullptr);
}

// The checks run in a fixed order: form of the header, lock-out, credentials accepted before,
// account, administrator. Since the lock-out comes before the accepted credentials, even a right
// password is refused while it lasts.
bool request_handler::validate_authorization(const std::string& value, const std::string& peer,
                                             const request* req) {
    CredentialCache& cache = CredentialCache::instance();
    try {
        std::string credentials;
        const basic_format format = basic_credentials(value, credentials);
        // A header without a name counts for the peer under the empty name,
        // which locks out no account.
        if (format == basic_format::malformed) {
            // first() decides only whether this line is written; the failure below is recorded
            // each time.
            if (guesses_.first(FAILED_LOGINS, peer))
                ZLOG_WARNING << "Unexpected authorization response format: " << MASKED_CREDENTIALS;
            cache.recordFailure(peer, "");
            return false;
        }
        if (format == basic_format::other_scheme) {
            if (guesses_.first(FAILED_LOGINS, peer))
                ZLOG_WARNING << "Expected authorization type \"Basic\": " << MASKED_CREDENTIALS;
            cache.recordFailure(peer, "");
            return false;
        }
        // The password may hold colons: the name ends at the first one.
        const size_t colon = credentials.find(':');
        // Refuses "bob" (no colon), ":pw" (no name) and "bob:" (colon 3, size 4, so the password
        // is empty). What passes has at least one character on each side of the first colon.
        if (colon == std::string::npos || colon == 0 || colon + 1 == credentials.size()) {
            if (guesses_.first(FAILED_LOGINS, peer))
                ZLOG_WARNING << "Unexpected authorization response: " << MASKED_CREDENTIALS;
            // "bob:" counts against bob; "bob" and ":pw" count under the empty name.
            cache.recordFailure(peer, colon == std::string::npos ? std::string() : credentials.substr(0, colon));
            // An empty password is a wrong one: paused like any other.
            if (req && colon != std::string::npos && colon != 0) req->refused_logins++;
            return false;
        }
        // "bob:a:b" splits into the name "bob" and the password "a:b".
        const std::string name = credentials.substr(0, colon);
        // An attempt during the lock-out reaches no account check, and this branch neither records
        // a failure nor raises refused_logins.
        if (cache.isLockedOut(peer, name)) {
            if (guesses_.first(LOCKED_OUT_LOGINS, peer))
                ZLOG_WARNING << "Authorization refused during lock-out of user= " << name << ", peer=" << peer;
            return false;
        }
        // The key is name and password together, so a different password misses and goes to the
        // account check. A hit stands for the administrator check too, since accept below is
        // reached only after both.
        if (cache.isAccepted(credentials)) {
            ZLOG_INFO << "Authorization succeeded (prevalidated) for resource";
            return true;
        }
        const account_verdict verdict = check_(name, credentials.substr(colon + 1));
        if (!verdict.authenticated) {
            if (guesses_.first(FAILED_LOGINS, peer))
                ZLOG_WARNING << "Invalid credentials for resource authorization, user= " << name << ", peer=" << peer;
            cache.recordFailure(peer, name);
            if (req) req->refused_logins++;
            return false;
        }
        // A right password of an ordinary account is handled like a wrong one: same failure count,
        // same pause, same false.
        if (!verdict.admin) {
            if (guesses_.first(FAILED_LOGINS, peer))
                ZLOG_WARNING << "Non admin/root credentials for resource authorization, user= " << name
                             << ", peer=" << peer;
            cache.recordFailure(peer, name);
            if (req) req->refused_logins++;
            return false;
        }
        ZLOG_INFO << "Authorization succeeded for resource";
        // Must stay behind both refusals above; stored earlier, an ordinary account would pass as
        // prevalidated on its next request.
        cache.accept(credentials);
        cache.recordSuccess(peer, name);
        return true;
    } catch (...) {
        // An exception from the account check or the cache ends as a refusal. The failure goes to
        // the empty name, because the real one may not have been read yet.
        ZLOG_WARNING << "Unexpected error during authorization validation: " << MASKED_CREDENTIALS;
        cache.recordFailure(peer, "");
        return false;
    }
}

bool request_handler::login_locked_out(const request& req, const std::string& name) {
    if (!CredentialCache::instance().isLockedOut(req.peer_address, name)) return false;
    if (guesses_.first(LOCKED_OUT_LOGINS, req.peer_address))
        ZLOG_WARNING << "Password check refused during lock-out of user= " << name << ", peer=" << req.peer_address;
    return true;
}

// name is what the lock-out counts; what appears in the log line alone. Callers ask
// login_locked_out first, then report a refused password here.
void request_handler::login_failed(const request& req, const std::string& name, const std::string& what) {
    if (guesses_.first(FAILED_LOGINS, req.peer_address))
        ZLOG_WARNING << "Password check failed for " << what << ", peer=" << req.peer_address;
    CredentialCache::instance().recordFailure(req.peer_address, name);
    req.refused_logins++;
}

bool request_handler::checks_passwords(const request& req) {
    std::string value;
    if (find_header(req, "Authorization", value) && !value.empty()) return true;
    // command_name returns lower case, so plain comparisons are enough. A protected request
    // without credentials needs no entry here: it is challenged without asking for an account.
    const std::string cmd = command_name(req);
    return cmd == "add" || cmd == "update-password" || cmd == "update-share";
}

void request_handler::set_own_host_names(own_host_names::provider names) {
    // A new object also forgets the names the old one had looked up.
    host_names_ = std::make_unique<own_host_names>(std::move(names));
}

void request_handler::handle_request(const request& req, reply& rep) {
    // The thread serves many requests, and a command may have switched its identity; each request
    // starts from the process's own.
    User::revertThreadIdentity();
    // admit gets the same guesses_ log as the checks here, so lock-out lines from both places are
    // counted together per peer.
    const admission verdict = admit(req, listener_rules{host_names_.get(), redirect_port_, &guesses_});
    switch (verdict.verdict) {
    case admission::refuse:
        refuse(rep, verdict.refusal);
        return;
    case admission::redirect_to_tls:
        rep = reply::stock_reply(307);
        // Placed in front; the headers of the stock reply stay.
        rep.headers.insert(rep.headers.begin(), {"Location", verdict.location});
        return;
    // Answered like missing credentials, with a 401 and before any account check.
    case admission::locked_out:
        challenge(rep);
        return;
    case admission::serve:
        break;
    }
    std::string path;
    // admit lets a URI it cannot decode through, so this is where it gets its 400.
    if (!url_decode(req.uri, path)) {
        ZLOG_INFO << "Invalid encoding of parameters: " << upToQuery(req.uri);
        rep = reply::stock_reply(400);
        return;
    }
    path = normalise_command_path(path);
    if (startsWith(path, "secure/?")) {
        // On false, authorize has already turned rep into the challenge.
        if (!authorize(req, rep, path)) return;
        // "secure/?cmd=status" becomes "?cmd=status" and continues on the same route as an open
        // query.
        path = path.substr(path.find('?'));
    }
    if (startsWith(path, "?")) {
        if (path.find("cmd=") != std::string::npos) {
            // serve_command reads req.uri again instead of taking path: the parameters are decoded
            // one by one after splitting, and an already decoded "%26" would cut a value in two.
            serve_command(req, rep);
            return;
        }
        ZLOG_INFO << "HTTP get request with non-command params for default document";
        // "?lang=en" becomes "/index.html?lang=en"; serve_document cuts the query off again.
        path = "/index.html" + path;
    }
    // Two dots in a row are refused wherever they stand, also in a file name or the query, so no
    // path climbs out of the document root this way.
    if (!path.empty() && path[0] == '/' && path.find("..") == std::string::npos) {
        serve_document(req, path, rep);
        return;
    }
    rep = reply::stock_reply(400);
}

void request_handler::serve_document(const request& req, std::string path, reply& rep) {
    // The query goes first, so the tests below and the file name see the path alone: "/a/?x=1"
    // becomes "/a/" and then "/a/index.html".
    path = path.substr(0, path.find('?'));
    if (!path.empty() && path.back() == '/') path += "index.html";
    if (path.find("secure") != std::string::npos && !authorize(req, rep, path)) return;
    // Reached after authorisation: administrator credentials do not open the folder, and the
    // answer equals that for a missing file.
    if (isCertificateFolder(path)) {
        rep = reply::stock_reply(404);
        return;
    }
    std::string full = doc_root_ + path;
    const tov_shared::File file(full);
    // Covers a directory named without its final slash: "/docs" opens index.html inside docs.
    if (file.exists() && file.isDirectory()) full += "/index.html";
    std::ifstream in(full, std::ios::in | std::ios::binary);
    if (!in) {
        rep = reply::stock_reply(404);
        return;
    }
    ZLOG_INFO << "HTTP serving document: " << full;
    rep = reply();
    rep.status = 200;
    // The last read fails but gcount still tells what arrived: a file of 1200 bytes comes as 512,
    // 512 and 176, then 0 ends the loop.
    char buffer[512];
    while (in.read(buffer, sizeof(buffer)), in.gcount() > 0) rep.content.append(buffer, static_cast<size_t>(in.gcount()));
    setHeaders(rep, tov_shared::MimeTypeMap::lookup(path));
    // Has to follow setHeaders, which would wipe the added header.
    name_tls_port(rep);
}

void request_handler::name_tls_port(reply& rep) const {
    if (redirect_port_ > 0) rep.headers.push_back({"X-Vessolin-TLS-Port", std::to_string(redirect_port_)});
}

void request_handler::serve_command(const request& req, reply& rep) {
    std::string query = normalise_command_path(req.uri);
    // Authorisation was done in handle_request; here the prefix is only removed so that parsing
    // starts at the "?".
    if (startsWith(query, "secure/?")) query = query.substr(query.find('?'));
    std::string body;
    request_command command;
    const reply answer = command.execute(this, req, query, body);
    // Of the hook's reply only the status reaches the client: the content is replaced by body and
    // the headers by setHeaders. A failed command therefore sends its one-line text with status
    // 500, not the stock page.
    rep = answer;
    rep.content = body;
    setHeaders(rep, "application/json");
    name_tls_port(rep);
}

void request_command::setProcessCommand(process_command_function function) {
    processCommand = std::move(function);
}

// Splits at "&" and the first "=" before decoding, so escaped separators stay inside values:
// "?cmd=add&flag&x=a%26b" gives cmd = "add", flag = "" and x = "a&b".
parameter_map request_command::parse_parameters(std::string query) {
    parameter_map params;
    if (!query.empty() && query[0] == '?') query.erase(0, 1);
    while (!query.empty()) {
        std::string param;
        const size_t amp = query.find('&');
        if (amp != std::string::npos && amp != 0) {
            param = query.substr(0, amp);
            query = query.substr(amp + 1);
        } else {
            param = query;
            query.clear();
        }
        if (param.empty()) continue;
        const size_t eq = param.find('=');
        if (eq == std::string::npos) {
            params[param] = "";
            continue;
        }
        // "=x" has no name and is dropped.
        if (eq == 0) continue;
        const std::string rawName = param.substr(0, eq);
        const std::string rawValue = param.substr(eq + 1);
        std::string name, value;
        // The results are not tested: a malformed escape leaves the part before it, "ab%zz" giving
        // "ab". handle_request has answered such a URI with 400 before it gets to a command.
        request_handler::url_decode(rawName, name);
        request_handler::url_decode(rawValue, value);
        if (name.empty()) {
            // The value may be a password: it is not logged.
            ZLOG_WARNING << "Invalid param: " << rawName << " = " << "<masked>";
            continue;
        }
        // When a name is repeated, the last value wins.
        params[name] = value;
    }
    return params;
}

reply request_command::execute(request_handler* handler, const request& req, const std::string& query,
                               std::string& body) {
    const parameter_map params = parse_parameters(query);
    try {
        // Thrown inside the try so that a missing hook takes the same way to a 500 as a failing
        // command.
        if (!processCommand) throw std::runtime_error("No command hook installed");
        reply answer = processCommand(handler, req, params, body);
        User::revertThreadIdentity();
        return answer;
    } catch (const std::exception& e) {
        ZLOG_WARNING << "Exception in gui command thread: " << e.what();
        // The text replaces whatever the hook had put into body before it threw.
        body = oneLine(std::string("The command failed: ") + e.what());
    } catch (...) {
        ZLOG_WARNING << "Exception in gui command thread";
        body = "The command failed";
    }
    // Both catch branches arrive here; a hook that threw under another user's identity must not
    // leave the thread with it.
    User::revertThreadIdentity();
    return reply::stock_reply(500);
}

}  // namespace server
}  // namespace http
