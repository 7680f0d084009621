/*
 * Runs one transfer on the thread that calls start(): process() takes on the account's identity,
 * lets prepare() get the key and any generated content, opens the stream, sends START, streams,
 * and sends END if the size is known. A zip, report or view-only PDF replaces the requested file
 * through redirectTo(), which the headers and the later cleanup go by. stop() only sets a flag
 * that process() tests between its steps. Failures are caught inside process(), so stream, socket
 * and temporary files are dealt with before the listener hears the outcome, which has to come
 * last.
 */
#include "data/DataSpooler.h"

#include <sys/stat.h>

#include <chrono>

#include "common/Exceptions.h"
#include "common/MimeTypeMap.h"
#include "common/User.h"
#include "common/ZLog.h"
#include "config/CfgSettings.h"
#include "config/CfgShare.h"
#include "config/DataHandler.h"
#include "data/IDataListener.h"
#include "data/PKIHandler.h"
#include "device/DeviceSettings.h"
#include "reports/ReportDefinition.h"
#include "reports/Reports.h"
#include "revision/RevisionManager.h"
#include "shared/lightAPI/DataSpoolerErrorMap.h"
#include "shared/resource/IResourceListener.h"
#include "thumbs/PrivateFolder.h"
#include "thumbs/ViewOnly.h"

namespace tov_shared {

namespace {

const char* const kSpoolerError = "Data spooler error";

double secondsSince(std::chrono::steady_clock::time_point start) {
    // The division by a double keeps the fraction: 1500 ms gives 1.5. The steady clock does not
    // jump when the system time is set.
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count() /
           1000.0;
}

// One setup failure that sends an ERROR frame: what is logged, recorded and sent.
struct FramedFailure {
    const char* logged;
    const ErrorType* type;
};

}  // namespace

std::ostream& operator<<(std::ostream& os, const DataSpooler& spooler) {
    return os << "DataSpooler: request=" << spooler.getRequest();
}

// The object has to be owned by a shared_ptr before start() runs, because start() calls
// shared_from_this(), which throws for an object that no shared_ptr holds.
std::shared_ptr<DataSpooler> DataSpooler::create(const DataRequest& request, HTTPSocket* socket,
                                                 std::shared_ptr<IDataListener> listener,
                                                 DeviceSettings* deviceSettings, bool download) {
    return std::shared_ptr<DataSpooler>(new DataSpooler(request, socket, std::move(listener), deviceSettings, download));
}

DataTransferFactory DataSpooler::factory() {
    // What the pool makes without a stand-in; kept for callers that name it.
    return [](const DataRequest& request, HTTPSocket* socket, std::shared_ptr<IDataListener> listener,
              DeviceSettings* settings, bool download) -> std::shared_ptr<IDataTransfer> {
        return create(request, socket, std::move(listener), settings, download);
    };
}

// The socket is borrowed. When a DataSocket orders the transfer, it is both the listener and the
// owner of the socket, so the share of the listener held here keeps the socket valid. The
// thumbnail is copied into a string of the spooler's own and stays null when the request has none.
DataSpooler::DataSpooler(const DataRequest& request, HTTPSocket* socket, std::shared_ptr<IDataListener> listener,
                         DeviceSettings* deviceSettings, bool download)
    : request(request),
      socket(socket),
      listener(std::move(listener)),
      protocol(socket),
      download(download),
      deviceSettings(deviceSettings),
      thumbnail(request.getThumbnailData() ? std::make_unique<std::string>(*request.getThumbnailData()) : nullptr) {
    ZLOG_INFO << "Data spooler created: " << *this;
}

DataSpooler::~DataSpooler() {
    // The key goes back through the handler that supplied it, so it has to be freed before pki is
    // reset. It is null when the transfer needed no encryption or the key exchange failed.
    if (key && pki) pki->freeKey(key);
    pki.reset();
    ZLOG_INFO << "Data spooler destroyed";
}

// Blocks until the transfer is over and its end has been dealt with.
void DataSpooler::start() {
    // The caller may let go of its share while the transfer runs.
    const std::shared_ptr<DataSpooler> self = shared_from_this();
    self->process();
}

// Marks the transfer closed and does nothing to the socket, so a blocked read or write is not
// interrupted by it. DataSocket::close() works the other way: it closes the connection, and the
// failing read or write ends the transfer. Once closed is set, process() skips its remaining
// transfer steps but still cleans up. A second call changes nothing.
void DataSpooler::stop() {
    std::lock_guard<std::mutex> guard(mutex);
    if (closed) return;
    ZLOG_INFO << "Data spooler closing socket: " << *this;
    closed = true;
}

bool DataSpooler::requestNeedsEncryption() const {
    // A zip of several paths names no resource: no type to judge by.
    const bool typeRules = download && !request.getResource().empty();
    return needsEncryption(typeRules, request.getSecurity(), request.getResource());
}

bool DataSpooler::useEnclave() const {
    // Goes by the share's security value, not the request's: 5 has bit 1 set and qualifies, 4 does
    // not. Before prepare() has found the share the answer is false.
    return ZCrypto::isEnclaveAvailable() && share && (share->getSecurity() & 1) != 0;
}

// Files the error under the device and the command's request ID, separately from any frame sent on
// the socket. process() has to set deviceID first, or the entry would not be found under the
// device.
void DataSpooler::recordError(const ErrorType& type, const std::string& text) {
    DataSpoolerErrorMap::getInstance()->addError(
        deviceID, DataSpoolerError(request.getCommand().getRequestID(), type, text));
}

void DataSpooler::recordState(int32_t state) {
    DataSpoolerErrorMap::getInstance()->collect(deviceID, request.getCommand().getRequestID(), state);
}

// Throws instead of returning null, so callers use the result without a test of their own.
IResourceListener* DataSpooler::resources() const {
    IResourceListener* handler = deviceSettings->getFileResourceHandler();
    if (!handler) throw spool_exception("No resource handler for the device");
    return handler;
}

const TransferLocation& DataSpooler::location() {
    // A location the command resolved is used as it is. Otherwise the path is resolved on first
    // use, with read access for a download and write access for an upload, and kept in the
    // spooler's request, so later steps work on the same file.
    if (!request.location.resolved)
        request.location = TransferLocation::resolve(*resources(), request.resource,
                                                     download ? PathAccess::Read : PathAccess::Write);
    return request.location;
}

// Drops the account's identity, so what follows runs with the process's rights. Nothing here
// brings the account back: a caller that needs it again has to hold a ScopedIdentity around the
// call. The second argument serves only the log.
void DataSpooler::raisePermission(const char* why, const std::string& what) {
    ZLOG_INFO << why << what;
    deviceSettings->getUser()->revertIdentity();
}

void DataSpooler::sendFrame(const DataConnectHeader& header) { protocol.sendDataConnectHeader(header); }

// A frame that cannot be sent is only logged. Callers are already handling a failure, and an
// exception from here would take the place of the one they are about to throw.
void DataSpooler::sendErrorFrame(const ErrorType& type) {
    try {
        sendFrame(DataConnectHeader(DATAERROR, request.getCommand().getRequestID(), type.getName()));
    } catch (const std::exception& e) {
        ZLOG_WARNING << "Error frame not sent: " << e.what() << ", " << *this;
    }
}

DataConnectHeader DataSpooler::contentHeader(const DataState& state, int64_t length) const {
    // The share's security value goes into the header only when the content is encrypted;
    // otherwise the field is 0, whatever the share says. START and END are both built here from
    // the same length, so they agree.
    const int32_t security = requestNeedsEncryption() && share ? share->getSecurity() : 0;
    return DataConnectHeader(state, request.getCommand().getRequestID(), length, encryptedSize(length), security,
                             redirected ? redirectMime : std::string());
}

void DataSpooler::redirectTo(const std::string& path, const std::string& mime) {
    struct stat info {};
    // The stat runs under the thread's current identity, so the caller has to switch to one that
    // can reach the generated file first. A directory or other special file is refused like a
    // missing one.
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        throw spool_exception("Generated file missing: " + path);
    redirectPath = path;
    redirectMime = mime.empty() ? MimeTypeMap::lookup(path) : mime;
    redirectSize = static_cast<int64_t>(info.st_size);
    // The end of the range is inclusive: a file of 10 bytes gives 0 to 9, an empty one 0 to -1.
    redirectRange = LightRange(0, redirectSize > 0 ? redirectSize - 1 : -1);
    // Set last, so that a failed check above leaves the spooler with the requested file.
    redirected = true;
}

void DataSpooler::convertViewOnly() {
    recordState(DATA_STATE_RENDERING);
    const TransferLocation& resolved = location();
    const std::string& source = resolved.path();
    // The converter opens the file by its name: only the one the command checked.
    struct stat status {};
    if (::stat(source.c_str(), &status) == 0 && !resolved.matches(status))
        throw view_only_conversion_exception("The file changed since its command: " + request.resource);
    std::string pdf;
    // process() picks the error frame by exception type. The two view-only types pass unchanged,
    // and other standard exceptions become a conversion failure, so that the other side gets a
    // frame for them too.
    try {
        pdf = ViewOnly::convert(source, request.getViewOnlyMime(), this, viewOnlyDir, requestNeedsEncryption());
    } catch (const view_only_exception&) {
        throw;
    } catch (const view_only_conversion_exception&) {
        throw;
    } catch (const std::exception& e) {
        throw view_only_conversion_exception(e.what());
    }
    // The PDF lies in the converter's private folder.
    ScopedIdentity restore;
    User::revertThreadIdentity();
    redirectTo(pdf, request.getViewOnlyMime());
}

// Runs as the account and reports failure by throwing; the exception's type decides whether
// process() sends an error frame. authorization and renewed go in and out: the key exchange may
// replace the first and set the second, and process() then stores the new value.
void DataSpooler::prepare(std::string& authorization, bool& renewed) {
    CfgSettings* settings = DataHandler::getSettings();
    // The share comes first because the enclave choice, the key exchange and the content headers
    // all read it.
    share = settings->findAccount(deviceID);
    if (!share || !share->isValid()) {
        recordError(ERROR_TYPE_DEVICE_ID_NOT_FOUND, "");
        throw spool_exception("Unable to find share: " + deviceID);
    }
    // Concerns uploads alone. One that the server has not scanned is refused when the device
    // requires antivirus and none is active; the device is asked for its antivirus state only if
    // the other three conditions hold.
    if (!download && !request.isServerScanned() && deviceSettings->isAntivirusRequired() &&
        !deviceSettings->isAntivirusActive(false)) {
        recordError(ERROR_TYPE_NO_SERVER_SCAN_ERROR, "");
        throw spool_exception("Attempt to put resource on local device with missing required server antivirus scan");
    }
    User* user = deviceSettings->getUser();
    pki = std::make_unique<PKIHandler>(user, useEnclave());
    if (requestNeedsEncryption()) {
        recordState(DATA_STATE_AUTHENTICATING);
        const auto begun = std::chrono::steady_clock::now();
        try {
            key = pki->CmdGetKey(request.getToken(), share->getPkiURL(), authorization, share->getSecurity(),
                                 &renewed, false);
        } catch (const std::exception& e) {
            // The service hears of a failed key exchange by its own frame.
            throw sgx_exception(e.what());
        }
        ZLOG_TRACE << "(TIME) Elapsed for authorization: " << secondsSince(begun) << " seconds";
    }
    // The first match wins: a request with zip paths is sent as a zip even if it is also marked
    // view only. With no match, the requested file itself is transferred.
    if (request.hasZipPaths()) {
        recordState(DATA_STATE_COMPRESSING);
        std::string zipPath;
        const int code = compressToZip(zipPath);
        if (code != 0) throw spool_exception("Zip compression failed, error=" + std::to_string(code));
        ScopedIdentity restore;
        User::revertThreadIdentity();
        redirectTo(zipPath, "application/zip");
    } else if (request.getReport()) {
        // The report is generated and checked with the process's rights, and the account's
        // identity returns at the end of this block. The empty type makes redirectTo() look it up
        // from the file's name.
        ScopedIdentity restore;
        raisePermission("Data spooler permission raised for report generation: ", request.getResource());
        redirectTo(Reports::generate(*request.getReport(), user), "");
    } else if (request.isViewOnly()) {
        convertViewOnly();
    }
    // Generated files are the process's. The account's files, mounted shares
    // and the heads of revisions included, are read and written as the
    // account; the stream opens only a revision file with raised rights.
    if (redirected)
        raisePermission("Data spooler permission raised for dynamically created file: ", request.getResource());
}

void DataSpooler::process() {
    // The thread leaves with the identity it came with.
    ScopedIdentity restoreThread;
    User* user = deviceSettings ? deviceSettings->getUser() : nullptr;
    ZLOG_INFO << "Data spooler started, user=" << (user ? user->getName() : std::string()) << ", spooler=" << *this;
    CfgSettings* settings = DataHandler::getSettings();
    std::string authorization = settings->getAuthorization();
    bool renewed = false;
    bool streamOpened = false;
    // Cleared only after the last step of the transfer, so an exception or a stop at any earlier
    // point leaves it true.
    bool failed = true;
    const auto begun = std::chrono::steady_clock::now();
    try {
        if (!user) throw spool_exception("No account for the transfer");
        deviceID = deviceSettings->getDeviceID().getID();
        user->impersonateChecked();
        // Setup failures with a handler of their own are logged in detail, recorded under their
        // error type and sent as an ERROR frame; the rest are only logged here. Each handler then
        // throws a general exception that skips the transfer and leads to the cleanup. The
        // specific types have to stand before std::exception, since the first handler that fits is
        // taken.
        try {
            prepare(authorization, renewed);
        } catch (const sgx_exception& e) {
            ZLOG_WARNING << "PKI server exception: " << e.what() << ", " << *this;
            recordError(ERROR_TYPE_PKI, "");
            sendErrorFrame(ERROR_TYPE_PKI);
            throw sgx_exception("PKI server exception");
        } catch (const view_only_exception& e) {
            ZLOG_WARNING << "View only exception: " << e.what() << ", " << *this;
            recordError(ERROR_TYPE_VIEW_ONLY, "");
            sendErrorFrame(ERROR_TYPE_VIEW_ONLY);
            throw general_file_exception(kSpoolerError);
        } catch (const report_exception& e) {
            ZLOG_WARNING << "Report generation exception: " << e.what() << ", " << *this;
            recordError(ERROR_TYPE_REPORT, "");
            sendErrorFrame(ERROR_TYPE_REPORT);
            throw general_file_exception(kSpoolerError);
        } catch (const view_only_conversion_exception& e) {
            ZLOG_WARNING << "View only conversion exception: " << e.what() << ", " << *this;
            recordError(ERROR_TYPE_VIEW_ONLY_CONVERSION, "");
            sendErrorFrame(ERROR_TYPE_VIEW_ONLY_CONVERSION);
            throw general_file_exception(kSpoolerError);
        } catch (const compression_exception& e) {
            ZLOG_WARNING << "Compression exception: " << e.what() << ", " << *this;
            recordError(ERROR_TYPE_COMPRESSION, "");
            sendErrorFrame(ERROR_TYPE_COMPRESSION);
            throw general_file_exception(kSpoolerError);
        } catch (const std::exception& e) {
            ZLOG_WARNING << "Data spooler caught error: " << e.what() << ", " << *this;
            throw general_file_exception(kSpoolerError);
        } catch (...) {
            ZLOG_WARNING << "Data spooler unknown error: " << *this;
            throw general_file_exception(kSpoolerError);
        }

        // A negative size means unknown; the range is then resolved against 0, and the headers
        // carry a length of -1.
        unknownSize = getEffectiveSize() < 0;
        LightRange range = getEffectiveRange().resolve(unknownSize ? 0 : getEffectiveSize());
        if (unknownSize) {
            ZLOG_INFO << "Data spooler starting with unknown size: " << *this;
        } else {
            ZLOG_INFO << "Data spooler starting with calculated range( " << range << "): " << *this;
        }
        // A DataSocket answers this by refreshing its idle monitor, which has been running since
        // before the preparation; a long conversion or compression has used up part of that time.
        if (!closed) listener->requestStarted();
        if (!closed) {
            recordState(DATA_STATE_OPEN_FILE);
            try {
                checkPrepend(range.getStart());
            } catch (const std::exception& e) {
                sendErrorFrame(ERROR_TYPE_OPEN);
                recordError(ERROR_TYPE_OPEN, e.what());
                throw;
            }
            // Set only after the open succeeded, so that teardown() does not end a stream that was
            // not opened.
            streamOpened = true;
            range = getEffectiveRange().resolve(unknownSize ? 0 : getEffectiveSize());
        }
        int64_t length = unknownSize ? -1 : range.length();
        if (!unknownSize && request.getSize() == 0 && !request.hasZipPaths()) length = 0;

        // An upload first takes one line off the socket. Its text is not used here, but left
        // unread it would stand in front of the content that receive() reads.
        if (!closed && !download) {
            std::string line;
            if (protocol.readLine(line) < 0) throw spool_exception("Error reading data from socket");
        }
        // startSent keeps a second START from going out.
        if (!closed && !startSent) {
            startSent = true;
            sendFrame(contentHeader(START, length));
        }
        if (!closed) {
            recordState(DATA_STATE_STREAMING);
            const auto streaming = std::chrono::steady_clock::now();
            if (download) {
                send();
            } else {
                receive();
            }
            ZLOG_TRACE << "(TIME) Elapsed for completed transfer: " << secondsSince(streaming) << " seconds";
        }
        // Comes before the END frame, so END is sent only for an upload whose stream and revision
        // were completed. If this step throws, failed stays true.
        if (!closed && !download && streamOpened) finishUpload();
        if (!closed) {
            if (!unknownSize) sendFrame(contentHeader(END, length));
            failed = false;
        }
    } catch (const std::exception& e) {
        ZLOG_WARNING << "Data spooler shutting down: " << e.what() << ", " << *this;
    } catch (...) {
        ZLOG_WARNING << "Unknown error: Spooler shutting down: " << *this;
    }
    ZLOG_TRACE << "(TIME) Elapsed for transfer: " << secondsSince(begun) << " seconds";
    teardown(streamOpened);
    // Stored even when the transfer itself failed, since the renewal has already happened. renewed
    // can be true only after prepare() ran, which needs an account, so user is not null here.
    if (renewed) {
        // The configuration is the process's own file.
        try {
            DataHandler::changeSettings(
                [&](SettingsChange& change) {
                    change.set(&CfgSettings::getAuthorization, &CfgSettings::setAuthorization, authorization);
                },
                user);
        } catch (const std::exception& e) {
            ZLOG_WARNING << "Renewed authorization not stored: " << e.what();
        }
    }
    ZLOG_INFO << "Tearing down spooler: " << *this << ", closed=" << (closed ? 1 : 0);
    // Comes after teardown(), which has ended the stream, so the files are no longer being read
    // when they are removed. A removal that throws skips the ones after it and is only logged; the
    // reported outcome stays the same.
    try {
        ScopedIdentity restore;
        User::revertThreadIdentity();
        if (!viewOnlyDir.empty() && request.isViewOnly()) {
            ZLOG_INFO << "Removing temporary output directory used for view only conversion: " << viewOnlyDir;
            File(viewOnlyDir).removeAll(false);
        }
        if (zipFolder) {
            ZLOG_INFO << "Removing temporary output file used for compression conversion: " << redirectPath;
            zipFolder.reset();
        }
        if (!redirectPath.empty() && request.getReport()) {
            ZLOG_INFO << "Removing temporary output file used for report generation: " << redirectPath;
            File(redirectPath).remove(true);
        }
    } catch (const std::exception& e) {
        ZLOG_WARNING << "Temporary file not removed: " << e.what() << ", " << *this;
    }
    // Last: the report lets the pool forget the socket, and the device's
    // owner may go once its pool is empty; nothing of the device is
    // touched after it.
    reportEnd(failed);
}

void DataSpooler::finishUpload() {
    // Set before the work, so that teardown() does not end the stream a second time if something
    // below throws. The revision is finalized only once the stream has ended without an error. A
    // failure leaves the upload marked as failed, and reportEnd() then tells the listener, where a
    // DataSocket rolls the revision back.
    complete = true;
    try {
        resources()->endStream(stream, false, true);
        RevisionManager::getInstance()->finalizeRevision(deviceSettings->getUser(),
                                                         static_cast<RevisionMode>(request.mode), location().path());
    } catch (const std::exception& e) {
        recordError(ERROR_TYPE_FILE_IO_ERROR, e.what());
        throw;
    }
}

void DataSpooler::teardown(bool streamOpened) {
    // A finished upload has already ended its stream in finishUpload(). Here the last argument is
    // false, for a stream not completed as an upload. Errors are swallowed so that the state is
    // still recorded and the protocol closed.
    if (streamOpened && !complete) {
        try {
            resources()->endStream(stream, download, false);
        } catch (const std::exception& e) {
            ZLOG_WARNING << "Error during resource close, data spooler shutting down: " << e.what() << ", " << *this;
        } catch (...) {
            ZLOG_WARNING << "Unknown error during resource close, data spooler shutting down: " << *this;
        }
    }
    // Recorded after failures too: it says that the spooler is through, not that the transfer
    // succeeded.
    recordState(DATA_STATE_COMPLETE);
    // The device and its account are tested because process() also comes here after refusing a
    // transfer that has no account.
    if (!download && deviceSettings && deviceSettings->getUser()) deviceSettings->getUser()->impersonate();
    protocol.close(true, false);
}

// The first failure is the one that counts, since later ones may merely follow from it. Complete
// doubles as the mark that nothing has been noted yet. The reason is kept as text because the
// report is made after the exception is gone.
void DataSpooler::noteFailure(EndReport kind, const std::exception& e) {
    if (endReport != EndReport::Complete) return;
    endReport = kind;
    endReason = e.what();
}

// Makes one report to the listener, or none once the spooler was stopped. A DataSocket rolls the
// revision back for both error kinds. A download that failed with nothing noted ends as
// requestComplete(), which rolls nothing back.
void DataSpooler::reportEnd(bool failed) {
    if (closed) return;
    // A failed upload restores what its revision mode put aside.
    if (failed && !download && endReport == EndReport::Complete) noteFailure(EndReport::DataError, spool_exception("Upload not completed"));
    try {
        switch (endReport) {
            case EndReport::DataError:
                listener->dataError(spool_exception(endReason));
                break;
            case EndReport::SocketError:
                listener->socketError(spool_exception(endReason));
                break;
            case EndReport::Complete:
                listener->requestComplete();
                break;
        }
    } catch (const std::exception& e) {
        // process() is past its own handlers by now, so an exception from the listener has to end
        // here or it would leave start().
        ZLOG_WARNING << "Error during request complete, data spooler shutting down: " << e.what() << ", " << *this;
    } catch (...) {
        ZLOG_WARNING << "Unknown error during request close, data spooler shutting down: " << *this;
    }
}

}  // namespace tov_shared
