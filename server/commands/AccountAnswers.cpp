#include "server/commands/AccountAnswers.h"

#include "common/Json.h"

namespace http {
namespace server {

std::string codeAnswer(const std::string& code) { return "{ \"result\":false, \"code\":" + code + " }"; }

std::string messageAnswer(const std::string& text) { return "{ \"result\":false, \"msg\":\"" + text + "\" }"; }

std::string redirectAnswer(const std::string& url) {
    // The URL comes from the service: escaped so it cannot change the answer.
    return std::string("{ \"result\":") + (url.empty() ? "false" : "true") + ",\"redirectURL\":\"" +
           tov_shared::Json::escape(url) + "\" }";
}

}  // namespace server
}  // namespace http
