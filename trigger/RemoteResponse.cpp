#include "trigger/RemoteResponse.h"

#include <exception>
#include <thread>

#include "common/HTTPSocket.h"
#include "common/URL.h"
#include "common/User.h"
#include "common/ZLog.h"

namespace tov_shared {

namespace {

void sendNow(User* account, const std::string& url, const RemoteResponseParameters& params, bool asGet);

}  // namespace

void sendRemoteResponse(User* account, const std::string& url, const RemoteResponseParameters& params,
                        bool asGet) {
    // The thread sends as a copy: the caller's account may be gone before
    // the answer is out (its device relaunched or shut down).
    sendRemoteResponse(account ? account->copy() : std::shared_ptr<User>(), url, params, asGet);
}

void sendRemoteResponse(std::shared_ptr<User> account, const std::string& url,
                        const RemoteResponseParameters& params, bool asGet) {
    std::thread([account, url, params, asGet]() {
        sendNow(account.get(), url, params, asGet);
    }).detach();
}

namespace {

void sendNow(User* account, const std::string& url, const RemoteResponseParameters& params, bool asGet) {
    if (url.empty()) {
        ZLOG_WARNING << "Empty URL found during remote response";
        return;
    }
    ZLOG_INFO << "Sending remote response to " << url;
    try {
        HTTPSocket socket(URL(url), account);
        if (asGet)
            socket.get(params);
        else
            socket.post(params);
    } catch (const std::exception& e) {
        ZLOG_WARNING << "Error sending remote response: " << e.what();
    } catch (...) {
        ZLOG_WARNING << "Error sending remote response";
    }
}

}  // namespace

}  // namespace tov_shared
