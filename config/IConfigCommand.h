// Base of the local administration server's configuration commands and home
// of the remote-response sender: a fire-and-forget HTTPS request that reports
// the outcome of an operation to a URL the service named.
//
// Only the sender is here so far; the command contract (execute) comes with
// the administration server.
#pragma once

#include <map>
#include <memory>
#include <string>

namespace tov_shared {

class User;

class IConfigCommand {
public:
    using Parameters = std::map<std::string, std::string>;

    virtual ~IConfigCommand() = default;

    // Copies url and params and sends them on a detached thread of their own,
    // as the given account (may be null; the thread works with a copy of it):
    // with asGet as the query parameters of a GET, otherwise as a URL-encoded
    // form POST. Returns at once; the outcome is only logged.
    static void sendRemoteResponse(User* account, const std::string& url, const Parameters& params,
                                   bool asGet);
    // The same, the thread keeping this account alive until it has sent.
    static void sendRemoteResponse(std::shared_ptr<User> account, const std::string& url,
                                   const Parameters& params, bool asGet);

private:
    static void backgroundSendRemoteResponseGet(User* account, const std::string& url,
                                                const Parameters& params, bool asGet);
};

}  // namespace tov_shared
