// The redirect server's answer: the notification host and the entry token of
// the device's notification channel. The token is a credential: the log form
// never shows it.
#pragma once

#include <ostream>
#include <string>

namespace tov_shared {

class ProvisionWrapper {
public:
    ProvisionWrapper() = default;
    ProvisionWrapper(std::string entryToken, std::string host)
        : entryToken(std::move(entryToken)), host(std::move(host)) {}

    // Never fails: a missing or non-string member, or text that is not JSON,
    // gives empty texts.
    static ProvisionWrapper fromJSON(const std::string& text);
    std::string toJSON() const;

    std::string getEntryToken() const { return entryToken; }
    std::string getHost() const { return host; }

private:
    std::string entryToken;
    std::string host;
};

std::ostream& operator<<(std::ostream& os, const ProvisionWrapper& wrapper);

}  // namespace tov_shared
