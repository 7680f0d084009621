// One transfer of file content over a data connection of its own: the
// command that ordered it, the ordering session's parameters (also the first
// line of the data connection), the resource and byte range, how the content
// is prepared, and the transfer's token. A value: the commands build it, the
// data socket and the spooler each keep a copy.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "shared/lightAPI/Command.h"
#include "shared/lightAPI/LightRange.h"
#include "shared/lightAPI/SessionParams.h"

namespace tov_shared {

class ReportDefinition;

class DataRequest {
public:
    static constexpr int32_t SECURITY_ENCRYPT = 0x01;
    static constexpr int32_t SECURITY_TOVANE_ATTESTATION = 0x02;
    static constexpr int32_t SECURITY_CLIENT_ATTESTATION = 0x04;

    DataRequest();
    // thumbnailData: the thumbnail a download sends instead of the file, if any.
    DataRequest(const Command& command, const SessionParams& sessionParams, const std::string& resource,
                int64_t rangeStart, int64_t rangeEnd, int64_t size, int32_t mode,
                const std::string& uidCreator, std::shared_ptr<const std::string> thumbnailData, const std::string& rvid,
                const std::string& token, int32_t security, bool viewOnly,
                const std::string& viewOnlyMime, const std::vector<std::string>& zipPaths,
                std::shared_ptr<const ReportDefinition> report, bool serverScanned);

    Command getCommand() const { return command; }
    std::string getResource() const { return resource; }
    LightRange getRange() const { return range; }
    int64_t getSize() const { return size; }
    int32_t getMode() const { return mode; }
    std::string getUidCreator() const { return uidCreator; }
    SessionParams getSessionParams() const { return sessionParams; }
    const std::shared_ptr<const std::string>& getThumbnailData() const { return thumbnailData; }
    std::string getRvid() const { return rvid; }
    std::string getToken() const { return token; }
    int32_t getSecurity() const { return security; }
    bool isViewOnly() const { return viewOnly; }
    std::string getViewOnlyMime() const { return viewOnlyMime; }
    std::vector<std::string> getZipPaths() const { return zipPaths; }
    bool hasZipPaths() const { return !zipPaths.empty(); }
    const std::shared_ptr<const ReportDefinition>& getReport() const { return report; }
    bool isServerScanned() const { return serverScanned; }

    // The spooler's, once it knows the size.
    void setSize(int64_t value) { size = value; }

private:
    Command command;
    std::string resource;
    LightRange range;
    int64_t size = 0;
    int32_t mode = 0;
    std::string uidCreator;
    SessionParams sessionParams;
    std::shared_ptr<const std::string> thumbnailData;
    std::string rvid;
    std::string token;
    int32_t security = 0;
    bool viewOnly = false;
    std::string viewOnlyMime;
    std::vector<std::string> zipPaths;
    std::shared_ptr<const ReportDefinition> report;
    bool serverScanned = false;
};

// The log form; the token is written as eight "x".
std::ostream& operator<<(std::ostream& os, const DataRequest& request);

}  // namespace tov_shared
