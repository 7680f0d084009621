/*
 * Answers a download request with a description and arranges for the bytes. iterateCallback builds
 * the info from a report definition or the virtual tree, corrects its size for a kept revision,
 * and then takes one of two ends: an immediate thumbnail goes out inside the reply, other content
 * becomes a DataRequest for the transfer side. The info is changed step by step and the order
 * counts: its error is checked before a thumbnail is made, and the request takes its size from the
 * final info.
 */
#include "session/commands/CmdGetResource.h"

#include <chrono>
#include <memory>

#include "common/Exceptions.h"
#include "common/ZLog.h"
#include "config/CfgShare.h"
#include "data/DataRequest.h"
#include "device/DeviceSettings.h"
#include "reports/ReportDefinition.h"
#include "reports/Reports.h"
#include "revision/RevisionManager.h"
#include "session/Session.h"
#include "session/commands/TransferHandOff.h"
#include "shared/lightAPI/TransferRules.h"

namespace tov_shared {

namespace {

const char* const THUMBNAIL_INFO_FAILED = "Unable to access thumbnail file information";
const char* const THUMBNAIL_FAILED = "Unable to create thumbnail-invalid data";
const char* const REVISION_NOT_FOUND = "Revision not found: ";

}  // namespace

void CmdGetResource::sendResponse(const Response& response) {
    CommandHandler::sendResponse(response);
    // Logs only; the bytes are freed with the last copy of the reply, not here.
    if (response.getImmediateData()) ZLOG_INFO << "getResource() releasing thumbnail (immediate) data";
}

void CmdGetResource::execute() {
    const GetResourceParams params = command.getResourceParams();
    const std::string refusal = transfer_handoff::rangeRefusal(params.getRange(), false);
    if (!refusal.empty()) {
        sendError(EXCEPTION, refusal, ERROR_TYPE_RANGE_ERROR);
        return;
    }
    iterate(params.getPath());
}

Response CmdGetResource::iterateCallback() {
    const GetResourceParams params = command.getResourceParams();
    ZLOG_INFO << "getResource() params=" << params;
    IResourceListener* const handler = resources();
    const int64_t id = command.getRequestID();

    LightResourceInfo info;
    // Null unless the path names a report; the pointer decides here how the info is made and later
    // travels in the request.
    const std::shared_ptr<const ReportDefinition> report = Reports::getInstance().findEntry(params.getPath());
    if (report) {
        ZLOG_INFO << "Report generation request detected, " << static_cast<const void*>(report.get());
        info = Reports::toResourceInfo(report->getVirtual().getName(), handler->getSecurity());
        info.setSendEncrypted(TransferRules::needsEncryption(false, info.getSecurity(), info.getName()));
    } else {
        info = handler->getVirtualInfo(params.getPath(), true, true);
    }

    if (namesKeptRevision(params.getRvid())) {
        // Only a revision of this path's own history is served.
        const std::string& location = resolved.path();
        User* const user = session->getDeviceSettings()->getUser();
        const Revision revision = RevisionManager::getInstance()->getRevisionChild(user, location, params.getRvid());
        // An empty name marks a revision that was not found; going on would describe the file with
        // the size of that empty entry.
        if (revision.getName().empty())
            throw revision_exception(REVISION_NOT_FOUND + params.getPath() + ", rvid=" + params.getRvid());
        ZLOG_INFO << "Revision " << params.getPath() << ", rvid=" << params.getRvid()
                  << " mapped size=" << revision.getSize();
        // A file now 5000 bytes long with a kept revision of 3000 bytes is described as 3000.
        info.setSize(static_cast<int64_t>(revision.getSize()));
    }

    if (!info.getMessageError().empty()) {
        // Thumbnail requests fail by exception; other requests get the error text and type that
        // the info carries.
        if (params.isAsThumbnail()) throw thumbnail_exception(THUMBNAIL_INFO_FAILED);
        return Response(EXCEPTION, id, info.getMessageError(), info.getErrorType());
    }

    LightRange range = params.getRange();
    std::shared_ptr<std::string> thumbnail;
    if (params.isAsThumbnail()) {
        const auto started = std::chrono::steady_clock::now();
        thumbnail = handler->getThumbnail(params.getPath(), params);
        ZLOG_TRACE << "(TIME) Thumbnail generation and packaging: "
                   << std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()
                   << " seconds";
        if (!thumbnail) throw thumbnail_exception(THUMBNAIL_FAILED);
        const int32_t security = handler->getSecurity();
        // For a 2000000 byte picture with an 8000 byte thumbnail, the immediate reply states
        // 2000000, while a transfer states 8000, the bytes it has to send.
        const int64_t size = params.isImmediate() ? info.getSize() : static_cast<int64_t>(thumbnail->size());
        info = LightResourceInfo(info.getName(), info.getNameDisplay(), info.isTraversable(), size,
                                 info.getDateLastModified(), "image/jpeg", info.getProperties(),
                                 info.isHasThumbnail(), security,
                                 TransferRules::needsEncryption(true, security, params.getPath()));
        // The client's range was checked as a range of the file, so the thumbnail gets one of its
        // own, starting at 0.
        range = LightRange(0, -1);
        ZLOG_INFO << "GetResource thumbnail request: " << info;
        if (params.isImmediate()) {
            // Shared by every copy of the reply; freed after the last one.
            const Response::ImmediateData data(thumbnail);
            return Response(OK, id, info, data, RESPONSE_RESOURCE_IMMEDIATE);
        }
    }

    const std::shared_ptr<CfgShare> account = transfer_handoff::accountOf(session);
    // Replaces the handler's level, so that the info in the reply and the request carry the same
    // one.
    info.setSecurity(account->getSecurity());
    DataRequest request;
    request.command = command;
    request.sessionParams = session->getParameters();
    request.resource = params.getPath();
    // The spooler opens the file described above, or refuses.
    request.location = resolved;
    // The file itself is pinned here, where an upload pins its folder.
    request.location.pin(resolved.path());
    request.range = range;
    request.size = info.getSize();
    // Null for a plain download; for a thumbnail, the bytes to send.
    request.thumbnailData = thumbnail;
    request.rvid = params.getRvid();
    request.token = params.getEncToken();
    request.security = account->getSecurity();
    request.viewOnly = params.isViewOnly();
    request.viewOnlyMime = params.getViewOnlyMime();
    // Walked by the transfer, on its own thread, after this reply.
    request.zipPaths = params.getListPath();
    request.report = report;
    ZLOG_INFO << "GetResource() request generated: " << request;
    // No revision was prepared for this request, so a refusal needs no rollback, unlike in
    // CmdAddResource.
    Response reply = transfer_handoff::handOver(session, request, true, id, info, RESPONSE_RESOURCE);
    return reply;
}

}  // namespace tov_shared
