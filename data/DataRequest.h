// One transfer of file content over a data connection of its own, described
// once by the command that ordered it: the command, the ordering session's
// parameters (also the first line of the data connection), the resource as
// named and where it was resolved, the byte range, how the content is
// prepared (thumbnail, zip, view-only rendering, report), the key policy and
// the upload's revision. A value built by field: the pool, the data socket
// (for a rollback) and the spooler each run their copy of it.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "shared/lightAPI/Command.h"
#include "shared/lightAPI/LightRange.h"
#include "shared/lightAPI/SessionParams.h"
#include "shared/resource/TransferLocation.h"

namespace tov_shared {

class ReportDefinition;

struct DataRequest {
    static constexpr int32_t SECURITY_ENCRYPT = 0x01;
    static constexpr int32_t SECURITY_TOVANE_ATTESTATION = 0x02;
    static constexpr int32_t SECURITY_CLIENT_ATTESTATION = 0x04;

    Command command;
    SessionParams sessionParams;
    // The virtual path as the command named it (empty for a zip of several).
    std::string resource;
    // Where the command resolved resource; a request that no command
    // resolved is resolved by its spooler, once, before anything is opened.
    TransferLocation location;
    LightRange range{0, -1};
    // The content's size as announced; the spooler's, once it knows it.
    int64_t size = 0;
    // The upload's revision mode (a RevisionMode value), its creator and the
    // revision it keeps ("" or "HEAD", any case, for a download of the current file).
    int32_t mode = 0;
    std::string uidCreator;
    std::string rvid;
    // The transfer's token and the account's security bits (SECURITY_*).
    std::string token;
    int32_t security = 0;
    // The thumbnail a download sends instead of the file, if any.
    std::shared_ptr<const std::string> thumbnailData;
    bool viewOnly = false;
    std::string viewOnlyMime;
    // The paths of a folder zip as named; the spooler walks them.
    std::vector<std::string> zipPaths;
    std::shared_ptr<const ReportDefinition> report;
    bool serverScanned = false;

    // Read accessors for the spooler and the data socket.
    const Command& getCommand() const { return command; }
    const std::string& getResource() const { return resource; }
    const LightRange& getRange() const { return range; }
    int64_t getSize() const { return size; }
    int32_t getMode() const { return mode; }
    const std::string& getUidCreator() const { return uidCreator; }
    const SessionParams& getSessionParams() const { return sessionParams; }
    const std::shared_ptr<const std::string>& getThumbnailData() const { return thumbnailData; }
    const std::string& getRvid() const { return rvid; }
    const std::string& getToken() const { return token; }
    int32_t getSecurity() const { return security; }
    bool isViewOnly() const { return viewOnly; }
    const std::string& getViewOnlyMime() const { return viewOnlyMime; }
    const std::vector<std::string>& getZipPaths() const { return zipPaths; }
    bool hasZipPaths() const { return !zipPaths.empty(); }
    const std::shared_ptr<const ReportDefinition>& getReport() const { return report; }
    bool isServerScanned() const { return serverScanned; }
    void setSize(int64_t value) { size = value; }
};

// The log form; the token is written as eight "x".
std::ostream& operator<<(std::ostream& os, const DataRequest& request);

}  // namespace tov_shared
