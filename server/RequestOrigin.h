// The admission of a request to the administration server: whether it comes
// from the agent's own page or from a local tool, and not from a page of
// another site that drives a browser at the machine, nor from a link opened
// outside the browser. A page that rebinds its own DNS name to the machine
// always sends that name as Host; a cross-site page gives itself away by
// Sec-Fetch-Site, Origin or Referer; a link (from mail, chat, a PDF or a
// shortcut) by Sec-Fetch-Site "none" and a navigation's Sec-Fetch-Mode or
// Sec-Fetch-User. Browsers leave those marks out over plain HTTP to a name and
// in older versions, so a command that changes something asks for proof: the
// page's own header, which another site cannot make a browser send without a
// CORS preflight that is never granted, or none of the headers every browser
// sends (what curl, scripts and programs do).
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "server/Request.h"

namespace http {
namespace server {

class FloodLog;
// What the count lines of a guessing run call its refusals (FloodLog).
const char* const LOCKED_OUT_LOGINS = "logins refused during lock-out from";

// The names a Host header may give besides IP literals and "localhost": the
// machine's host name, its canonical name, each also with ".local", and the
// host override of the settings (read at every check, since "set-global"
// changes it). The machine's names are looked up once, at the first Host that
// needs them.
class own_host_names {
public:
    using provider = std::function<std::vector<std::string>()>;

    own_host_names();
    // Tests: names in place of the machine's.
    explicit own_host_names(provider names);
    own_host_names(const own_host_names&) = delete;
    own_host_names& operator=(const own_host_names&) = delete;

    // host: without port; compared ignoring case and one trailing dot.
    bool contains(const std::string& host);

    // gethostname, its canonical name, and both with ".local".
    static std::vector<std::string> machine_names();

private:
    provider provider_;
    std::once_flag looked_up_;
    std::vector<std::string> names_;  // lower case, written once under looked_up_
};

// Host header of every request: absent or empty, an IP literal, "localhost"
// or one of names.
bool host_is_own(const request& req, own_host_names& names);

// Command requests: no Sec-Fetch-Site of "cross-site" or "same-site", and
// every Origin and Referer names the listener's own scheme, host and port
// (those of the Host header, or the address and port connected to).
bool command_origin_is_own(const request& req);

// Commands that change something or run programs (all but "status" and
// "get-antivirus-list"; an unknown name counts as changing): a link or a
// navigation never runs them, the page's header or not. Any Sec-Fetch-Site
// but "same-origin", a Sec-Fetch-Mode "navigate" or any Sec-Fetch-User is
// refused.
bool command_changes_something(const std::string& cmd);
bool changing_command_is_fetched(const request& req);

// The command a command request names ("cmd" of the raw query), lower case;
// empty for none.
std::string command_name(const request& req);

// An Authorization value "Basic <base64>", its pieces split at spaces:
// malformed unless there are two, other_scheme unless the first is "Basic";
// ok with credentials the decoded "name:password".
enum class basic_format { ok, malformed, other_scheme };
basic_format basic_credentials(const std::string& value, std::string& credentials);

// Whether the request carries the page's header (any non-empty value).
bool carries_page_header(const request& req);
// Whether the request carries a header every browser sends: a User-Agent
// beginning "Mozilla/" or "Opera/", Upgrade-Insecure-Requests, any Sec-Fetch-*
// or Sec-CH-UA*, Origin, Referer or Cookie.
bool carries_browser_marks(const request& req);

// The bodies of these refusals (text/plain); the log names the peer.
extern const char* const FOREIGN_HOST_REFUSAL;
extern const char* const FOREIGN_COMMAND_REFUSAL;
extern const char* const FOREIGN_STATUS_REFUSAL;
// The header the page sends with every command it fetches.
extern const char* const PAGE_REQUEST_HEADER;

// What the listener admits by.
struct listener_rules {
    own_host_names* host_names = nullptr;
    // The plain listener's TLS port, where a peer other than loopback is
    // sent (307) for anything that carries or asks for credentials; 0
    // redirects nothing.
    int redirect_port = 0;
    // Where a lock-out refusal is counted; null writes every one.
    FloodLog* guesses = nullptr;
};

// The one verdict on a request, from the request, the listener and the peer
// the connection wrote into the request.
struct admission {
    enum verdict_kind { serve, refuse, redirect_to_tls, locked_out };
    verdict_kind verdict = serve;
    const char* refusal = nullptr;  // refuse: the 403's body
    std::string location;           // redirect_to_tls: the Location
};

// In order: a foreign Host; a command request from another site or link
// (and one that changes something carrying a browser's marks without the
// page's header); the plain listener's redirect; a protected path asked for
// with a name locked out from the peer (CredentialCache). A URI that does not
// decode is served (the handler answers 400).
admission admit(const request& req, const listener_rules& listener);

}  // namespace server
}  // namespace http
