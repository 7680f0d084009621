// Server lookup for devices of a managed service provider (MSP): the lookup
// endpoint names the provider's servers, and lookupMSPID moves a device's
// redirect, translation and PKI URLs onto them. Launcher::resolveURLs is the
// caller; it treats every exception as a failed conversion.
#pragma once

#include <ostream>
#include <string>

namespace tov_shared {

class User;

// One answer of the lookup endpoint: the first entry of its server list.
class LookupCode {
public:
    LookupCode() = default;

    // Reads the first entry of the reply's "lm" list. A reply that does not
    // parse, or has no entry, gives an empty record; so does an entry without
    // "u" (getUrl() is then empty). Trailing "/" are removed from url and pki.
    static LookupCode parse(const std::string& reply);

    const std::string& getUrl() const { return url; }
    const std::string& getName() const { return name; }
    const std::string& getId() const { return id; }
    const std::string& getPki() const { return pki; }

private:
    std::string url;   // base URL of the provider's servers
    std::string name;  // provider name
    std::string id;    // provider id
    std::string pki;   // provider's PKI URL; may be empty
};

// Log form: "LookupCode: id=..., name=..., url=..., pki=...".
std::ostream& operator<<(std::ostream& os, const LookupCode& code);

// Asks lookupURL (GET, query parameter "idMsp") for the servers of mspId and
// rewrites the three URLs: redirect and translation become the provider's base
// URL followed by the path of the URL passed in; the PKI URL becomes the
// provider's PKI URL, or the base URL with ":4007" when it names none.
// Throws invalid_argument_exception "Invalid lookup code" when a reply came
// but is unusable (a status other than 200, no body, no server named), and
// "Error during lookup translation." when no reply came. On failure the three
// URLs keep what they held. A lookupURL whose port is not a number throws
// boost::bad_lexical_cast before anything is sent.
void lookupMSPID(User* user, const std::string& lookupURL, const std::string& mspId,
                 std::string& redirectURL, std::string& translateURL, std::string& pkiURL);

}  // namespace tov_shared
