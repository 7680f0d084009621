// The fixed JSON answers of the account commands.
#pragma once

#include <string>

namespace http {
namespace server {

// { "result":false, "code":<n> }
std::string codeAnswer(const std::string& code);
// { "result":false, "msg":"<text>" }
std::string messageAnswer(const std::string& text);
// { "result":true,"redirectURL":"<url>" }, false for an empty URL.
std::string redirectAnswer(const std::string& url);

}  // namespace server
}  // namespace http
