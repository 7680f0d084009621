/*
 * Gathers the logs into a zip under a name of its own, works out the upload address from the
 * redirect URL, reads the zip into memory and posts it with the report's form fields.
 * Administrator rights are checked before anything is created. Once the bundle exists, the paths
 * that return an answer first remove it again, whether the upload worked, failed or threw. The
 * body stays empty on success and otherwise carries a short text for the user.
 */
#include "server/commands/SubmitLogCmd.h"

#include <unistd.h>

#include <atomic>
#include <memory>

#include "common/File.h"
#include "common/FileTools.h"
#include "common/HTTPSocket.h"
#include "common/URL.h"
#include "common/Utilities.h"
#include "common/ZLog.h"
#include "common/local_config.h"
#include "device/IDeviceHost.h"

namespace http {
namespace server {

namespace {

// Atomic because requests may run at the same time. The process id keeps two processes apart, the
// counter two requests in one process: process 4711 makes bundle-4711-1.zip, then
// bundle-4711-2.zip.
std::atomic<uint64_t> bundleCounter{0};

// A submission of its own never shares its bundle with one running beside it.
std::string bundleName() {
    return "bundle-" + std::to_string(::getpid()) + "-" + std::to_string(++bundleCounter) + ".zip";
}

// An empty token stays empty, so the log still shows whether one was given.
std::string masked(const std::string& token) { return token.empty() ? token : "<masked>"; }

}  // namespace

std::string SubmitLogCmd::uploadURL(const std::string& redirectURL) {
    const tov_shared::URL url(redirectURL);
    std::string text = url.getProtocol() + "://" + url.getHost();
    if (url.getPort() != 80 && url.getPort() != 443) text += ":" + std::to_string(url.getPort());
    return text + tov_shared::local_config::LOG_SUBMIT_PATH;
}

reply SubmitLogCmd::execute(request_handler* handler, const request& req, parameter_map params, std::string& body) {
    if (!isAdministrator(handler, req, "submit-logs")) return userValidationFailed(body);
    body.clear();
    // params is this call's own copy, so the empty entries that operator[] adds for missing names
    // do not reach the caller.
    std::string token = params["token"];
    if (token.empty()) token = params["code"];
    tov_shared::HTTPSocket::Parameters upload;
    upload["token"] = token;
    // All five names are sent, empty where the request left them out. mspId is not among them: it
    // only helps to choose the server.
    for (const char* name : {"meta", "description", "uid", "email", "date"}) upload[name] = params[name];
    const std::string mspId = params["mspId"];
    ZLOG_INFO << "Request to submit logs, entry token=" << masked(token) << ", meta=" << upload["meta"]
              << ", desc=" << upload["description"] << ", uid=" << upload["uid"] << ", email=" << upload["email"]
              << ", date=" << upload["date"]
              << ", mspid=" << mspId;

    const std::string name = bundleName();
    const std::string path = tov_shared::ZLog::logFilePath(name);
    if (!tov_shared::Utilities::createLogBundle(name)) {
        ZLOG_WARNING << "Error gathering logs, entry token=" << masked(token);
        body = "The log files could not be gathered into a bundle";
        return reply::stock_reply(404);
    }
    // Needed outside the try block, since the removal after the catch clauses uses it too.
    const tov_shared::File bundle(path);
    try {
        std::string redirectURL, translateURL, pkiURL;
        if (tov_shared::IDeviceHost* host = getDeviceHost())
            host->resolveURLs(nullptr, mspId, redirectURL, translateURL, pkiURL);
        const std::string target = uploadURL(redirectURL);
        ZLOG_INFO << "Uploading logs '" << path << "' to '" << target << "'";
        uint64_t size = 0;
        std::unique_ptr<char[]> bytes = tov_shared::FileTools::readFile(path, size);
        if (!bytes) {
            bundle.remove(false);
            body = "The log bundle could not be read";
            return reply::stock_reply(503);
        }
        // Stays at -1 when the upload throws, so an exception and a failed upload meet in the same
        // check further down.
        int64_t written = -1;
        {
            // The inner block destroys the socket before the buffer it was given is released and
            // the zip is removed.
            tov_shared::HTTPSocket socket(tov_shared::URL(target), nullptr);
            try {
                written = socket.upload(upload, {}, "application/zip", reinterpret_cast<const uint8_t*>(bytes.get()),
                                        static_cast<int64_t>(size));
            } catch (const std::exception& e) {
                ZLOG_WARNING << "Error uploading logs: entry token=" << masked(token) << ", msg=" << e.what();
            }
        }
        ZLOG_INFO << "Response wrote " << written << " bytes of compressed log data to " << target;
        bytes.reset();
        bundle.remove(true);
        // Zero bytes written counts as a failure as well.
        if (written < 1) {
            ZLOG_INFO << "File upload failed: " << path;
            body = "The logs could not be uploaded to " + target;
            return reply::stock_reply(503);
        }
        ZLOG_INFO << "File uploaded: " << path;
        return reply::stock_reply(200);
    } catch (const std::exception& e) {
        ZLOG_WARNING << "Error uploading logs: entry token=" << masked(token) << ", msg=" << e.what();
        body = std::string("The logs could not be uploaded: ") + e.what();
    } catch (...) {
        ZLOG_WARNING << "Error uploading logs: entry token=" << masked(token);
        body = "The logs could not be uploaded";
    }
    // Only the two catch clauses lead here; the try block returns on each of its own paths.
    bundle.remove(false);
    return reply::stock_reply(503);
}

}  // namespace server
}  // namespace http
