// The file extensions the agent offers thumbnails for, and the extension
// tests of the thumbnail code. The list is filled at start-up, before any
// device exists, and only read afterwards; it takes no lock.
#pragma once

#include <string>
#include <vector>

namespace tov_shared {

class File;

class Thumbnails {
public:
    Thumbnails() = delete;

    // Lower-case extensions without the dot, in the order added.
    static std::vector<std::string> list;

    // Appends the lower-cased extension; duplicates are kept.
    static void addExtension(const std::string& extension);
    static bool isSupportedExtension(const std::string& extension);
    // The text after the last "." of the path's file name, as above.
    static bool isSupported(const std::string& path);
    // The image tool's coder for the path's extension ("png", "jpeg", ...)
    // when that extension is in the list, else empty: the tool is told the
    // format and never picks a coder from a name or the content.
    static std::string imageCoder(const std::string& path);
};

// Extension tests on the last path component, in any letter case; the file
// is not opened.
bool isJpegFile(const File& file);  // "jpg" or "jpeg"
bool isGifFile(const File& file);   // "gif"

}  // namespace tov_shared
