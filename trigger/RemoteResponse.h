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

// Compresses json with gzip (nothing is sent when that fails) and posts it on
// a detached thread, as a copy of the given account (may be null), typed
// "application/json" with "Content-Encoding: gzip" and the parameters as the
// query. Returns at once; the outcome is only logged.
void sendRemoteResponseGZip(User* account, const std::string& url, const RemoteResponseParameters& params,
                            const std::string& json);
// The same, the thread keeping this account alive until it has sent.
void sendRemoteResponseGZip(std::shared_ptr<User> account, const std::string& url,
                            const RemoteResponseParameters& params, const std::string& json);

}  // namespace tov_shared
