/*
 * Builds the status answer by hand as JSON text in one string stream. Administrator rights are
 * settled first and never refuse the request; they decide whether the device's owner is looked up
 * and whether sensitive texts are filled in. Members then writes the top-level pairs and keeps
 * track of commas, while the antivirus and proxy objects are built in streams of their own and put
 * in as ready values. The list of storage entries is read once and split: its first entry supplies
 * the revision-space figures, the rest become the "resources" array that closes the object.
 */
#include "server/commands/StatusCodeCmd.h"

#include <memory>
#include <sstream>
#include <vector>

#include "common/Json.h"
#include "common/ProxySettings.h"
#include "common/URL.h"
#include "common/ZLog.h"
#include "config/CfgSettings.h"
#include "config/CfgShare.h"
#include "config/DataHandler.h"
#include "config/StatusCodeCmd.h"
#include "crypto/ZCrypto.h"
#include "device/IDeviceHost.h"
#include "thumbs/ViewOnly.h"

namespace http {
namespace server {

namespace {

using tov_shared::Json::escape;

// Writes ", "<name>": <value>" after the first member.
class Members {
public:
    // Holds a reference, so the stream must outlive this object. The braces around the members are
    // left to the caller.
    explicit Members(std::ostringstream& out) : out(out) {}
    Members& text(const char* name, const std::string& value) {
        return raw(name, "\"" + escape(value) + "\"");
    }
    Members& flag(const char* name, bool value) { return raw(name, value ? "true" : "false"); }
    // Goes through std::to_string, so the 64-bit space figures and the plain integers each get
    // their matching overload and come out unquoted.
    template <typename Number>
    Members& number(const char* name, Number value) {
        return raw(name, std::to_string(value));
    }
    // The one place that writes; text, flag and number end here. The value goes in unchanged, so
    // it must already be valid JSON, and the name is not escaped, so it has to be a plain literal.
    Members& raw(const char* name, const std::string& value) {
        if (!first) out << ", ";
        first = false;
        out << "\"" << name << "\": " << value;
        return *this;
    }

private:
    std::ostringstream& out;
    // Belongs to this object, not to the stream: a second Members on the same stream would start
    // again without a comma.
    bool first = true;
};

// Gives an empty string when there is no device host, no lookup URL, or a URL that fails to parse.
// The exception stops here because one bad URL must not cost the caller the whole status answer.
std::string lookupHost() {
    tov_shared::IDeviceHost* host = IConfigCommand::getDeviceHost();
    const std::string url = host ? host->getLookupURL() : std::string();
    if (url.empty()) return std::string();
    try {
        return tov_shared::URL(url).getHost();
    } catch (...) {
        return std::string();
    }
}

}  // namespace

reply StatusCodeCmd::execute(request_handler* handler, const request& req, parameter_map params,
                             std::string& body) {
    using Values = tov_shared::StatusCodeCmd;
    // The result is kept, not acted on: a caller without administrator rights still gets a 200 and
    // a reduced object.
    const bool admin = isAdministrator(handler, req, "status");
    tov_shared::CfgSettings* settings = tov_shared::DataHandler::getSettings();

    std::shared_ptr<tov_shared::CfgShare> account;
    std::string user, domain;
    const auto found = params.find("device-id");
    // For other callers the parameter is ignored altogether, so account stays null and the answer
    // does not reveal whether the id is known.
    if (admin && found != params.end() && !found->second.empty()) {
        const std::string& deviceId = found->second;
        ZLOG_INFO << "System status request for DID: " << deviceId;
        account = settings->findAccount(deviceId);
        if (account) {
            user = account->getUser();
            domain = account->getUserDomain();
        }
        ZLOG_INFO << "Adding share owner to status, user=" << user << ", domain=" << domain
                  << " for DID=" << deviceId;
    }
    // Entry 0 is the volume behind the revision-space figures; the resources proper start at entry
    // 1.
    const std::vector<tov_shared::DeviceEntry> resources = Values::getResources(nullptr);
    // Only what a scan would run tells whether transfers are scanned.
    const bool scanning = !settings->getAntivirusResolvedCommand().empty();
    // The member stays in the object with an empty value, so the set of antivirus, proxy and
    // host-override keys is the same for both kinds of caller.
    const auto secret = [admin](const std::string& text) { return admin ? text : std::string(); };

    std::ostringstream out;
    out << "{ ";
    Members members(out);
    members.text("version", Values::getVersion());
    // Unlike the texts passed through secret, these members are missing altogether when there is
    // nothing to say.
    if (!user.empty()) members.text("device-id-user", user);
    if (!domain.empty()) members.text("device-id-domain", domain);
    if (account) members.number("device-security", account->getSecurity());
    members.text("build", Values::getBuild())
        .text("os", Values::getOs())
        .text("platform", Values::getPlatform())
        .text("lserver", lookupHost())
        .text("server", Values::getServer())
        .text("pki", Values::getPki())
        .flag("updateable", Values::isUpdateable())
        .flag("network-browsing", Values::isNetwork())
        .flag("network-enabled", settings->getNetworkEnabled())
        .flag("debug", Values::isDebug())
        .flag("connected", Values::isConnected())
        .flag("vaultreed", tov_shared::ZCrypto::isEnclaveAvailable())
        .flag("view-only", tov_shared::ViewOnly::isAvailable())
        .flag("encrypt", true)
        .text("scheme", settings->getScheme())
        .text("list-mode", settings->getListMode())
        .flag("list-lock", true);

    // A stream and a Members of its own give the nested object a fresh comma state; the finished
    // text then goes into the outer object through raw.
    std::ostringstream av;
    av << "{ ";
    Members antivirus(av);
    // The setting alone is not enough: switched on but with no resolved command, this reports
    // false.
    antivirus.flag("enabled", settings->getAntivirusEnabled() && scanning)
        .flag("upload", settings->getAntivirusUpload())
        .flag("download", settings->getAntivirusDownload())
        .flag("builtin", settings->getAntivirusBuiltin())
        .flag("builtin_enabled", settings->getAntivirusBuiltinEnabled())
        .number("builtin_fresh_hours", settings->getAntivirusBuiltinFreshHours())
        .text("builtin_cmd", secret(settings->getAntivirusBuiltinCommand()))
        .text("builtin_fresh_cmd", secret(settings->getAntivirusBuiltinFreshCommand()))
        .text("cmd", secret(settings->getAntivirusCommand()))
        .text("resolved-cmd", secret(settings->getAntivirusResolvedCommand()))
        .text("name", settings->getAntivirusName())
        .text("device", settings->getAntivirusDevice())
        .text("filter", settings->getAntivirusFilter())
        .number("maxsize", static_cast<uint64_t>(settings->getAntivirusMaxSize()))
        .flag("state", settings->getAntivirusState());
    av << "}";
    members.raw("antivirus", av.str());

    std::ostringstream px;
    px << "{ ";
    Members proxy(px);
    proxy.text("type", tov_shared::ProxySettings::typeToString(settings->getProxyType()))
        .number("port", settings->getProxyPort())
        .text("server", secret(settings->getProxyServer()))
        .text("user", secret(settings->getProxyUser()))
        .flag("local", settings->getProxyLocal())
        .flag("detect", settings->getProxyDetect());
    px << "}";
    members.raw("proxy", px.str());

    // With no entries at all a default-constructed one stands in, so front() is never called on an
    // empty vector and the three figures are still written.
    const tov_shared::DeviceEntry volume = resources.empty() ? tov_shared::DeviceEntry() : resources.front();
    members.text("default-domain", settings->getDefaultDomain())
        .text("host-override", secret(settings->getHostOverride()))
        .number("revision-space-free", volume.getSpace().free)
        .number("revision-space-capacity", volume.getSpace().capacity)
        .number("revision-space-available", volume.getSpace().available)
        .flag("jpeg-thumbnails", Values::isJpegThumbnails())
        .flag("thumbnails", Values::isThumbnails());

    // Written straight to the stream with its own leading comma, which is right only because
    // members come before it.
    out << ", \"resources\":[";
    // Three entries give two objects with one comma between them; none or one gives an empty
    // array.
    for (size_t i = 1; i < resources.size(); ++i) {
        const tov_shared::DeviceEntry& entry = resources[i];
        if (i > 1) out << ", ";
        out << "{\"name\": \"" << escape(entry.getName()) << "\", \"capacity\": " << entry.getSpace().capacity
            << ", \"available\": " << entry.getSpace().available << ", \"free\": " << entry.getSpace().free << " }";
    }
    out << "]}";
    body = out.str();
    ZLOG_INFO << "System status response: " << body;
    return reply::stock_reply(200);
}

}  // namespace server
}  // namespace http
