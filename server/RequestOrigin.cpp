/*
 * Decides what becomes of a request before any password is checked: refuse it, redirect it to TLS,
 * report a lock-out, or let the handler serve it. admit runs the tests in a fixed order, namely
 * Host, origin of a command, redirect, lock-out, and the first that applies ends it. The host
 * tests compare names in one normalised form, and own_host_names keeps the machine's names after a
 * single lookup. command_name and basic_credentials are used by the request handler as well, so
 * both sides read the same command and account from a request.
 */
#include "server/RequestOrigin.h"

#include <netdb.h>
#include <unistd.h>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <cctype>

#include "common/Base64.h"
#include "common/ZLog.h"
#include "config/CfgSettings.h"
#include "config/DataHandler.h"
#include "server/CredentialCache.h"
#include "server/FloodLog.h"
#include "server/RequestHandler.h"

namespace http {
namespace server {

namespace {

// Host and port in comparable form: two values mean the same endpoint when both fields are equal.
struct authority {
    std::string host;  // lower case, no trailing dot; IPv6 without brackets
    unsigned port = 0;
};

// "Box.Example.ORG." becomes "box.example.org". Both sides of a comparison must pass through here;
// a single trailing dot is removed.
std::string normalised_name(std::string host) {
    boost::algorithm::to_lower(host);
    if (!host.empty() && host.back() == '.') host.pop_back();
    return host;
}

// The port a client leaves out of Host and Origin when it is the scheme's own.
unsigned default_port(bool tls) { return tls ? 443 : 80; }

// "host", "host:port", "[v6]" or "[v6]:port"; false for anything else.
bool parse_authority(const std::string& text, unsigned fallback_port, authority& out) {
    std::string host = text;
    std::string port;
    // Brackets set an IPv6 address apart from its port. For "[::1]:8443" close is 4, the host is
    // the 3 characters "::1", and the rest ":8443" gives the port.
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos) return false;
        host = text.substr(1, close - 1);
        const std::string rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') return false;
            port = rest.substr(1);
        }
    } else {
        // An IPv6 address without brackets does not get through: "::1" leaves an empty host, and
        // "fe80::1" leaves ":1" as a port that is not all digits.
        const size_t colon = text.find(':');
        if (colon != std::string::npos) {
            host = text.substr(0, colon);
            port = text.substr(colon + 1);
        }
    }
    // These characters would mean a user name, a path or a blank inside the host, so such text is
    // no plain authority.
    if (host.empty() || host.find_first_of("@/?#[] \t") != std::string::npos) return false;
    // out is filled before the port is checked; after a false result its contents must not be
    // used.
    out.host = normalised_name(host);
    out.port = fallback_port;
    // "box:" with nothing after the colon keeps the fallback port.
    if (!port.empty()) {
        // At most five digits reach stoul, so the value is 99999 or less and the conversion cannot
        // throw.
        if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return false;
        out.port = static_cast<unsigned>(std::stoul(port));
    }
    return true;
}

// Expects an IPv6 address without brackets, as parse_authority leaves it. The overload with an
// error code reports a host name as an error instead of throwing.
bool is_ip_literal(const std::string& host) {
    boost::system::error_code error;
    boost::asio::ip::make_address(host, error);
    return !error;
}

// Returns every header of that name in arrival order, trimmed, so callers can test repeated
// headers one by one. An empty value stays in the list; an absent header gives an empty list.
std::vector<std::string> header_values(const request& req, const char* name) {
    std::vector<std::string> values;
    for (const header& h : req.headers)
        if (boost::algorithm::iequals(h.name, name)) values.push_back(boost::algorithm::trim_copy(h.value));
    return values;
}

// The listener as the peer addressed it: the Host header, else the address
// and port it connected to.
authority listener_authority(const request& req) {
    authority own;
    const std::vector<std::string> hosts = header_values(req, "Host");
    if (!hosts.empty() && !hosts.front().empty() && parse_authority(hosts.front(), default_port(req.tls), own))
        return own;
    // Reached without a usable Host header. Both fields are overwritten, which also discards what
    // a failed parse left behind, and the port is the real one, not a default.
    own.host = normalised_name(req.local_address);
    own.port = req.local_port;
    return own;
}

// An Origin ("scheme://host[:port]") or Referer (the same, then a path) of
// the listener's own scheme, host and port.
bool names_listener(const std::string& value, const request& req) {
    const std::string scheme = req.tls ? "https://" : "http://";
    // The scheme has to match as well, so a page loaded over http does not pass for the https
    // listener, and an Origin of "null" fails here.
    if (!boost::algorithm::istarts_with(value, scheme)) return false;
    const std::string rest = value.substr(scheme.size());
    const std::string text = rest.substr(0, rest.find_first_of("/?#"));
    authority given;
    if (!parse_authority(text, default_port(req.tls), given)) return false;
    const authority own = listener_authority(req);
    return given.host == own.host && given.port == own.port;
}

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Commands that change settings, run programs or authenticate an account:
// a plain request from another machine is sent to the TLS port first.
const char* const CREDENTIAL_COMMANDS[] = {"add",        "update",    "update-password", "update-share",
                                           "set-global", "set-proxy", "set-antivirus"};

// Host of a Host header value, without its port.
std::string host_only(const std::string& value) {
    // Keeps the brackets, unlike parse_authority: "[::1]:80" gives "[::1]". If "]" is absent, npos
    // + 1 wraps to 0 and the result is empty, and tls_location then falls back to the local
    // address.
    if (!value.empty() && value[0] == '[') return value.substr(0, value.find(']') + 1);
    return value.substr(0, value.find(':'));
}

// The decoded, normalised path carries or asks for credentials.
bool asks_for_credentials(const request& req, const std::string& path) {
    // Here "secure" counts anywhere, the query included, so this test takes in more than
    // is_protected.
    if (!header_values(req, "Authorization").empty() || path.find("secure") != std::string::npos) return true;
    if (!startsWith(path, "?") || path.find("cmd=") == std::string::npos) return false;
    const std::string cmd = command_name(req);
    for (const char* name : CREDENTIAL_COMMANDS)
        if (cmd == name) return true;
    // Catches other commands that send a password: a parameter called "newPassword" is enough,
    // whatever its value.
    for (const auto& p : request_command::parse_parameters(path))
        if (boost::algorithm::icontains(p.first, "password")) return true;
    return false;
}

std::string tls_location(const request& req, int port) {
    const std::vector<std::string> hosts = header_values(req, "Host");
    std::string host = hosts.empty() ? std::string() : host_only(hosts.front());
    if (host.empty()) host = req.local_address;
    // local_address holds a bare IPv6 text, which needs brackets before a port can follow; a host
    // taken from the Host header has them already.
    if (host.find(':') != std::string::npos && host[0] != '[') host = "[" + host + "]";
    // The URI goes in as received, so its escapes and query survive the redirect.
    return "https://" + host + ":" + std::to_string(port) + req.uri;
}

// The account name of Basic credentials, or empty.
std::string basic_user_name(const request& req) {
    const std::vector<std::string> values = header_values(req, "Authorization");
    std::string credentials;
    if (values.empty() || basic_credentials(values.front(), credentials) != basic_format::ok) return std::string();
    const size_t colon = credentials.find(':');
    return colon == std::string::npos ? std::string() : credentials.substr(0, colon);
}

// The paths the handler authorises: every "secure/?" request and every
// document whose path holds "secure".
bool is_protected(const std::string& path) {
    if (startsWith(path, "secure/?")) return true;
    return startsWith(path, "/") && path.find("..") == std::string::npos &&
           path.substr(0, path.find('?')).find("secure") != std::string::npos;
}

// The text is kept as a pointer, so it must outlive the admission; the callers pass the constants
// below.
admission refused(const char* text) {
    admission a;
    a.verdict = admission::refuse;
    a.refusal = text;
    return a;
}

}  // namespace

const char* const FOREIGN_HOST_REFUSAL = "Request refused: the Host header does not name this machine";
const char* const FOREIGN_COMMAND_REFUSAL = "Request refused: command requests from other sites or links are refused";
const char* const FOREIGN_STATUS_REFUSAL = "Request refused: other sites may not read the status";
// A link or an HTML form cannot add a header of its own, so its presence shows a request made by
// script or by a client program.
const char* const PAGE_REQUEST_HEADER = "X-Vessolin-Request";

own_host_names::own_host_names() : own_host_names(&own_host_names::machine_names) {}

own_host_names::own_host_names(provider names) : provider_(std::move(names)) {}

std::vector<std::string> own_host_names::machine_names() {
    std::vector<std::string> names;
    // Zero-filled, with the last byte withheld from gethostname, so the name stays terminated even
    // if it is cut short.
    char name[HOST_NAME_MAX + 1] = {};
    // With no name to offer, own_host_names still accepts the host override, and host_is_own still
    // accepts addresses and "localhost".
    if (::gethostname(name, sizeof(name) - 1) != 0 || name[0] == '\0') return names;
    names.push_back(name);
    struct addrinfo hints = {};
    hints.ai_flags = AI_CANONNAME;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* found = nullptr;
    // A failed lookup is not an error: the plain host name is already in the list. The canonical
    // name is read from the first result, where getaddrinfo puts it.
    if (::getaddrinfo(name, nullptr, &hints, &found) == 0) {
        if (found && found->ai_canonname && found->ai_canonname[0]) names.push_back(found->ai_canonname);
        ::freeaddrinfo(found);
    }
    // The count is fixed before the loop because the loop appends to the same list. "box" and
    // "box.example.org" add "box.local" and "box.example.org.local".
    const size_t plain = names.size();
    for (size_t i = 0; i < plain; ++i) names.push_back(names[i] + ".local");
    return names;
}

bool own_host_names::contains(const std::string& host) {
    const std::string wanted = normalised_name(host);
    if (wanted.empty()) return false;
    // The lookup waits for the first name that needs it and is not repeated, so a later change of
    // the machine's name goes unnoticed. If the provider throws, call_once stays open and the next
    // call tries again.
    std::call_once(looked_up_, [this] {
        for (const std::string& n : provider_()) names_.push_back(normalised_name(n));
    });
    if (std::find(names_.begin(), names_.end(), wanted) != names_.end()) return true;
    // Asked for on each call that reaches it rather than stored with the names.
    const std::string override_host = tov_shared::DataHandler::getSettings()->getHostOverride();
    return !override_host.empty() && normalised_name(override_host) == wanted;
}

// Every Host header has to pass, not just the first. A request without one, or with an empty one,
// is accepted.
bool host_is_own(const request& req, own_host_names& names) {
    for (const std::string& value : header_values(req, "Host")) {
        if (value.empty()) continue;
        authority given;
        // The order matters: given holds a host only after a successful parse. A page whose
        // foreign name resolves to this machine sends that name in Host, so it fails, while an
        // address or "localhost" needs no lookup.
        const bool own = parse_authority(value, default_port(req.tls), given) &&
                         (is_ip_literal(given.host) || given.host == "localhost" || names.contains(given.host));
        if (!own) {
            ZLOG_WARNING << "Request refused: Host " << value << " does not name this machine, peer="
                         << req.peer_address;
            return false;
        }
    }
    return true;
}

// Tests what the request says about its source. Absent headers pass, since programs other than
// browsers rarely send them; those that are present must all fit.
bool command_origin_is_own(const request& req) {
    for (const std::string& site : header_values(req, "Sec-Fetch-Site")) {
        // "same-origin" and "none" pass here; a command that changes something meets the stricter
        // test in changing_command_is_fetched.
        if (boost::algorithm::iequals(site, "cross-site") || boost::algorithm::iequals(site, "same-site")) {
            ZLOG_WARNING << "Command refused: Sec-Fetch-Site " << site << ", peer=" << req.peer_address;
            return false;
        }
    }
    // Both are tested when both are present, so a fitting Referer does not make up for a foreign
    // Origin.
    for (const char* name : {"Origin", "Referer"}) {
        for (const std::string& value : header_values(req, name)) {
            if (!names_listener(value, req)) {
                ZLOG_WARNING << "Command refused: " << name << " " << value << " is not this listener, peer="
                             << req.peer_address;
                return false;
            }
        }
    }
    return true;
}

// Lists the two reading commands; everything else, an unknown or empty name included, is treated
// as a change and gets the stricter tests.
bool command_changes_something(const std::string& cmd) {
    return !boost::algorithm::iequals(cmd, "status") && !boost::algorithm::iequals(cmd, "get-antivirus-list");
}

bool changing_command_is_fetched(const request& req) {
    for (const std::string& site : header_values(req, "Sec-Fetch-Site")) {
        // "none", sent for a typed address or a bookmark, is refused here although
        // command_origin_is_own accepts it.
        if (!boost::algorithm::iequals(site, "same-origin")) {
            ZLOG_WARNING << "Command refused: Sec-Fetch-Site " << site << ", peer=" << req.peer_address;
            return false;
        }
    }
    for (const std::string& mode : header_values(req, "Sec-Fetch-Mode")) {
        // A navigation is the browser opening an address as a page, as a link or a submitted form
        // does; a script's fetch has another mode.
        if (boost::algorithm::iequals(mode, "navigate")) {
            ZLOG_WARNING << "Command refused: a navigation, peer=" << req.peer_address;
            return false;
        }
    }
    // Browsers send this header for navigations started by the user, so its presence is enough and
    // the value is not read.
    if (!header_values(req, "Sec-Fetch-User").empty()) {
        ZLOG_WARNING << "Command refused: Sec-Fetch-User, peer=" << req.peer_address;
        return false;
    }
    return true;
}

// Parses the raw URI as serve_command does, so the command judged here is the one that runs.
// "/secure/?cmd=Add&x=1" is normalised to "secure/?cmd=Add&x=1", the mark is at 7, and the result
// is "add". No query or no cmd gives an empty name.
std::string command_name(const request& req) {
    const std::string query = normalise_command_path(req.uri);
    const size_t mark = query.find('?');
    if (mark == std::string::npos) return std::string();
    const parameter_map params = request_command::parse_parameters(query.substr(mark));
    const auto cmd = params.find("cmd");
    return cmd == params.end() ? std::string() : boost::algorithm::to_lower_copy(cmd->second);
}

basic_format basic_credentials(const std::string& value, std::string& credentials) {
    std::vector<std::string> pieces;
    boost::algorithm::split(pieces, value, [](char c) { return c == ' '; }, boost::algorithm::token_compress_on);
    // Compressing joins runs of blanks, but a blank at the start or end still yields an empty
    // piece, which would spoil the count of two.
    pieces.erase(std::remove(pieces.begin(), pieces.end(), std::string()), pieces.end());
    // "Basic" alone is malformed, "Bearer abc" is another scheme. credentials is written only for
    // ok, and whether it holds a colon is left to the caller.
    if (pieces.size() != 2) return basic_format::malformed;
    if (!boost::algorithm::iequals(pieces[0], "Basic")) return basic_format::other_scheme;
    credentials = tov_shared::base64Decode(pieces[1]);
    return basic_format::ok;
}

// Values are trimmed, so a header of blanks does not count.
bool carries_page_header(const request& req) {
    for (const std::string& value : header_values(req, PAGE_REQUEST_HEADER))
        if (!value.empty()) return true;
    return false;
}

// One mark is enough. It covers browsers that send no Sec-Fetch headers, while a command-line
// client with its own User-Agent and none of these headers counts as no browser.
bool carries_browser_marks(const request& req) {
    for (const header& h : req.headers) {
        if (boost::algorithm::iequals(h.name, "User-Agent")) {
            const std::string agent = boost::algorithm::trim_copy(h.value);
            if (startsWith(agent, "Mozilla/") || startsWith(agent, "Opera/")) return true;
        } else if (boost::algorithm::iequals(h.name, "Upgrade-Insecure-Requests") ||
                   boost::algorithm::istarts_with(h.name, "Sec-Fetch-") ||
                   boost::algorithm::istarts_with(h.name, "Sec-CH-UA") || boost::algorithm::iequals(h.name, "Origin") ||
                   boost::algorithm::iequals(h.name, "Referer") || boost::algorithm::iequals(h.name, "Cookie")) {
            return true;
        }
    }
    return false;
}

// The order is part of the rules: a foreign request is refused before it could be redirected, and
// a plain request is redirected before its credentials are looked at.
admission admit(const request& req, const listener_rules& listener) {
    // Without host names the Host test is skipped.
    if (listener.host_names && !host_is_own(req, *listener.host_names)) return refused(FOREIGN_HOST_REFUSAL);
    std::string path;
    // Lets the request through, because handle_request decodes it again and answers the failure
    // with 400.
    if (!request_handler::url_decode(req.uri, path)) return admission();
    path = normalise_command_path(path);
    // The same condition by which handle_request picks the command route; if the two differed, a
    // command could run without the tests below.
    const bool command =
        (startsWith(path, "?") || startsWith(path, "secure/?")) && path.find("cmd=") != std::string::npos;
    // Before any credential check: the browser re-sends cached credentials
    // with a link's or another site's request.
    if (command) {
        const std::string cmd = command_name(req);
        // Applies to every command, reading ones too; status has its own refusal text.
        if (!command_origin_is_own(req))
            return refused(cmd == "status" ? FOREIGN_STATUS_REFUSAL : FOREIGN_COMMAND_REFUSAL);
        if (command_changes_something(cmd)) {
            if (!changing_command_is_fetched(req)) return refused(FOREIGN_COMMAND_REFUSAL);
            // A browser's request needs the page header; a client without browser marks may leave
            // it out.
            if (!carries_page_header(req) && carries_browser_marks(req)) {
                ZLOG_WARNING << "Command refused: a browser's request without " << PAGE_REQUEST_HEADER
                             << ", peer=" << req.peer_address;
                return refused(FOREIGN_COMMAND_REFUSAL);
            }
        }
    }
    // Loopback peers stay on the plain port, since their traffic does not leave the machine.
    if (listener.redirect_port > 0 && !req.tls && !req.peer_loopback && asks_for_credentials(req, path)) {
        ZLOG_INFO << "Redirecting plain request from " << req.peer_address << " to the TLS port";
        admission a;
        a.verdict = admission::redirect_to_tls;
        a.location = tls_location(req, listener.redirect_port);
        return a;
    }
    if (is_protected(path)) {
        const std::string name = basic_user_name(req);
        // Tested before the handler starts its own check, so a locked-out name costs no account
        // check. An empty name is skipped and the request goes on to authorize.
        if (!name.empty() && CredentialCache::instance().isLockedOut(req.peer_address, name)) {
            // Without a log to count in, each refusal is written.
            if (!listener.guesses || listener.guesses->first(LOCKED_OUT_LOGINS, req.peer_address))
                ZLOG_WARNING << "Authorization refused during lock-out of user= " << name
                             << ", peer=" << req.peer_address;
            admission a;
            a.verdict = admission::locked_out;
            return a;
        }
    }
    // No test applied: the default admission means serve.
    return admission();
}

}  // namespace server
}  // namespace http
