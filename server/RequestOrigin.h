// Whether a request comes from the agent's own page or from a local tool,
// and not from a page of another site that drives a browser at the machine,
// nor from a link opened outside the browser. A page that rebinds its own DNS
// name to the machine always sends that name as Host; a cross-site page
// gives itself away by Sec-Fetch-Site, Origin or Referer; a link (from mail,
// chat, a PDF or a shortcut) by Sec-Fetch-Site "none" and a navigation's
// Sec-Fetch-Mode or Sec-Fetch-User. Requests without these headers (curl,
// scripts, HTTP/1.0) pass.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "server/Request.h"

namespace http {
namespace server {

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
// "get-antivirus-list"; an unknown name counts as changing): only a fetch of
// the own page (Sec-Fetch-Site "same-origin", no navigation) or a request
// without Fetch Metadata runs them. Any other Sec-Fetch-Site, a
// Sec-Fetch-Mode "navigate" or any Sec-Fetch-User is refused.
bool command_changes_something(const std::string& cmd);
bool changing_command_is_fetched(const request& req);

// The bodies of these refusals (text/plain); the log names the peer.
extern const char* const FOREIGN_HOST_REFUSAL;
extern const char* const FOREIGN_COMMAND_REFUSAL;

}  // namespace server
}  // namespace http
