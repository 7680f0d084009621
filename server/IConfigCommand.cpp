/*
 * Keeps the process-wide hooks that configuration commands use to create devices, request updates,
 * report outcomes and reach the device host, and gives those commands common parsing and error
 * replies. The hooks are plain statics filled at start-up and tested before use, so a missing one
 * yields 0, a warning or, for updates, the end of the process. The readers turn parse exceptions
 * into a failure text, which unreadableValue can answer with status 400. URLs are judged by host
 * alone, after both sides went through the same normalisation.
 */
#include "server/IConfigCommand.h"

#include <boost/algorithm/string/predicate.hpp>

#include <cctype>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "common/ZLog.h"
#include "common/local_config.h"
#include "device/IDeviceHost.h"

namespace http {
namespace server {

namespace {

// The lower-cased host of an https URL; empty for any other URL, one with
// credentials before its host, or an empty host.
std::string httpsHost(const std::string& url) {
    const std::string scheme = "https://";
    if (!boost::algorithm::istarts_with(url, scheme)) return std::string();
    const size_t start = scheme.size();
    const size_t end = url.find_first_of("/?#", start);
    std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // An '@' would put credentials before the real host, and some URL parsers read a backslash as
    // a slash, so either could make the host compared here differ from the host contacted.
    if (authority.find('@') != std::string::npos || authority.find('\\') != std::string::npos) return std::string();
    const size_t colon = authority.rfind(':');
    // A bracketed IPv6 literal skips this step, since its own colons would be taken for the port
    // separator; it keeps any port it has.
    if (colon != std::string::npos && authority.find(']') == std::string::npos) {
        const std::string port = authority.substr(colon + 1);
        for (char c : port)
            if (!std::isdigit(static_cast<unsigned char>(c))) return std::string();
        authority.erase(colon);
    }
    // Case and trailing dots do not change which host a DNS name means, so both are removed before
    // comparing: the authority "Host.:8443" loses its port, then becomes "host".
    for (char& c : authority) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    while (!authority.empty() && authority.back() == '.') authority.pop_back();
    return authority;
}

}  // namespace

// Default-constructed, these functions are empty, and that is the state the callers below test
// for.
IConfigCommand::CreateDeviceShare IConfigCommand::createDeviceShare;
IConfigCommand::UpdateRequest IConfigCommand::updateRequest;
IConfigCommand::SendRemoteResponse IConfigCommand::remoteResponse;
std::atomic<tov_shared::IDeviceHost*> IConfigCommand::deviceHost{nullptr};

void IConfigCommand::setCreateDeviceShare(CreateDeviceShare callback) { createDeviceShare = std::move(callback); }

void IConfigCommand::setUpdateRequest(UpdateRequest callback) { updateRequest = std::move(callback); }

void IConfigCommand::setSendRemoteResponse(SendRemoteResponse callback) { remoteResponse = std::move(callback); }

// Only the pointer is stored, atomically; nothing here deletes the host, so its owner must keep it
// alive while commands can still load it.
void IConfigCommand::setDeviceHost(tov_shared::IDeviceHost* host) { deviceHost.store(host); }

tov_shared::IDeviceHost* IConfigCommand::getDeviceHost() { return deviceHost.load(); }

uint64_t IConfigCommand::runCreateDeviceShare(const std::string& user, const std::string& password,
                                              const std::string& domain, const std::string& mspId,
                                              int32_t security, const std::string& connectMode) {
    if (!createDeviceShare) return 0;
    return createDeviceShare(user, password, domain, mspId, security, connectMode);
}

void IConfigCommand::runUpdateRequest() {
    if (!updateRequest) {
        ZLOG_FATAL << "Update callback has not been set. Terminating";
        // The host gets the first chance to end the process; std::exit covers the case of no host
        // and that of exitProcess returning.
        if (tov_shared::IDeviceHost* host = deviceHost.load()) host->exitProcess(-1);
        std::exit(-1);
    }
    updateRequest(false, false);
}

// The short text goes to body, while the returned reply carries the stock 401 page as its content.
reply IConfigCommand::userValidationFailed(std::string& body) {
    body = "User validation failed";
    return reply::stock_reply(401);
}

reply IConfigCommand::authorizationFailed(std::string& body) {
    body = "Authorization failed";
    return reply::stock_reply(401);
}

// Accumulates in 64 bits so that the range can be tested before narrowing. Empty text, a lone sign
// or any other character throws std::invalid_argument; a number beyond 32 bits throws
// std::out_of_range.
int32_t IConfigCommand::parseInteger(const std::string& text) {
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i == text.size()) throw std::invalid_argument("Not an integer: " + text);
    int64_t value = 0;
    for (; i < text.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) throw std::invalid_argument("Not an integer: " + text);
        value = value * 10 + (text[i] - '0');
        // Checked per digit, so a long string cannot overflow the 64-bit value. The limit is one
        // above the maximum because the sign is applied later: "-2147483648" must pass here, while
        // "2147483648" is refused by the check after the loop.
        if (value > int64_t(std::numeric_limits<int32_t>::max()) + 1) throw std::out_of_range("Out of range: " + text);
    }
    if (negative) value = -value;
    if (value > std::numeric_limits<int32_t>::max() || value < std::numeric_limits<int32_t>::min())
        throw std::out_of_range("Out of range: " + text);
    return static_cast<int32_t>(value);
}

// A null handler counts as not authorised. The reply that authorize fills in is discarded, so the
// caller has to build its own refusal.
bool IConfigCommand::isAdministrator(request_handler* handler, const request& req, const std::string& document) {
    reply scratch;
    return handler && handler->authorize(req, scratch, document);
}

// Anything but "true" gives false, including misspellings; readFlag is the strict form.
bool IConfigCommand::parseBoolean(const std::string& text) { return boost::algorithm::iequals(text, "true"); }

bool IConfigCommand::readInteger(const std::string& name, const std::string& text, int32_t& value,
                                 std::string& failure) {
    try {
        // parseInteger throws before the assignment, so value keeps its old content on failure.
        // Catching std::exception covers both of its exception types.
        value = parseInteger(text);
        return true;
    } catch (const std::exception&) {
        failure = name + ": '" + text + "' is not an integer";
        return false;
    }
}

bool IConfigCommand::readFlag(const std::string& name, const std::string& text, bool& value, std::string& failure) {
    // Both words are tested first because parseBoolean alone would turn unreadable text into
    // false.
    if (boost::algorithm::iequals(text, "true") || boost::algorithm::iequals(text, "false")) {
        value = parseBoolean(text);
        return true;
    }
    failure = name + ": '" + text + "' is not true or false";
    return false;
}

reply IConfigCommand::unreadableValue(std::string& body, const std::string& failure) {
    ZLOG_WARNING << "Command refused: " << failure;
    body = failure;
    return reply::stock_reply(400);
}

void IConfigCommand::sendRemoteResponse(tov_shared::User* account, const std::string& url,
                                        const parameter_map& params, bool get) {
    if (!remoteResponse) {
        ZLOG_WARNING << "No remote-response sender installed; not sent to " << url;
        return;
    }
    remoteResponse(account, url, params, get);
}

// Refuses whatever httpsHost cannot reduce to a host, then looks for an equal or parent host among
// the services, whose URLs are gathered anew at each call.
bool IConfigCommand::isServiceURL(const std::string& url) {
    namespace lc = tov_shared::local_config;
    const std::string host = httpsHost(url);
    if (host.empty()) return false;
    const std::vector<std::string> services = {
        lc::OVERRIDE_REDIRECT_URL, lc::OVERRIDE_TRANSLATE_URL, lc::OVERRIDE_PKI_URL, lc::OVERRIDE_LOOKUP_URL,
        lc::REDIRECT_URL,          lc::TRANSLATE_URL,          lc::PKI_URL,          lc::LOOKUP_URL,
        lc::DEBUG_REDIRECT_URL,    lc::DEBUG_TRANSLATE_URL,    lc::DEBUG_PKI_URL,    lc::DEBUG_LOOKUP_URL};
    for (const std::string& service : services) {
        const std::string allowed = httpsHost(service);
        // An entry that is empty or not https has no host to compare with and must not match
        // anything.
        if (allowed.empty()) continue;
        if (host == allowed) return true;
        // The leading dot keeps the match on a label boundary: with "svc" allowed, "a.svc" passes
        // but "xxsvc" does not. The size test demands at least one character before that dot.
        if (host.size() > allowed.size() + 1 && boost::algorithm::ends_with(host, "." + allowed)) return true;
    }
    return false;
}

}  // namespace server
}  // namespace http
