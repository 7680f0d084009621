// "set-antivirus" (stores the antivirus settings after validating an enabled
// scan command on the agent's own executable; administrator credentials
// required) and "get-antivirus-list" (the known scanners of a device type).
#pragma once

#include <cstdint>
#include <string>

#include "server/IConfigCommand.h"

namespace http {
namespace server {

class SetAntivirusCmd : public IConfigCommand {
public:
    reply execute(request_handler* handler, const request& req, parameter_map params, std::string& body) override;

    // An optional sign, then decimal digits, within 64 bits; false otherwise.
    static bool parseInt64(const std::string& text, int64_t& value);
};

class GetAntivirusListCmd : public IConfigCommand {
public:
    reply execute(request_handler* handler, const request& req, parameter_map params, std::string& body) override;
};

}  // namespace server
}  // namespace http
