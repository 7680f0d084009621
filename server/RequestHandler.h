// The request handler of one listener: static documents below the document
// root, command requests handed to the command hook, and the administrator
// check of protected documents and commands (Basic credentials through PAM,
// see CredentialCache). Each request is first admitted, refused, redirected
// or found locked out in one verdict (see RequestOrigin). Runs on its
// listener's thread, one request at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "server/FloodLog.h"
#include "server/Reply.h"
#include "server/Request.h"
#include "server/RequestOrigin.h"

namespace http {
namespace server {

class request_handler {
public:
    // Whether a name and password open a local account, and whether it is
    // an administrator's.
    struct account_verdict {
        bool authenticated;
        bool admin;
    };
    using account_check = std::function<account_verdict(const std::string& name, const std::string& password)>;

    // check, when given, replaces the PAM check of Basic credentials.
    explicit request_handler(const std::string& doc_root, account_check check = account_check());
    request_handler(const request_handler&) = delete;
    request_handler& operator=(const request_handler&) = delete;

    // On the plain listener: the TLS port that a peer other than loopback
    // is sent to (307) for anything that carries or asks for credentials.
    // 0 (the default) redirects nothing. Documents and command answers of
    // that listener name the port in "X-Vessolin-TLS-Port", so the page can
    // link to it.
    void set_redirect_port(int port) { redirect_port_ = port; }
    // The pause after a refused password (2 s): the connection holds the
    // reply back for it on a timer; no thread waits. Zero switches it off.
    void set_failed_login_delay(std::chrono::milliseconds delay) { failed_login_delay_ = delay.count(); }
    std::chrono::milliseconds failed_login_delay() const {
        return std::chrono::milliseconds(failed_login_delay_.load());
    }
    // The pause as the connection takes it: the delay to hold the reply back,
    // counted in failed_login_pauses (which tests watch).
    std::chrono::milliseconds begin_failed_login_pause() {
        ++failed_login_pauses_;
        return failed_login_delay();
    }
    unsigned failed_login_pauses() const { return failed_login_pauses_.load(); }
    // Whether handling the request may ask PAM (it carries credentials, or
    // names a command that checks an account's password): the listener runs
    // it off its I/O thread.
    static bool checks_passwords(const request& req);
    // Tests: the names a Host header may give in place of the machine's.
    void set_own_host_names(own_host_names::provider names);

    void handle_request(const request& req, reply& rep);

    // True for valid administrator credentials in the request's
    // "Authorization" header; otherwise rep becomes the challenge. resource
    // only names the request in log lines (up to its first "?").
    bool authorize(const request& req, reply& rep, const std::string& resource);
    // The Basic credential check of one header value, from peer.
    bool validate_authorization(const std::string& value, const std::string& peer);
    // The 401 stock reply with the single header WWW-Authenticate.
    static void challenge(reply& rep);

    // The password checks of the commands that authenticate an account count
    // in the same lock-out per peer and account name as Basic credentials.
    // True (and logged) while the name is locked out from the request's
    // peer: the caller refuses it without asking PAM.
    bool login_locked_out(const request& req, const std::string& name);
    // A refused password: counted for the peer and name, logged with what was
    // tried ("add, user= X") and the peer; the reply waits the failed-login
    // delay.
    void login_failed(const request& req, const std::string& name, const std::string& what);

    // The count log of failed and refused logins, per peer.
    FloodLog& guesses() { return guesses_; }

    // "%XX" (either case) and "+"; false for a malformed escape (out keeps
    // what was decoded before it).
    static bool url_decode(const std::string& in, std::string& out);
    // The first header whose name equals name ignoring ASCII case.
    static bool find_header(const request& req, const std::string& name, std::string& value);

private:
    void serve_document(const request& req, std::string path, reply& rep);
    void serve_command(const request& req, reply& rep);
    void name_tls_port(reply& rep) const;
    // req, when given, counts a refused password.
    bool validate_authorization(const std::string& value, const std::string& peer, const request* req);

    std::string doc_root_;
    account_check check_;
    int redirect_port_ = 0;
    std::atomic<int64_t> failed_login_delay_{2000};  // milliseconds
    std::atomic<unsigned> failed_login_pauses_{0};
    std::unique_ptr<own_host_names> host_names_ = std::make_unique<own_host_names>();
    FloodLog guesses_;
};

using parameter_map = std::map<std::string, std::string>;
// The command hook: (handler, request, parameters, body to fill).
using process_command_function =
    std::function<reply(request_handler*, const request&, parameter_map, std::string&)>;

class request_command {
public:
    // Start-up, before the listeners run.
    static void setProcessCommand(process_command_function function);
    static parameter_map parse_parameters(std::string query);
    // Runs the hook; an exception becomes a 500 (the body keeps what the
    // command wrote). The thread's identity is the process's afterwards.
    reply execute(request_handler* handler, const request& req, const std::string& query,
                  std::string& body);

private:
    static process_command_function processCommand;
};

// The four rules that turn "/?", "/secure/?", "/%3F" and "/secure/%3F" into
// the forms the routing compares.
std::string normalise_command_path(const std::string& path);

}  // namespace server
}  // namespace http
