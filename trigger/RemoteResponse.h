// The remote-response sender: a fire-and-forget HTTPS request that reports
// the outcome of an operation to a URL the service named. The device
// commands of the service connection use it, and so do the administration
// server's configuration commands.
#pragma once

#include <map>
#include <memory>
#include <string>

namespace tov_shared {

class User;

using RemoteResponseParameters = std::map<std::string, std::string>;

// Copies url and params and sends them on a detached thread of their own,
// as the given account (may be null; the thread works with a copy of it):
// with asGet as the query parameters of a GET, otherwise as a URL-encoded
// form POST. Returns at once; the outcome is only logged.
void sendRemoteResponse(User* account, const std::string& url, const RemoteResponseParameters& params,
                        bool asGet);
// The same, the thread keeping this account alive until it has sent.
void sendRemoteResponse(std::shared_ptr<User> account, const std::string& url,
                        const RemoteResponseParameters& params, bool asGet);

}  // namespace tov_shared
