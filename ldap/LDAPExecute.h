// One directory query over the OpenLDAP client: connect to the server of a
// record, bind, read the naming contexts from the root DSE, run a paged
// subtree search of each for groups and persons, and store the results JSON
// and a status in the record. After a complete pass the manager's
// completeness analysis may ask for another pass.
//
// Connections are bounded: a network time-out for connecting, an operation
// time-out for every request, and a stop test polled while waiting, so a
// scan thread ends soon after the manager asks it to. An ssl record speaks
// TLS from the start ("ldaps") and checks the server's certificate against
// the configured host. The bind password is never logged.
//
// One object per scan, used by one thread; the record and the analysis are
// the only shared state it touches.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "ldap/LDAPResults.h"
#include "ldap/LDAPServer.h"

typedef struct ldap LDAP;
typedef struct ldapmsg LDAPMessage;

namespace tov_shared {

class LDAPServer;

// How long a query waits: for a connection, and for each request's answer;
// and how much one paged search of a naming context may collect, so that no
// directory keeps a search paging for ever. The pages bound lets the entries
// bound be reached at the smallest page size.
struct LDAPLimits {
    std::chrono::milliseconds network{std::chrono::seconds(30)};
    std::chrono::milliseconds operation{std::chrono::seconds(120)};
    int64_t maxEntries = 1000000;
    int64_t maxPages = 100000;
};

class LDAPExecute {
public:
    using Limits = LDAPLimits;
    // stopRequested (may be empty) is polled while a request waits.
    explicit LDAPExecute(Limits limits = Limits(), std::function<bool()> stopRequested = {});
    ~LDAPExecute();
    LDAPExecute(const LDAPExecute&) = delete;
    LDAPExecute& operator=(const LDAPExecute&) = delete;

    // The whole query; the outcome is the record's status and results.
    void query(LDAPServer& server);

    bool connect(LDAPServer& server);
    bool bind(LDAPServer& server);
    bool readNamingContexts(LDAPServer& server);
    bool searchContext(LDAPServer& server, const std::string& context);
    static void collectEntries(LDAP* handle, LDAPMessage* result, LDAPResults::Entries& entries);
    // Ends the pass once: the results JSON and the status go to the record.
    void finish(LDAPServer& server, int32_t status);
    void unbind();

    // 0x4FF (negotiate) for the security text "gss" in any case, else 0x80.
    static int authMethod(const LDAPServer& server);
    static int authMethod(const std::string& security);
    // "ldaps://host:port" with ssl, else "ldap://host:port".
    static std::string uriFor(const std::string& host, int32_t port, bool ssl);
    // A host name or an IPv4 or IPv6 address: letters, digits, ".", "-",
    // "_" and ":" only, not empty.
    static bool isHostName(const std::string& host);
    // The CA certificates an ssl query trusts: the file SSL_CERT_FILE names,
    // as the HTTPS client honours it, else the system bundle.
    static std::string caFile();

    const LDAPResults& getResults() const { return results; }

private:
    // Waits for the complete answer to msgid; the result code of the answer
    // (LDAP_TIMEOUT after the operation limit, a negative library code for
    // a lost connection or a stop). result receives the message chain.
    int await(int msgid, LDAPMessage** result);
    bool stopping() const { return stopRequested && stopRequested(); }

    LDAP* handle = nullptr;
    // The record's connection data as connect read it; bind uses the same.
    LDAPServer::Connection target;
    LDAPResults results;
    Limits limits;
    std::function<bool()> stopRequested;
};

}  // namespace tov_shared
