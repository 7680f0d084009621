// The updater's two requests to the update service, each on a connection of
// its own with the certificate verified: the manifest request and the
// download of one zip archive to a file. Main thread only.
#pragma once

#include <cstdint>
#include <string>

#include "common/URL.h"
#include "common/local_config.h"

namespace tov_shared {

struct DownloadLimits {
    uint64_t archiveBytes = local_config::MAX_UPDATE_ARCHIVE_SIZE;
    uint64_t manifestBytes = local_config::MAX_UPDATE_MANIFEST_SIZE;
    // Longest wait for the next bytes of a response.
    int64_t idleMillis = 60000;
};

// archive false: a GET with the one parameter "updateInfo"; the trimmed
// manifest text (http: links made https:), empty on any failure; filePath
// is not used.
// archive true: the archive streamed to filePath; "OK" once it is whole (a
// 200 response of exactly its Content-Length, or a chunked body up to its
// last chunk, within the limit), else empty with no file left. An http URL
// is fetched as https; other schemes are refused. updateInfo is not used.
// On a failure, failure (when given) receives its cause in a reader's words,
// e.g. "the name update.example.test could not be resolved".
std::string download(const URL& url, const std::string& filePath, const std::string& updateInfo,
                     bool archive, const DownloadLimits& limits = DownloadLimits(),
                     std::string* failure = nullptr);

}  // namespace tov_shared
