/*
 * Holds the list of extensions that get thumbnails and judges files by name alone. Extensions are
 * lower-cased both when added and when looked up, so "JPG" and "jpg" match.
 */
#include "thumbs/Thumbnails.h"

#include <algorithm>

#include "common/File.h"
#include "common/MimeTypeMap.h"
#include "common/AsciiCase.h"

namespace tov_shared {

namespace {

// ImageMagick's coder for each image type the agent may offer thumbnails of.
const struct {
    // Must be lower case, as it is compared with a lower-cased extension.
    const char* extension;
    const char* coder;
} kImageCoders[] = {
    {"bmp", "bmp"}, {"bmp2", "bmp2"}, {"bmp3", "bmp3"}, {"jng", "jng"},   {"jpg", "jpeg"},
    {"jpeg", "jpeg"}, {"png", "png"}, {"tif", "tiff"},  {"tiff", "tiff"}, {"gif", "gif"},
};

std::string lowerExtensionOf(const File& file) {
    return asciiToLower(MimeTypeMap::getExtension(file.getName()));
}

}  // namespace

std::vector<std::string> Thumbnails::list;

void Thumbnails::addExtension(const std::string& extension) { list.push_back(asciiToLower(extension)); }

bool Thumbnails::isSupportedExtension(const std::string& extension) {
    return std::find(list.begin(), list.end(), asciiToLower(extension)) != list.end();
}

bool Thumbnails::isSupported(const std::string& path) {
    return isSupportedExtension(MimeTypeMap::getExtension(File(path).getName()));
}

// "a.JPG" becomes "jpg" and yields "jpeg" once the list holds "jpg". The list is asked first, so a
// table row alone enables nothing.
std::string Thumbnails::imageCoder(const std::string& path) {
    const std::string extension = lowerExtensionOf(File(path));
    if (!isSupportedExtension(extension)) return std::string();
    for (const auto& known : kImageCoders)
        if (extension == known.extension) return known.coder;
    // The list may hold extensions the table lacks; these count as supported but have no coder.
    return std::string();
}

bool isJpegFile(const File& file) {
    const std::string extension = lowerExtensionOf(file);
    return extension == "jpg" || extension == "jpeg";
}

bool isGifFile(const File& file) { return lowerExtensionOf(file) == "gif"; }

}  // namespace tov_shared
