/*
 * Translates file names to MIME types and types back to extensions through one static map. A
 * constant table lists each type with its extensions, and constructing the static object during
 * start-up turns it into a map keyed by extension. Forward lookups cut the extension from the
 * name, lower its case and search by key; reverse lookups scan the map's values. Since lookups
 * take no lock, the map must not change once threads use it.
 */
#include "common/MimeTypeMap.h"

#include <initializer_list>

#include "common/Exceptions.h"
#include "common/File.h"

namespace tov_shared {

// mmap is defined before initObj so that it exists when initObj fills it.
std::map<std::string, std::string> MimeTypeMap::mmap;
MimeTypeMap MimeTypeMap::initObj;

namespace {

struct TypeRow {
    const char* type;
    std::initializer_list<const char*> extensions;
};

// This table stands after initObj, whose constructor reads it, and that works only because the
// rows are constants, set up before any constructor runs at start-up. A row member that needs
// run-time construction, such as std::string, would not be ready yet. Extensions must be written
// in lower case, because lookups lower the name's extension before searching.
const TypeRow kTable[] = {
    {"application/java-archive", {"jar"}},
    {"application/java-vm", {"class"}},
    {"application/javascript", {"js"}},
    {"application/json", {"json"}},
    {"application/msword", {"doc", "dot"}},
    {"application/pdf", {"pdf"}},
    {"application/postscript", {"eps", "ps"}},
    {"application/rtf", {"rtf"}},
    {"application/vnd.ms-excel", {"xla", "xls", "xlt"}},
    {"application/vnd.ms-outlook", {"msg"}},
    {"application/vnd.ms-powerpoint", {"pps", "ppt"}},
    {"application/vnd.ms-project", {"mpp", "mpt"}},
    {"application/vnd.openofficeorg.extension", {"oxt"}},
    {"application/vnd.openxmlformats-officedocument.presentationml.presentation", {"pptx"}},
    {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", {"xlsx"}},
    {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", {"docx"}},
    {"application/vnd.openxmlformats-officedocument.wordprocessingml.template", {"dotx"}},
    {"application/vnd.visio", {"vsd"}},
    {"application/winhlp", {"hlp"}},
    {"application/x-bittorrent", {"torrent"}},
    {"application/x-bzip", {"bz", "tbz"}},
    {"application/x-bzip2", {"bz2", "tbz2"}},
    {"application/x-cdlink", {"vcd"}},
    {"application/x-gzip", {"gz", "tgz"}},
    {"application/x-iwork-keynote-sffkey", {"key"}},
    {"application/x-iwork-numbers-sffnumbers", {"numbers"}},
    {"application/x-iwork-pages-sffpages", {"pages"}},
    {"application/x-msdownload", {"bat", "com", "dll", "exe"}},
    {"application/x-msmetafile", {"emf"}},
    {"application/x-rar-compressed", {"rar"}},
    {"application/x-sh", {"sh"}},
    {"application/x-shockwave-flash", {"swf"}},
    {"application/x-tar", {"tar"}},
    {"application/xhtml+xml", {"xhtml"}},
    {"application/xml", {"xml", "xsd", "xsl"}},
    {"application/xml-dtd", {"dtd"}},
    {"application/xslt+xml", {"xslt"}},
    {"application/zip", {"zip"}},
    {"audio/basic", {"au", "snd"}},
    {"audio/m4a", {"m4a"}},
    {"audio/midi", {"mid", "midi"}},
    {"audio/mp4", {"mp4a"}},
    {"audio/mpeg", {"m2a", "m3a", "mp2", "mp2a", "mp3", "mpga"}},
    {"audio/ogg", {"oga", "ogg"}},
    {"audio/x-aac", {"aac"}},
    {"audio/x-aiff", {"aif", "aifc", "aiff"}},
    {"audio/x-flac", {"flac"}},
    {"audio/x-mpegurl", {"m3u"}},
    {"audio/x-ms-wma", {"wma"}},
    {"audio/x-wav", {"wav"}},
    {"image/gif", {"gif"}},
    {"image/jpeg", {"jfif", "jif", "jpeg", "jpg"}},
    {"image/png", {"png"}},
    {"image/svg+xml", {"svg"}},
    {"image/tiff", {"tif", "tiff"}},
    {"image/vnd.adobe.photoshop", {"psd"}},
    {"image/vnd.adobe.premiere", {"ppj"}},
    {"image/vnd.fpx", {"fpx"}},
    {"image/vnd.wap.wbmp", {"wbmp"}},
    {"image/x-icon", {"ico"}},
    {"image/x-ms-bmp", {"bmp"}},
    {"image/x-pcx", {"pcx"}},
    {"image/x-pict", {"pct", "pic"}},
    {"image/x-portable-bitmap", {"pbm"}},
    {"model/vrml", {"vrml"}},
    {"text/css", {"css"}},
    {"text/csv", {"csv"}},
    {"text/html", {"htm", "html"}},
    {"text/plain", {"jsp", "log", "mf", "pl", "pm", "properties", "py", "sql", "txt"}},
    {"text/x-c", {"c", "cc", "cpp", "h", "hh"}},
    {"text/x-diff", {"diff"}},
    {"text/x-java-source", {"java"}},
    {"text/x-vcard", {"vcf"}},
    {"video/3gpp", {"3gp"}},
    {"video/3gpp2", {"3g2"}},
    {"video/m4v", {"m4v"}},
    {"video/mp4", {"mp4", "mp4v", "mpg4"}},
    {"video/mpeg", {"m1v", "m2v", "mpeg", "mpg"}},
    {"video/ogg", {"ogv"}},
    {"video/quicktime", {"mov", "qt"}},
    {"video/webm", {"webm"}},
    {"video/x-flc", {"flc"}},
    {"video/x-fli", {"fli"}},
    {"video/x-flv", {"flv"}},
    {"video/x-matroska", {"mkv"}},
    {"video/x-ms-asf", {"asf", "asx"}},
    {"video/x-ms-wmv", {"wmv"}},
    {"video/x-msvideo", {"avi"}},
};

// Changes only A to Z and does not consult the locale, so bytes outside ASCII pass through
// unchanged and results are the same on every system.
char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoreAsciiCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::string::size_type i = 0; i < a.size(); ++i) {
        if (asciiLower(a[i]) != asciiLower(b[i])) return false;
    }
    return true;
}

}  // namespace

// Fills the shared map only when it is empty, so later objects change nothing. emplace keeps an
// existing entry: if two rows named the same extension, the earlier row would win.
MimeTypeMap::MimeTypeMap() {
    if (!mmap.empty()) return;
    for (const TypeRow& row : kTable) {
        for (const char* extension : row.extensions) mmap.emplace(extension, row.type);
    }
}

std::string MimeTypeMap::getExtension(const std::string& fileName) {
    std::string::size_type dot = fileName.rfind('.');
    // A name ending in a dot counts as having no extension. "a.tar.gz" gives "gz", ".profile"
    // gives "profile" and "name." gives an empty string. A dot in a directory name counts too, so
    // "dir.d/readme" gives "d/readme".
    if (dot == std::string::npos || dot + 1 == fileName.size()) return std::string();
    return fileName.substr(dot + 1);
}

// For "Photo.JPG" the extension "JPG" becomes "jpg", which the map holds as image/jpeg. An absent
// extension and an unknown one both end in defaultType, so the caller cannot tell them apart.
std::string MimeTypeMap::getMimeType(const std::string& fileName, const std::string& defaultType) {
    if (fileName.empty()) throw invalid_argument_exception("fileName must not be empty");
    std::string extension = getExtension(fileName);
    if (extension.empty()) return defaultType;
    for (char& c : extension) c = asciiLower(c);
    auto it = mmap.find(extension);
    return it == mmap.end() ? defaultType : it->second;
}

// An empty result means the type is unknown; an empty name still throws, as in getMimeType.
std::string MimeTypeMap::lookup(const std::string& fileName) { return getMimeType(fileName, std::string()); }

// Works from the path text alone, so the file's content plays no part in the type.
std::string MimeTypeMap::lookupFile(const File& file) { return lookup(file.getPath()); }

// The map is keyed by extension, so this walks the entries until a type matches. With several
// candidates the byte-wise smallest extension wins: "image/jpeg" yields "jfif", which sorts before
// "jif", "jpeg" and "jpg".
bool MimeTypeMap::getExtensionForType(const std::string& type, std::string& extension) {
    for (const auto& entry : mmap) {
        if (equalsIgnoreAsciiCase(entry.second, type)) {
            extension = entry.first;
            return true;
        }
    }
    return false;
}

}  // namespace tov_shared
