/*
 * Sends a request to a response URL on a background thread and logs how it went. The overloads
 * taking a raw account pointer first make a copy of it, those without an owner pass null for it,
 * and each pair ends in one function that builds a closure for startSender. On the thread, sendNow
 * or sendCompressedNow supplies the exchange and sendWith opens the socket around it. Gzip
 * compression is done earlier, on the caller's thread.
 */
#include "trigger/RemoteResponse.h"

#include <exception>
#include <functional>
#include <vector>

#include "common/HTTPSocket.h"
#include "common/InstalledInstance.h"
#include "common/ThreadOwner.h"
#include "common/Utilities.h"
#include "common/URL.h"
#include "common/User.h"
#include "common/ZLog.h"

namespace tov_shared {

namespace {

// Declared ahead because the closures built below call them; the definitions follow in the second
// unnamed namespace, after the public functions.
void sendNow(User* account, const std::string& url, const RemoteResponseParameters& params, bool asGet);
void sendCompressedNow(User* account, const std::string& url, const RemoteResponseParameters& params,
                       const std::shared_ptr<const std::vector<uint8_t>>& data);

// The result points into the installed object, so it must not be used after that object is gone.
// Null means none is installed.
ThreadOwner* processSenders() {
    RemoteResponseSenders* installed = InstalledInstance<RemoteResponseSenders>::get();
    return installed ? &installed->threads : nullptr;
}

// An owner named by the caller wins; the process's senders are looked up only when it is null.
// With neither, the closure is dropped along with its copies of the account and parameters.
void startSender(ThreadOwner* senders, std::function<void()> send) {
    ThreadOwner* owner = senders ? senders : processSenders();
    if (!owner) {
        ZLOG_WARNING << "Remote response not sent: no sender installed";
        return;
    }
    if (!owner->start(std::move(send))) ZLOG_WARNING << "Remote response not sent: its sender is stopping";
}

}  // namespace

// Waits only for requests on the process's senders. One started on an owner the caller named has
// to be joined through that owner.
void joinRemoteResponses() {
    if (ThreadOwner* senders = processSenders()) senders->joinAll();
}

void sendRemoteResponse(User* account, const std::string& url, const RemoteResponseParameters& params,
                        bool asGet) {
    sendRemoteResponse(nullptr, account, url, params, asGet);
}

void sendRemoteResponse(ThreadOwner* senders, User* account, const std::string& url,
                        const RemoteResponseParameters& params, bool asGet) {
    // The thread sends as a copy: the caller's account may be gone before
    // the answer is out (its device relaunched or shut down).
    sendRemoteResponse(senders, account ? account->copy() : std::shared_ptr<User>(), url, params, asGet);
}

void sendRemoteResponse(std::shared_ptr<User> account, const std::string& url,
                        const RemoteResponseParameters& params, bool asGet) {
    sendRemoteResponse(nullptr, std::move(account), url, params, asGet);
}

void sendRemoteResponse(ThreadOwner* senders, std::shared_ptr<User> account, const std::string& url,
                        const RemoteResponseParameters& params, bool asGet) {
    // Everything is captured by value, so the thread reads nothing of the caller's, and the
    // shared_ptr holds the account until the closure is destroyed. A null account stays null down
    // to the socket.
    startSender(senders, [account, url, params, asGet]() { sendNow(account.get(), url, params, asGet); });
}

void sendRemoteResponseGZip(User* account, const std::string& url, const RemoteResponseParameters& params,
                            const std::string& json) {
    sendRemoteResponseGZip(nullptr, account, url, params, json);
}

void sendRemoteResponseGZip(ThreadOwner* senders, User* account, const std::string& url,
                            const RemoteResponseParameters& params, const std::string& json) {
    sendRemoteResponseGZip(senders, account ? account->copy() : std::shared_ptr<User>(), url, params, json);
}

void sendRemoteResponseGZip(std::shared_ptr<User> account, const std::string& url,
                            const RemoteResponseParameters& params, const std::string& json) {
    sendRemoteResponseGZip(nullptr, std::move(account), url, params, json);
}

void sendRemoteResponseGZip(ThreadOwner* senders, std::shared_ptr<User> account, const std::string& url,
                            const RemoteResponseParameters& params, const std::string& json) {
    // Compressing before the thread starts means json is only read during this call and need not
    // be copied. The result is shared because std::function may copy its closure: a copy then
    // costs a pointer, not the whole buffer.
    std::shared_ptr<const std::vector<uint8_t>> data;
    try {
        uint64_t length = 0;
        // gzipCompress returns an array the unique_ptr frees and puts its size in length; the
        // vector below takes exactly that many bytes.
        std::unique_ptr<uint8_t[]> compressed(Utilities::gzipCompress(
            reinterpret_cast<const uint8_t*>(json.data()), json.size(), length));
        // A null result ends the request here, before any thread is started.
        if (!compressed) return;
        data = std::make_shared<const std::vector<uint8_t>>(compressed.get(), compressed.get() + length);
    } catch (const std::exception& e) {
        ZLOG_WARNING << "Error sending remote response: " << e.what();
        return;
    } catch (...) {
        ZLOG_WARNING << "Error sending remote response";
        return;
    }
    startSender(senders, [account, url, params, data]() { sendCompressedNow(account.get(), url, params, data); });
}

namespace {

// One exchange with the response URL; a failure is logged, never thrown
// (the thread that sends has no caller to tell).
void sendWith(User* account, const std::string& url, const std::function<void(HTTPSocket&)>& exchange) {
    if (url.empty()) {
        ZLOG_WARNING << "Empty URL found during remote response";
        return;
    }
    ZLOG_INFO << "Sending remote response to " << url;
    try {
        // Built inside the try because parsing the URL can throw as well as connecting; both end
        // as a log line.
        HTTPSocket socket(URL(url), account);
        exchange(socket);
    } catch (const std::exception& e) {
        ZLOG_WARNING << "Error sending remote response: " << e.what();
    } catch (...) {
        ZLOG_WARNING << "Error sending remote response";
    }
}

void sendNow(User* account, const std::string& url, const RemoteResponseParameters& params, bool asGet) {
    // Capturing by reference is enough here: sendWith runs the exchange before it returns, while
    // params and asGet still exist.
    sendWith(account, url, [&](HTTPSocket& socket) {
        if (asGet)
            socket.get(params);
        else
            socket.post(params);
    });
}

void sendCompressedNow(User* account, const std::string& url, const RemoteResponseParameters& params,
                       const std::shared_ptr<const std::vector<uint8_t>>& data) {
    sendWith(account, url, [&](HTTPSocket& socket) {
        // The body is already compressed, so the header must say gzip while the content type names
        // what is inside. The size is that of the compressed bytes, not of the json.
        const int64_t written = socket.upload(params, {{"Content-Encoding", {"gzip"}}}, "application/json",
                                              data->data(), static_cast<int64_t>(data->size()));
        ZLOG_INFO << "Remote response wrote " << written << " bytes of compressed json to " << url;
    });
}

}  // namespace

}  // namespace tov_shared
