// "restart": ends the agent (exit code 0, the updater starts it again) when
// the request carries a restart token the agent handed out earlier.
#pragma once

#include <mutex>
#include <set>
#include <string>

#include "server/IConfigCommand.h"

namespace http {
namespace server {

class RestartCmd : public IConfigCommand {
public:
    reply execute(request_handler* handler, const request& req, parameter_map params, std::string& body) override;

    // Tokens stay valid until the process ends.
    static void addToken(const std::string& token);
    static bool hasToken(const std::string& token);

private:
    // Guards tokens; a leaf. execute keeps it while the process ends, so no
    // token is handed out meanwhile.
    static std::mutex mtx;
    static std::set<std::string> tokens;  // guarded by mtx
};

}  // namespace server
}  // namespace http
