// File-name extensions to MIME types and back.
//
// The table is filled once during static initialisation (by `initObj`) and
// only read afterwards, from any thread and without a lock. Constructing
// further objects is harmless: they find the table filled.
#pragma once

#include <map>
#include <string>

namespace tov_shared {

class File;

class MimeTypeMap {
public:
    MimeTypeMap();

    // Text after the last '.', or empty when there is none or it ends the text.
    // The text is not treated as a path.
    static std::string getExtension(const std::string& fileName);

    // Type of the name's extension (ASCII case ignored), or defaultType.
    // Throws invalid_argument_exception for an empty name.
    static std::string getMimeType(const std::string& fileName, const std::string& defaultType);
    static std::string lookup(const std::string& fileName);
    static std::string lookupFile(const File& file);

    // First extension, in map order, whose type equals type ignoring ASCII
    // case; extension is left unchanged when there is none.
    static bool getExtensionForType(const std::string& type, std::string& extension);

    static std::string getJpegType() { return "image/jpeg"; }
    static bool isImage(const std::string& type) { return type.compare(0, 6, "image/") == 0; }
    static bool isVideo(const std::string& type) { return type.compare(0, 6, "video/") == 0; }
    static bool isAudio(const std::string& type) { return type.compare(0, 6, "audio/") == 0; }

    // Extension (lower case, no dot) to type, ordered byte-wise.
    static std::map<std::string, std::string> mmap;

private:
    static MimeTypeMap initObj;
};

}  // namespace tov_shared
