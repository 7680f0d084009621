// The "Authorization" header of the administration page up to the account
// check, which is handed in (no PAM call): the input as the header's value.
// Checked: the check only ever sees a non-empty name without a colon and a
// non-empty password, and only the one administrator's credentials pass.
// Every input meets a fresh credential cache: no lock-out or accepted pair
// left by an earlier input decides this one, so each input reaches the check
// and a finding replays alone.
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "common/Base64.h"
#include "common/InstalledInstance.h"
#include "common/ZLog.h"
#include "server/CredentialCache.h"
#include "server/RequestHandler.h"

using http::server::request_handler;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        tov_shared::ZLog::setReportingLevel(tov_shared::LOG_FATAL + 1);
        return true;
    }();
    (void)quiet;
    static request_handler handler("/nonexistent", [](const std::string& name, const std::string& password) {
        FUZZ_CHECK(!name.empty() && name.find(':') == std::string::npos && !password.empty());
        return request_handler::account_verdict{(name == "admin" && password == "s:cret") ||
                                                    (name == "user" && password == "pw"),
                                                name == "admin" && password == "s:cret"};
    });
    http::server::CredentialCache cache;
    tov_shared::InstalledInstance<http::server::CredentialCache>::Scope installed(cache);
    const std::string value(reinterpret_cast<const char*>(data), size);
    const bool accepted = handler.validate_authorization(value, "fuzz-peer");
    if (accepted) {
        // "Basic" and one token, between blanks: the token decodes to them.
        std::vector<std::string> pieces;
        for (size_t at = 0; at < value.size();) {
            size_t end = value.find(' ', at);
            if (end == std::string::npos) end = value.size();
            if (end > at) pieces.push_back(value.substr(at, end - at));
            at = end + 1;
        }
        FUZZ_CHECK(pieces.size() == 2);
        FUZZ_CHECK(tov_shared::base64Decode(pieces[1]) == "admin:s:cret");
    }
    return 0;
}
