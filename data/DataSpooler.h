// One transfer of content on a connected data connection, on that
// connection's thread (which the socket pool owns and joins). It decides what is sent (the requested resource, or a generated file
// in its place: a zip archive of several paths, a report, a view-only PDF),
// obtains the transfer key when the content travels encrypted, frames the
// transfer with START and END header frames, moves the content in blocks,
// finalises an upload's revision, records its stages and errors in the
// data-state map, and tears itself down: it closes the connection and
// removes its temporary files. An encrypted download seals its blocks one
// ahead of the writes on a thread of its own (BlockSealer), joined before the
// content phase returns.
//
// The data socket makes it (through its pool) and stops it; start keeps the
// spooler alive, and the spooler keeps the data socket (its listener, which
// owns the connection) alive, until the transfer ends.
//
// Identity: the thread works as the account, on local and mounted shares
// alike; it raises to the process's identity only for generated files (and
// the stream only to open a revision file in the store). A zip walks and
// reads as the account; only its archive, in a private 0700 folder, is
// written with raised rights.
//
// Keep-alives (NOOP frames) come from the compression queue's and the
// view-only converter's threads, only while this spooler's own thread waits
// inside them, so they never write the connection while the transfer does.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "common/File.h"
#include "crypto/ZCrypto.h"
#include "data/CompressSpooledData.h"
#include "data/DataRequest.h"
#include "data/IDataTransfer.h"
#include "data/ProtocolSocket.h"
#include "shared/lightAPI/LightRange.h"
#include "shared/lightAPI/TransferRules.h"
#include "shared/lightAPI/Vocabulary.h"
#include "shared/resource/ResourceStream.h"

namespace tov_shared {

class CfgShare;
class DeviceSettings;
class HTTPSocket;
class IDataListener;
class IResourceListener;
class PKIHandler;
class PrivateFolder;

class DataSpooler : public TransferRules,
                    public IDataTransfer,
                    public ICompressionClient,
                    public std::enable_shared_from_this<DataSpooler> {
public:
    // socket stays valid while the spooler holds listener.
    static std::shared_ptr<DataSpooler> create(const DataRequest& request, HTTPSocket* socket,
                                               std::shared_ptr<IDataListener> listener,
                                               DeviceSettings* deviceSettings, bool download);
    // create, as a DataTransferFactory.
    static DataTransferFactory factory();

    ~DataSpooler() override;
    DataSpooler(const DataSpooler&) = delete;
    DataSpooler& operator=(const DataSpooler&) = delete;

    // IDataTransfer: runs the transfer on the calling thread, to its end.
    void start() override;
    // Sets closed, once; never closes the connection nor waits.
    void stop() override;
    // ICompressionClient / IViewOnlyKeepAlive.
    bool isClosed() const override { return closed.load(); }
    // A NOOP frame and a monitor refresh, whatever the arguments: a
    // keep-alive never puts bytes in front of the content.
    void sendPrepend(const std::string& mime, bool prepend, bool fromFile) override;

    // Type rules apply to downloads only.
    bool requestNeedsEncryption() const;
    int64_t getEffectiveSize() const { return redirected ? redirectSize : request.getSize(); }
    LightRange getEffectiveRange() const { return redirected ? redirectRange : request.getRange(); }
    // The enclave variant of the PKI client: an enclave and bit 0 of the
    // account's security.
    bool useEnclave() const;
    void recordError(const ErrorType& type, const std::string& text);
    void recordState(int32_t state);
    // The 131072-byte transfer buffer, allocated on first use.
    uint8_t* getBuffer();
    // Logs the count for an upload of unknown size.
    bool isUnknownTotal(int64_t written) const;

    // Walks the request's zip paths (as the account, sending keep-alives,
    // stopped when the connection closes) and writes the archive of the
    // files found into a private folder; zipPath gets its path. The queue's
    // status.
    int compressToZip(std::string& zipPath);

    const DataRequest& getRequest() const { return request; }

private:
    DataSpooler(const DataRequest& request, HTTPSocket* socket, std::shared_ptr<IDataListener> listener,
                DeviceSettings* deviceSettings, bool download);

    void process();
    // The setup: account, antivirus rule, key, redirect, identity.
    void prepare(std::string& authorization, bool& renewed);
    void redirectTo(const std::string& path, const std::string& mime);
    void convertViewOnly();
    void checkPrepend(int64_t start);
    void send();
    void receive();
    void finishUpload();
    // Ends the stream, records the end, closes the connection.
    void teardown(bool streamOpened);
    // The closing report to the data socket, unless it stopped the spooler:
    // complete, or the first failure noted. Made at the very end, so the
    // pool (whose emptiness lets the device go) lists the socket as long as
    // the spooler touches anything of the device.
    enum class EndReport { Complete, DataError, SocketError };
    void noteFailure(EndReport kind, const std::exception& e);
    void reportEnd(bool failed);
    void sendFrame(const DataConnectHeader& header);
    void sendErrorFrame(const ErrorType& type);
    DataConnectHeader contentHeader(const DataState& state, int64_t length) const;
    IResourceListener* resources() const;
    // Where the request's resource lies: as its command resolved it, or, for
    // a request no command resolved, resolved here once.
    const TransferLocation& location();
    // The process's identity for the calling scope's rest.
    void raisePermission(const char* why, const std::string& what);

    DataRequest request;
    HTTPSocket* const socket;
    std::shared_ptr<IDataListener> listener;
    ProtocolSocket protocol;
    std::atomic<bool> closed{false};
    const bool download;
    bool complete = false;
    bool unknownSize = false;
    ResourceStream stream;
    DeviceSettings* const deviceSettings;
    std::string deviceID;
    bool startSent = false;
    std::mutex mutex;  // stop against stop; nothing else runs under it
    std::mutex wireLock;         // one keep-alive at a time
    std::unique_ptr<uint8_t[]> buffer;
    ZSymmetricKeyHandle key = nullptr;
    std::shared_ptr<CfgShare> share;
    std::string redirectPath;
    int64_t redirectSize = 0;
    LightRange redirectRange;
    std::string redirectMime;
    bool redirected = false;
    File file;
    uint8_t tag[16] = {};
    std::string prependFile;
    std::string viewOnlyDir;
    std::unique_ptr<PrivateFolder> zipFolder;
    std::unique_ptr<PKIHandler> pki;
    // The thumbnail a download sends, copied from the request; the stream
    // takes it over.
    std::unique_ptr<std::string> thumbnail;
    EndReport endReport = EndReport::Complete;
    std::string endReason;
};

// "DataSpooler: request=" and the request's log form.
std::ostream& operator<<(std::ostream& os, const DataSpooler& spooler);

}  // namespace tov_shared
