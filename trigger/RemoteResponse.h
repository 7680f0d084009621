// The remote-response sender: a fire-and-forget HTTPS request that reports
// the outcome of an operation to a URL the service named. The device
// commands of the service connection use it, and so do the administration
// server's configuration commands.
//
// Each request runs on a thread of a ThreadOwner that lists and joins it:
// the one the caller names (the device commands name the host's device
// tasks, which outlive the device), or else the process's senders: the
// RemoteResponseSenders the composition root built and installed
// (InstalledInstance), joined by joinRemoteResponses() and when they go.
// With none installed, or refused by an owner being joined, a request sends
// nothing and logs it: no thread outlives its owner.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "common/ThreadOwner.h"

namespace tov_shared {

class User;

// The process's senders, for the requests that name no owner. The root
// installs them before anything can send and joins them at its stop; the
// destructor joins what is still under way.
struct RemoteResponseSenders {
    ThreadOwner threads;
};

using RemoteResponseParameters = std::map<std::string, std::string>;

// Copies url and params and sends them on a thread of the process's senders,
// as the given account (may be null; the thread works with a copy of it):
// with asGet as the query parameters of a GET, otherwise as a URL-encoded
// form POST. Returns at once; the outcome is only logged.
void sendRemoteResponse(User* account, const std::string& url, const RemoteResponseParameters& params,
                        bool asGet);
// The same, the thread keeping this account alive until it has sent.
void sendRemoteResponse(std::shared_ptr<User> account, const std::string& url,
                        const RemoteResponseParameters& params, bool asGet);

// Compresses json with gzip (nothing is sent when that fails) and posts it on
// a thread of the process's senders, as a copy of the given account (may be null), typed
// "application/json" with "Content-Encoding: gzip" and the parameters as the
// query. Returns at once; the outcome is only logged.
void sendRemoteResponseGZip(User* account, const std::string& url, const RemoteResponseParameters& params,
                            const std::string& json);
// The same, the thread keeping this account alive until it has sent.
void sendRemoteResponseGZip(std::shared_ptr<User> account, const std::string& url,
                            const RemoteResponseParameters& params, const std::string& json);

// As above, on a thread of senders (null: the process's senders).
void sendRemoteResponse(ThreadOwner* senders, User* account, const std::string& url,
                        const RemoteResponseParameters& params, bool asGet);
void sendRemoteResponse(ThreadOwner* senders, std::shared_ptr<User> account, const std::string& url,
                        const RemoteResponseParameters& params, bool asGet);
void sendRemoteResponseGZip(ThreadOwner* senders, User* account, const std::string& url,
                            const RemoteResponseParameters& params, const std::string& json);
void sendRemoteResponseGZip(ThreadOwner* senders, std::shared_ptr<User> account, const std::string& url,
                            const RemoteResponseParameters& params, const std::string& json);

// Refuses new requests on the installed process's senders and joins those
// under way; nothing when none are installed.
void joinRemoteResponses();

}  // namespace tov_shared
