/*
 * Keeps the restart tokens and ends the process for a request that brings one of them. Another
 * command registers a token before putting it in its answer, and the client sends it back here.
 */
#include "server/commands/RestartCmd.h"

#include "common/ZLog.h"
#include "device/IDeviceHost.h"
#include "server/commands/AccountAnswers.h"

namespace http {
namespace server {

std::mutex RestartCmd::mtx;
std::set<std::string> RestartCmd::tokens;

void RestartCmd::addToken(const std::string& token) {
    std::lock_guard<std::mutex> lock(mtx);
    tokens.insert(token);
}

bool RestartCmd::hasToken(const std::string& token) {
    std::lock_guard<std::mutex> lock(mtx);
    return tokens.count(token) != 0;
}

reply RestartCmd::execute(request_handler*, const request&, parameter_map params, std::string& body) {
    const std::string token = params["token"];
    // The set is searched directly below because hasToken would lock this non-recursive mutex a
    // second time and deadlock.
    std::lock_guard<std::mutex> lock(mtx);
    tov_shared::IDeviceHost* host = getDeviceHost();
    // The mutex stays taken until the process has ended.
    if (host && !token.empty() && tokens.count(token) != 0) host->exitProcess(0);
    // A missing host, an empty token and an unknown one share this answer.
    body = messageAnswer("Invalid or missing token");
    ZLOG_INFO << "Restart json=" << body;
    return reply::stock_reply(200);
}

}  // namespace server
}  // namespace http
