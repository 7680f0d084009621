// "submit-logs": zips the agent's log files and uploads them as a problem
// report to the feedback endpoint of the MSP's redirect server. The outcome
// is the HTTP status alone: 200 sent, 404 no bundle, 503 upload failed.
#pragma once

#include "server/IConfigCommand.h"

namespace http {
namespace server {

class SubmitLogCmd : public IConfigCommand {
public:
    reply execute(request_handler* handler, const request& req, parameter_map params, std::string& body) override;

    // The feedback endpoint on the redirect server's protocol, host and
    // port (left out for 80 and 443).
    static std::string uploadURL(const std::string& redirectURL);
};

}  // namespace server
}  // namespace http
