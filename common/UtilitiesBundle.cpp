// Zip archives of file lists, the HTTP Digest answer for proxy tunnels and
// the antivirus command test: the second half of Utilities.
#include <fcntl.h>
#include <minizip/zip.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <boost/algorithm/string.hpp>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <cstdio>
#include <memory>

#include "common/File.h"
#include "common/FileTools.h"
#include "common/RandomStrings.h"
#include "common/RegularFile.h"
#include "common/StringTools.h"
#include "common/Utilities.h"
#include "common/ZLog.h"

namespace tov_shared {

uint64_t Utilities::digest_nonce_counter = 1;

namespace {

const uint64_t kCompressBlock = 33554432;  // 32 MiB read buffer per archive

const char* const kFilePathPlaceholder = "%FILEPATH%";

// The template with every placeholder replaced by path quoted for /bin/sh
// where it stands: unquoted it becomes one single-quoted word, inside
// double quotes the characters the shell still reads there are escaped,
// inside single quotes a quote closes, is escaped and reopens. Blanks,
// quotes and $ in the installation folder then reach the scanner as they
// are, in one argument.
std::string withQuotedPath(const std::string& command, const std::string& path) {
    enum class Quote { None, Single, Double };
    const std::string placeholder = kFilePathPlaceholder;
    std::string out;
    Quote quote = Quote::None;
    for (std::size_t i = 0; i < command.size();) {
        if (command.compare(i, placeholder.size(), placeholder) == 0) {
            if (quote == Quote::None) {
                out += "'" + StringTools::replaceAll(path, "'", "'\\''") + "'";
            } else if (quote == Quote::Single) {
                out += StringTools::replaceAll(path, "'", "'\\''");
            } else {
                for (char c : path) {
                    if (c == '$' || c == '`' || c == '"' || c == '\\') out += '\\';
                    out += c;
                }
            }
            i += placeholder.size();
            continue;
        }
        const char c = command[i];
        out += c;
        ++i;
        if (quote == Quote::Single) {
            if (c == '\'') quote = Quote::None;
        } else if (c == '\\' && i < command.size()) {
            out += command[i++];  // an escaped character stays what it is
        } else if (quote == Quote::Double) {
            if (c == '"') quote = Quote::None;
        } else if (c == '\'') {
            quote = Quote::Single;
        } else if (c == '"') {
            quote = Quote::Double;
        }
    }
    return out;
}

// Entries whose data may reach 4 GiB need the zip64 extension in their local
// header; deflate can grow incompressible data slightly, so the test is made
// on the worst-case compressed size.
bool needsZip64(uint64_t size) { return compressBound(static_cast<uLong>(size)) >= 0xFFFFFFFFull; }

// The DOS time of an entry: the file's modification time in local time.
// Zip cannot store dates before 1980; such files get 1980-01-01.
void setEntryTime(zip_fileinfo& info, int64_t modifiedMillis) {
    std::time_t seconds = static_cast<std::time_t>(modifiedMillis / 1000);
    std::tm local{};
    if (!::localtime_r(&seconds, &local) || local.tm_year < 80) {
        local = std::tm{};
        local.tm_mday = 1;
        local.tm_year = 80;
    }
    info.tmz_date.tm_sec = static_cast<uInt>(local.tm_sec);
    info.tmz_date.tm_min = static_cast<uInt>(local.tm_min);
    info.tmz_date.tm_hour = static_cast<uInt>(local.tm_hour);
    info.tmz_date.tm_mday = static_cast<uInt>(local.tm_mday);
    info.tmz_date.tm_mon = static_cast<uInt>(local.tm_mon);
    info.tmz_date.tm_year = static_cast<uInt>(local.tm_year + 1900);
}

std::string md5Text(const std::string& text) {
    return Utilities::md5Hex(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// Split at commas, runs of commas counting as one separator; nothing trimmed.
std::vector<std::string> splitCommas(const std::string& text) {
    std::vector<std::string> parts;
    boost::split(parts, text, boost::is_any_of(","), boost::token_compress_on);
    return parts;
}

bool equalsIgnoreAsciiCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::string::size_type i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// A text of the given length in "x", so that logs show where a secret stood.
std::string hidden(const std::string& secret) { return std::string(secret.size(), 'x'); }

// minizip's open for an archive written into a descriptor the caller
// opened: a duplicate of it, so closing the archive leaves the caller's open.
voidpf ZCALLBACK openDescriptor(voidpf opaque, const void* /*filename*/, int /*mode*/) {
    const int fd = ::dup(*static_cast<const int*>(opaque));
    if (fd < 0) return nullptr;
    FILE* file = ::fdopen(fd, "wb");
    if (!file) ::close(fd);
    return file;
}

}  // namespace

bool Utilities::isCompressAborted(CompressAbortCallback abort, void* context, bool* success,
                                  const std::string& destination) {
    if (!abort || !abort(context)) return false;
    ZLOG_WARNING << "Compress file, abort requested, file= " << destination;
    if (success) *success = false;
    return true;
}

int Utilities::compressFiles(const std::string& destination, const std::vector<std::string>& files,
                             const std::vector<std::string>& names, CompressAbortCallback abort, void* context) {
    ZLOG_INFO << "Creating compressed files, destination = " << destination;
    zipFile zip = zipOpen64(destination.c_str(), APPEND_STATUS_CREATE);
    if (!zip) return 1;
    return writeArchive(
        zip, destination, files, names, abort, context,
        [&destination] {
            File archive(destination);
            if (archive.exists()) archive.remove();
        },
        EntryOpener());
}

int Utilities::compressFiles(int destinationFd, const std::vector<std::string>& files,
                             const std::vector<std::string>& names, CompressAbortCallback abort, void* context,
                             const EntryOpener& open) {
    const std::string label = "descriptor " + std::to_string(destinationFd);
    ZLOG_INFO << "Creating compressed files, destination = " << label;
    zlib_filefunc64_def io;
    fill_fopen64_filefunc(&io);
    io.zopen64_file = openDescriptor;
    io.opaque = &destinationFd;
    zipFile zip = zipOpen2_64(label.c_str(), APPEND_STATUS_CREATE, nullptr, &io);
    if (!zip) return 1;
    return writeArchive(
        zip, label, files, names, abort, context,
        [destinationFd] {
            if (::ftruncate(destinationFd, 0) != 0)
                ZLOG_WARNING << "Compressed file not emptied: " << std::strerror(errno);
        },
        open);
}

int Utilities::writeArchive(void* opened, const std::string& destination, const std::vector<std::string>& files,
                            const std::vector<std::string>& names, CompressAbortCallback abort, void* context,
                            const std::function<void()>& discard, const EntryOpener& open) {
    zipFile zip = static_cast<zipFile>(opened);

    std::unique_ptr<char[]> buffer(new char[kCompressBlock]);
    bool success = true;
    const bool useNames = names.size() == files.size();

    // An entry opener or abort test that throws still closes the archive
    // (its descriptor and buffers) and undoes it before the exception goes on.
    try {
        for (std::size_t i = 0; i < files.size() && success; ++i) {
            if (isCompressAborted(abort, context, &success, destination)) break;
            const std::string& path = files[i];
            File file(path);
            // Regular files only: a FIFO or a device would stall the archive.
            const int fd = open ? open(i) : openRegularFile(file.getPath(), O_RDONLY, true);
            // The entry's date is the opened file's, not whatever the path names now.
            struct stat status {};
            const int64_t modifiedMillis = fd >= 0 && ::fstat(fd, &status) == 0 ? int64_t{status.st_mtime} * 1000 : 0;
            std::unique_ptr<DescriptorStream> in =
                fd < 0 ? nullptr : std::make_unique<DescriptorStream>(fd, std::ios_base::in);
            if (!in || !in->good()) {
                ZLOG_INFO << "Compress file, unable to open = " << path;
                continue;
            }
            in->seekg(0, std::ios_base::end);
            std::streamoff end = in->tellg();
            in->seekg(0, std::ios_base::beg);
            uint64_t remaining = end > 0 ? static_cast<uint64_t>(end) : 0;
            ZLOG_INFO << "Compress file, name = " << path << ", size = " << remaining;

            std::string entryName = StringTools::replaceAll(useNames ? names[i] : file.getName(), "\\", "/");
            zip_fileinfo info{};
            setEntryTime(info, modifiedMillis);
            if (zipOpenNewFileInZip64(zip, entryName.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                      Z_DEFAULT_COMPRESSION, needsZip64(remaining) ? 1 : 0) != ZIP_OK)
                continue;

            while (remaining > 0 && success) {
                if (isCompressAborted(abort, context, &success, destination)) break;
                uint64_t block = remaining < kCompressBlock ? remaining : kCompressBlock;
                in->read(buffer.get(), static_cast<std::streamsize>(block));
                if (static_cast<uint64_t>(in->gcount()) != block) {
                    ZLOG_WARNING << "Compress file, error reading = " << path;
                    success = false;
                } else if (zipWriteInFileInZip(zip, buffer.get(), static_cast<unsigned>(block)) != ZIP_OK) {
                    ZLOG_WARNING << "Compress file, error writting = " << path;
                    success = false;
                } else {
                    remaining -= block;
                }
            }
            int closed = zipCloseFileInZip(zip);
            if (closed != ZIP_OK) {
                ZLOG_WARNING << "Compress file, closing contained file error, error = " << closed
                             << " ,file = " << path;
                success = false;
            }
        }
    } catch (...) {
        zipClose(zip, nullptr);
        discard();
        ZLOG_WARNING << "Compressed file, " << destination << " removed because the compression failed";
        throw;
    }

    ZLOG_INFO << "Compress file, closing " << destination;
    int closed = zipClose(zip, nullptr);
    if (closed != ZIP_OK) {
        ZLOG_WARNING << "Compress file, closing error, error = " << closed << " ,file = " << destination;
        discard();
        ZLOG_WARNING << "Compressed file, " << destination
                     << " removed because of a closing error, error no = " << closed;
        return 3;
    }
    if (!success) {
        discard();
        ZLOG_WARNING << "Compressed file, " << destination << " removed because of an error";
        return 4;
    }
    return 0;
}

bool Utilities::createLogBundle(const std::string& fileName) {
    std::string destination = ZLog::logFilePath(fileName.empty() ? std::string("bundle.zip") : fileName);
    return compressFiles(destination, ZLog::getLogFiles(), std::vector<std::string>(), nullptr, nullptr) == 0;
}

std::string Utilities::digestAuthorization(std::map<std::string, std::string>& params) {
    std::vector<std::string> nonces = randomStrings(1, 16);
    std::string cnonce = nonces.empty() ? std::string() : nonces.front();

    std::lock_guard<std::mutex> lock(mtx);
    char counter[17];
    std::snprintf(counter, sizeof(counter), "%08llx", static_cast<unsigned long long>(digest_nonce_counter));
    params["counter"] = counter;
    params["cnonce"] = cnonce;
    const std::string& uri = params["uri"];
    ZLOG_TRACE << "Digest cnonce generated: " << cnonce;
    ZLOG_TRACE << "Digest counter: " << counter;
    ZLOG_TRACE << "Digest URI: " << uri;

    const std::string& qop = params["qop"];
    if (!qop.empty()) {
        params["qops"] = boost::trim_copy(splitCommas(qop).front());
    }
    const std::string& user = params["user"];
    const std::string& realm = params["realm"];
    const std::string& password = params["password"];
    const std::string& nonce = params["nonce"];

    std::string ha1 = md5Text(user + ":" + realm + ":" + password);
    ZLOG_TRACE << "HA1 Plain: " << user << ":" << realm << ":" << hidden(password);
    ZLOG_TRACE << "HA1 MD5: " << hidden(ha1);
    if (equalsIgnoreAsciiCase(params["algorithm"], "MD5-sess")) {
        std::string tail = ":" + nonce + ":" + cnonce;
        ZLOG_TRACE << "HA1 MD5-sess Plain: " << hidden(ha1) << ":" << hidden(nonce) << ":" << cnonce;
        ha1 = md5Text(ha1 + tail);
        ZLOG_TRACE << "HA1 MD5-sess MD5: " << hidden(ha1);
    }

    // find, not [], so that a challenge without qop leaves "qops" unset.
    auto chosen = params.find("qops");
    const std::string qops = chosen == params.end() ? std::string() : chosen->second;
    std::string ha2Text = "CONNECT:" + uri;
    if (equalsIgnoreAsciiCase(qops, "auth-int")) ha2Text += ":" + md5Text(params["body"]);
    ZLOG_TRACE << "HA2 Plain: " << ha2Text;
    std::string ha2 = md5Text(ha2Text);
    ZLOG_TRACE << "HA2 MD5: " << ha2;

    // The proxy's nonce is not logged: it is what the response answers.
    std::string tail;
    if (equalsIgnoreAsciiCase(qops, "auth") || equalsIgnoreAsciiCase(qops, "auth-int")) {
        tail = std::string(":") + counter + ":" + cnonce + ":" + qops + ":" + ha2;
        ++digest_nonce_counter;
    } else {
        tail = ":" + ha2;
    }
    ZLOG_TRACE << "Response Plain: " << hidden(ha1) << ":" << hidden(nonce) << tail;
    std::string response = md5Text(ha1 + ":" + nonce + tail);
    ZLOG_TRACE << "Response MD5: " << response;
    return response;
}

bool Utilities::virusScan(const std::string& command, const std::string& path, bool removeRejected,
                          const std::string& extensions, uint64_t maxSize) {
    std::lock_guard<std::mutex> lock(mtxAVS);
    if (command.empty()) return true;
    ZLOG_INFO << "Request to perform virus scan on " << path;
    File file(path);

    if (maxSize != 0) {
        uint64_t size = 0;
        try {
            size = file.size();
        } catch (...) {
            size = 0;  // not a readable regular file: the scan itself decides
        }
        if (size > maxSize) {
            ZLOG_WARNING << "Virus scan max size exceeded, file size=" << size << ", max size=" << maxSize
                         << ", path=" << path;
            if (removeRejected) {
                ZLOG_INFO << "Removing resource due to max size violation: " << path;
                file.remove();
            }
            return false;
        }
    }

    std::string extension = file.getExtension();
    if (!extension.empty() && !extensions.empty()) {
        for (const std::string& filter : splitCommas(extensions)) {
            if (equalsIgnoreAsciiCase(extension, "." + filter)) {
                ZLOG_INFO << "File extension found in antivirus filters list, ext=" << extension << ", path=" << path;
                return true;
            }
        }
    }

    // The template is the administrator's own command line and runs through
    // the shell as written; only the path is quoted (its one caller fills in
    // the agent's executable, whose folder may hold a blank).
    int status = 2;
    try {
        char line[4096];
        status = FileTools::runCommand(withQuotedPath(command, path), "r", line,
                                       sizeof(line), nullptr, std::string(), true, nullptr, 3600000);
    } catch (...) {
        status = 2;
    }
    if (status != 0 && removeRejected) {
        ZLOG_INFO << "Virus scan returned a hit on " << path;
        ZLOG_INFO << "Removing possible malware: " << path;
        file.remove();
    }
    return status == 0;
}

}  // namespace tov_shared
