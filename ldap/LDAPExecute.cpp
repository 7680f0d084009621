/*
 * Runs a directory query as a chain of steps that each return false to end it: connect, bind,
 * readNamingContexts, then searchContext once per context. Requests are sent with the asynchronous
 * calls of the LDAP library and their answers collected by await, which is where time-outs and
 * stop requests take effect. Found entries gather in results, and finish copies them with a status
 * into the record. A step that gives up because of a stop request skips finish, so the record then
 * keeps the status it had. The steps share handle, target and results, so they must run in this
 * order.
 */
#include "ldap/LDAPExecute.h"

#include <ldap.h>
#include <sys/time.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <vector>

#include "common/Json.h"
#include "common/ZLog.h"
#include "config/DataHandler.h"
#include "ldap/LDAPManager.h"
#include "ldap/LDAPServer.h"
#include "shared/lightAPI/JsonTree.h"

namespace tov_shared {

namespace {

const char* const kSystemCaFile = "/etc/ssl/certs/ca-certificates.crt";
const char* const kRootFilter = "(&(objectclass=*))";
const char* const kNamingContexts = "namingContexts";
// Matches an entry that has at least one of the three object classes.
const char* const kContextFilter = "(|(objectclass=groupOfUniqueNames)(objectclass=person)(objectclass=group))";
const char* const kGss = "gss";
// How often a waiting request looks at the stop test.
const long kPollMicros = 200000;

// Splits the span into whole seconds and the rest in microseconds: 1500 ms gives 1 s and 500000
// us.
timeval toTimeval(std::chrono::milliseconds span) {
    timeval tv;
    tv.tv_sec = static_cast<time_t>(span.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((span.count() % 1000) * 1000);
    return tv;
}

// Frees the whole chain of an answer. Entries taken from the chain point into it, so they must be
// copied out before the owner is reset.
struct MessageDeleter {
    void operator()(LDAPMessage* message) const { ldap_msgfree(message); }
};
using Message = std::unique_ptr<LDAPMessage, MessageDeleter>;

// For the null-terminated array that the library returns with an answer; a single control made
// here for a request goes to ControlDeleter instead.
struct ControlsDeleter {
    void operator()(LDAPControl** controls) const { ldap_controls_free(controls); }
};
using Controls = std::unique_ptr<LDAPControl*, ControlsDeleter>;

struct ControlDeleter {
    void operator()(LDAPControl* control) const { ldap_control_free(control); }
};
using Control = std::unique_ptr<LDAPControl, ControlDeleter>;

// The paged-results cookie the server handed out; empty: no further page.
struct Cookie {
    // The bytes are allocated by the library when it parses a page response, hence ber_memfree in
    // clear.
    berval value{0, nullptr};
    ~Cookie() { clear(); }
    void clear() {
        if (value.bv_val) ber_memfree(value.bv_val);
        value = berval{0, nullptr};
    }
    bool empty() const { return value.bv_len == 0 || !value.bv_val; }
};

// Gives the server's own text for the last error on this handle, or "unknown" if there is none.
// The library hands over a copy, which is freed even when it is an empty text.
std::string diagnosticOf(LDAP* handle) {
    char* message = nullptr;
    std::string text = "unknown";
    if (ldap_get_option(handle, LDAP_OPT_DIAGNOSTIC_MESSAGE, &message) == LDAP_OPT_SUCCESS && message) {
        if (*message) text = message;
        ldap_memfree(message);
    }
    return text;
}

// The length test comes first, so the loop can index both texts with one counter. The casts matter
// because tolower is undefined for negative char values.
bool equalsIgnoringCase(const std::string& a, const char* b) {
    const std::string other(b);
    if (a.size() != other.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(other[i])))
            return false;
    return true;
}

}  // namespace

// Brackets are refused as well, so an IPv6 address must come in bare; uriFor adds them.
bool LDAPExecute::isHostName(const std::string& host) {
    if (host.empty()) return false;
    for (unsigned char c : host)
        if (!std::isalnum(c) && c != '.' && c != '-' && c != '_' && c != ':') return false;
    return true;
}

LDAPExecute::LDAPExecute(Limits limitsIn, std::function<bool()> stop)
    : limits(limitsIn), stopRequested(std::move(stop)) {}

LDAPExecute::~LDAPExecute() { unbind(); }

// May be called repeatedly: the handle is set to null once the library has freed it, so a later
// connect or the destructor does not free it again. It also releases a handle that was never
// bound.
void LDAPExecute::unbind() {
    if (!handle) return;
    ldap_unbind_ext(handle, nullptr, nullptr);
    handle = nullptr;
}

int LDAPExecute::authMethod(const LDAPServer& server) { return authMethod(server.getSecurity()); }

// The whole text has to match: "GSS" selects negotiate, while "gssapi" has six letters instead of
// three and gets simple.
int LDAPExecute::authMethod(const std::string& security) {
    return equalsIgnoringCase(security, kGss) ? static_cast<int>(LDAP_AUTH_NEGOTIATE)
                                              : static_cast<int>(LDAP_AUTH_SIMPLE);
}

std::string LDAPExecute::uriFor(const std::string& host, int32_t port, bool ssl) {
    // An IPv6 literal needs its brackets in a URI.
    const bool literal6 = host.find(':') != std::string::npos && host.front() != '[';
    return std::string(ssl ? "ldaps" : "ldap") + "://" + (literal6 ? "[" + host + "]" : host) + ":" +
           std::to_string(port);
}

std::string LDAPExecute::caFile() {
    // A variable that is set but empty counts as unset.
    const char* named = std::getenv("SSL_CERT_FILE");
    return named && *named ? named : kSystemCaFile;
}

// Each round of the loop is one full pass with its own connection. A step that returns false has
// either reported its failure through finish or seen a stop request, so nothing is left to do
// here.
void LDAPExecute::query(LDAPServer& server) {
    for (;;) {
        if (!connect(server) || !bind(server) || !readNamingContexts(server)) return;
        // A copy, because searchContext changes results while this list is being walked.
        const std::vector<std::string> contexts = results.getNamingContexts();
        ZLOG_INFO << "There are " << contexts.size() << " naming context(s)";
        for (const std::string& context : contexts)
            if (!searchContext(server, context)) return;
        ZLOG_INFO << "LDAP query complete for: " << server.getHost();
        finish(server, LDAP_QUERY_SUCCESS);

        // Taken before results is replaced below. The analysis sees every complete pass, even if a
        // stop was requested meanwhile; the stop test only prevents the next pass.
        const LDAPResultsTracker tracker = results.getTracker();
        if (!LDAPManager::getInstance()->analyzeResults(server, tracker) || stopping()) return;
        ZLOG_INFO << "LDAP query additional pass requested by analysis: " << server.getHost();
        unbind();
        // A fresh object drops the contexts and entries of the last pass, and with them the status
        // that would make finish return at once.
        results = LDAPResults();
    }
}

// Prepares the handle without any network traffic: ldap_initialize only records the URI, and the
// connection opens with the first request, which is the bind. That is why the options set here,
// time-outs included, still apply to connecting. An option that cannot be set is logged and the
// query goes on.
bool LDAPExecute::connect(LDAPServer& server) {
    ZLOG_INFO << "LDAP query initiated for: " << server;
    // The configured host as it stands: with ssl the server's certificate
    // must name this host, never a name a reverse lookup made up.
    target = server.getConnection();
    const std::string& host = target.host;
    const std::string uri = uriFor(host, target.port, target.ssl);
    ZLOG_INFO << "LDAP initialize server uri=" << uri;
    unbind();
    // The host comes from the service: it names one server, never a list of
    // URIs, a path or the library's default host.
    if (!isHostName(host) || ldap_initialize(&handle, uri.c_str()) != LDAP_SUCCESS || !handle) {
        handle = nullptr;
        ZLOG_WARNING << "ldap_initialize failed";
        finish(server, LDAP_QUERY_INIT_FAILED);
        return false;
    }
    // The SASL bind call and the paging control both need protocol version 3.
    const int version = LDAP_VERSION3;
    if (ldap_set_option(handle, LDAP_OPT_PROTOCOL_VERSION, &version) != LDAP_OPT_SUCCESS)
        ZLOG_WARNING << "ldap_set_option version failed";
    // With referrals off the library does not go on to other servers by itself, so the query stays
    // with the configured host.
    if (ldap_set_option(handle, LDAP_OPT_REFERRALS, LDAP_OPT_OFF) != LDAP_OPT_SUCCESS)
        ZLOG_WARNING << "ldap_set_option referral disable failed";
    const int pageSize = DataHandler::getSettings()->getLdapPageSize();
    if (ldap_set_option(handle, LDAP_OPT_SIZELIMIT, &pageSize) != LDAP_OPT_SUCCESS)
        ZLOG_WARNING << "ldap_set_option size limit failed";
    const timeval network = toTimeval(limits.network);
    if (ldap_set_option(handle, LDAP_OPT_NETWORK_TIMEOUT, &network) != LDAP_OPT_SUCCESS)
        ZLOG_WARNING << "ldap_set_option network timeout failed";
    const timeval operation = toTimeval(limits.operation);
    if (ldap_set_option(handle, LDAP_OPT_TIMEOUT, &operation) != LDAP_OPT_SUCCESS)
        ZLOG_WARNING << "ldap_set_option timeout failed";
    return true;
}

// Needs a preceding connect, for the handle and for target, and sends the first request on the
// connection. Negotiate security ends in LDAP_QUERY_BIND_FAILED before anything is sent;
// everything else is a simple bind.
bool LDAPExecute::bind(LDAPServer& server) {
    const std::string principal = target.principal;
    const bool ssl = target.ssl;
    if (!principal.empty()) ZLOG_INFO << "Attempt LDAP server bind using bind: " << principal;
    if (ssl) {
        // Options of this handle's own TLS context: scans of other records
        // run at the same time.
        const int hard = LDAP_OPT_X_TLS_HARD;
        if (ldap_set_option(handle, LDAP_OPT_X_TLS, &hard) != LDAP_OPT_SUCCESS)
            ZLOG_WARNING << "Error setting LDAP tls option to hard";
        const int demand = LDAP_OPT_X_TLS_DEMAND;
        if (ldap_set_option(handle, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand) != LDAP_OPT_SUCCESS)
            ZLOG_WARNING << "Error setting LDAP require cert option";
        const std::string ca = caFile();
        if (ldap_set_option(handle, LDAP_OPT_X_TLS_CACERTFILE, ca.c_str()) != LDAP_OPT_SUCCESS)
            ZLOG_WARNING << "Error setting LDAP CA certificate";
        // Zero asks for a client context. This option comes last because the new context is built
        // from the TLS options set before it; a later change to them would not reach it.
        const int server_side = 0;
        if (ldap_set_option(handle, LDAP_OPT_X_TLS_NEWCTX, &server_side) != LDAP_OPT_SUCCESS)
            ZLOG_WARNING << "Error setting LDAP TLS context";
    }
    if (authMethod(target.security) == static_cast<int>(LDAP_AUTH_NEGOTIATE)) {
        finish(server, LDAP_QUERY_BIND_FAILED);
        ZLOG_WARNING << "_SASL_GSSAPI build setting is not set !";
        return false;
    }

    std::string password = target.password;
    if (!ssl && !password.empty())
        ZLOG_WARNING << "LDAP simple bind without TLS to " << target.host
                     << ": the bind password crosses the network in clear";
    // Borrows the buffer of password, which therefore must stay alive and unchanged until the
    // request has been built. With neither principal nor password the simple bind is anonymous.
    berval credential;
    credential.bv_len = password.size();
    credential.bv_val = password.empty() ? nullptr : &password[0];
    int msgid = -1;
    // The asynchronous form returns once the request is sent, so that await can watch the stop
    // test and the deadline.
    int code = ldap_sasl_bind(handle, principal.empty() ? nullptr : principal.c_str(), LDAP_SASL_SIMPLE,
                              &credential, nullptr, nullptr, &msgid);
    Message answer;
    if (code == LDAP_SUCCESS) {
        LDAPMessage* raw = nullptr;
        code = await(msgid, &raw);
        answer.reset(raw);
    }
    // The copy of the password goes as soon as it has been sent.
    password.assign(password.size(), '\0');
    // The stored copy is overwritten too, whether the bind worked or not. Another bind therefore
    // needs a new connect, which reads the record's connection data again.
    target.password.assign(target.password.size(), '\0');
    if (code != LDAP_SUCCESS) {
        // A stop is no failure of the server, so no status is stored for it.
        if (stopping()) return false;
        ZLOG_ERROR << "LDAP server bind failed, return code =  " << code << ", message = "
                   << ldap_err2string(code);
        finish(server, LDAP_QUERY_BIND_FAILED);
        ZLOG_WARNING << "ldap_sasl_bind failed, msg=" << diagnosticOf(handle);
        return false;
    }
    ZLOG_INFO << "LDAP server bound: " << target.host;
    return true;
}

// Polls in steps of 200 ms, so a stop is noticed within about that time. The caller owns the
// message chain, which may be set even when the returned code is an error; after a stop, time-out
// or lost connection it is null.
int LDAPExecute::await(int msgid, LDAPMessage** result) {
    *result = nullptr;
    const auto deadline = std::chrono::steady_clock::now() + limits.operation;
    for (;;) {
        if (stopping()) {
            ldap_abandon_ext(handle, msgid, nullptr, nullptr);
            return LDAP_USER_CANCELLED;
        }
        timeval poll{0, kPollMicros};
        LDAPMessage* message = nullptr;
        // LDAP_MSG_ALL holds the answer back until its final result message is there, so a search
        // delivers its entries and its result code in one chain.
        const int type = ldap_result(handle, msgid, LDAP_MSG_ALL, &poll, &message);
        if (type > 0) {
            int code = LDAP_OTHER;
            // The last argument, 0, keeps the message alive for the caller. A failure to parse
            // takes the place of the server's code.
            const int parsed = ldap_parse_result(handle, message, &code, nullptr, nullptr, nullptr, nullptr, 0);
            *result = message;
            return parsed == LDAP_SUCCESS ? code : parsed;
        }
        // The cause is read from the handle. If that reads as success, LDAP_SERVER_DOWN is
        // returned instead, so a failed wait cannot pass for an answer.
        if (type < 0) {
            int code = LDAP_SERVER_DOWN;
            ldap_get_option(handle, LDAP_OPT_RESULT_CODE, &code);
            return code == LDAP_SUCCESS ? LDAP_SERVER_DOWN : code;
        }
        // Checked after the poll, so an answer that arrives during the last step still counts and
        // the wait can exceed the limit by one step.
        if (std::chrono::steady_clock::now() >= deadline) {
            ldap_abandon_ext(handle, msgid, nullptr, nullptr);
            return LDAP_TIMEOUT;
        }
    }
}

// An empty base with base scope addresses the root DSE, the entry in which a server describes
// itself. Only the one attribute is asked for, and finding no value in it is an error of its own,
// since there would be nothing to search.
bool LDAPExecute::readNamingContexts(LDAPServer& server) {
    char* attributes[] = {const_cast<char*>(kNamingContexts), nullptr};
    timeval limit = toTimeval(limits.operation);
    int msgid = -1;
    int code = ldap_search_ext(handle, "", LDAP_SCOPE_BASE, kRootFilter, attributes, 0, nullptr, nullptr,
                               &limit, 0, &msgid);
    Message answer;
    if (code == LDAP_SUCCESS) {
        LDAPMessage* raw = nullptr;
        code = await(msgid, &raw);
        answer.reset(raw);
    }
    if (code != LDAP_SUCCESS) {
        if (stopping()) return false;
        ZLOG_WARNING << "ldap_search_s failed, status=" << code;
        finish(server, LDAP_QUERY_ROOT_DSE_FAILED);
        return false;
    }
    LDAPResults::Entries entries;
    collectEntries(handle, answer.get(), entries);
    answer.reset();
    bool found = false;
    for (const LDAPEntry& entry : entries) {
        for (const auto& attribute : entry.attributes) {
            // Attribute names are case-insensitive in LDAP, and the server chooses the spelling it
            // returns.
            if (!equalsIgnoringCase(attribute.first, kNamingContexts)) continue;
            for (const std::string& value : attribute.second) {
                ZLOG_INFO << "Found LDAP naming context: " << value;
                results.addNamingContext(value);
                found = true;
            }
        }
    }
    if (!found) {
        ZLOG_WARNING << "No LDAP naming context found";
        finish(server, LDAP_QUERY_NO_NAMING_CONTEXT);
        return false;
    }
    return true;
}

// Asks for one page per round, handing back the cookie of the page before, until the server
// returns an empty one. The entries of all pages collect in a local list that reaches results only
// after the last page, so a failed search leaves no partial context there.
bool LDAPExecute::searchContext(LDAPServer& server, const std::string& context) {
    ZLOG_INFO << "Searching naming context " << context;
    const int pageSize = DataHandler::getSettings()->getLdapPageSize();
    Cookie cookie;
    LDAPResults::Entries entries;
    int64_t total = 0;
    int64_t pages = 0;
    // The server decides whether another page follows: past the bounds the
    // search fails rather than collect for ever.
    const auto bounded = [&](int64_t bound, const char* unit) {
        ZLOG_WARNING << "LDAP search of " << context << " on " << server.getHost() << " stopped at the bound of "
                     << bound << " " << unit;
        finish(server, LDAP_QUERY_SEARCH_FAILED);
        return false;
    };
    for (;;) {
        LDAPControl* rawControl = nullptr;
        // The first request carries no cookie, which starts a new paged search. The 1 marks the
        // control as critical: a server that cannot page must refuse the search rather than ignore
        // the control.
        int code = ldap_create_page_control(handle, static_cast<ber_int_t>(pageSize),
                                            cookie.empty() ? nullptr : &cookie.value, 1, &rawControl);
        Control request(rawControl);
        Message answer;
        if (code == LDAP_SUCCESS) {
            LDAPControl* serverControls[] = {request.get(), nullptr};
            timeval limit = toTimeval(limits.operation);
            int msgid = -1;
            code = ldap_search_ext(handle, context.c_str(), LDAP_SCOPE_SUBTREE, kContextFilter, nullptr, 0,
                                   serverControls, nullptr, &limit, 0, &msgid);
            if (code == LDAP_SUCCESS) {
                LDAPMessage* raw = nullptr;
                code = await(msgid, &raw);
                answer.reset(raw);
            }
        }
        // Partial results are accepted, and their entries are collected like those of a full
        // success.
        if (code != LDAP_SUCCESS && code != LDAP_PARTIAL_RESULTS) {
            if (stopping()) return false;
            ZLOG_WARNING << "ldap_search_s failed, status=" << code << ", message = " << ldap_err2string(code);
            finish(server, LDAP_QUERY_SEARCH_FAILED);
            return false;
        }

        LDAPControl** rawReturned = nullptr;
        int ignored = 0;
        // await has already judged the result code; this second parse is only for the controls of
        // the answer.
        ldap_parse_result(handle, answer.get(), &ignored, nullptr, nullptr, nullptr, &rawReturned, 0);
        Controls returned(rawReturned);
        // Must come before the parse below, which overwrites the value without freeing it. It also
        // ends the loop when the answer has no paging control, as the cookie then stays empty.
        cookie.clear();
        if (LDAPControl* page = ldap_control_find(LDAP_CONTROL_PAGEDRESULTS, returned.get(), nullptr)) {
            ber_int_t estimate = 0;
            ldap_parse_pageresponse_control(handle, page, &estimate, &cookie.value);
        }
        returned.reset();
        request.reset();

        const int count = ldap_count_entries(handle, answer.get());
        // Tested before the page is copied. With a bound of 1000000 and 999900 entries so far, a
        // page of 100 still fits and one of 101 fails the search.
        if (count > 0 && total + count > limits.maxEntries) return bounded(limits.maxEntries, "entries");
        collectEntries(handle, answer.get(), entries);
        answer.reset();
        if (count > 0) total += count;
        ++pages;
        // The cookie is tested before the page bound, so a search that ends exactly on the last
        // allowed page succeeds.
        if (cookie.empty()) break;
        if (pages >= limits.maxPages) return bounded(limits.maxPages, "pages");
    }
    ZLOG_INFO << total << " total entries found during LDAP search";
    results.setContextEntries(context, std::move(entries));
    return true;
}

// Appends to entries, which lets searchContext call it once per page. A null result or a count of
// -1 adds nothing. All data is copied, so the caller may free the result afterwards.
void LDAPExecute::collectEntries(LDAP* handle, LDAPMessage* result, LDAPResults::Entries& entries) {
    const int count = result ? ldap_count_entries(handle, result) : 0;
    ZLOG_INFO << "LDAP search returned " << (count < 0 ? 0 : count) << " item(s)";
    LDAPMessage* entry = count > 0 ? ldap_first_entry(handle, result) : nullptr;
    for (int i = 0; i < count && entry; ++i, entry = ldap_next_entry(handle, entry)) {
        LDAPEntry record;
        if (char* dn = ldap_get_dn(handle, entry)) {
            record.dn = dn;
            ldap_memfree(dn);
        }
        BerElement* iterator = nullptr;
        for (char* name = ldap_first_attribute(handle, entry, &iterator); name;
             name = ldap_next_attribute(handle, entry, iterator)) {
            std::vector<std::string> values;
            if (berval** raw = ldap_get_values_len(handle, entry, name)) {
                // Built from pointer and length, because values may be binary and contain zero
                // bytes.
                for (berval** v = raw; *v; ++v) values.emplace_back((*v)->bv_val, (*v)->bv_len);
                ldap_value_free_len(raw);
            }
            // An attribute without readable values is kept with an empty list, and a name that
            // occurs twice keeps the later values.
            record.attributes[name] = std::move(values);
            ldap_memfree(name);
        }
        // The 0 frees only the iterator; its buffer belongs to the message.
        if (iterator) ber_free(iterator, 0);
        entries.push_back(std::move(record));
    }
}

// Only the first call of a pass has an effect, as it moves the status away from pending. The
// results go into the record before the status, so that a status which reports the end comes with
// its results in place. After a failure these are whatever was gathered until then.
void LDAPExecute::finish(LDAPServer& server, int32_t status) {
    if (results.getStatus() != LDAP_QUERY_PENDING) return;
    if (status == LDAP_QUERY_SUCCESS)
        ZLOG_INFO << "LDAP query, status=LDAP_QUERY_SUCCESS";
    else
        ZLOG_WARNING << "LDAP query error, status=" << status;
    const JsonTree tree(results.buildJson());
    server.setResults(tree.get());
    results.setStatus(status);
    server.setStatus(status);
}

}  // namespace tov_shared
