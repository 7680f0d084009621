/*
 * Reads one DIDL-Lite object into plain texts and converts it into a LightResourceInfo. The
 * constructor copies every text unchecked, and interpretation waits until toResourceInfo, which
 * calls sizeOf, dateOf, contentTypeOf and hasThumbnail. Those fall back to a default when a text
 * is missing or cannot be read, so one bad field does not cost the whole object. The order of the
 * resources matters, because several of these methods settle on the first suitable one.
 */
#include "UPNPFile.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/split.hpp>
#include <exception>
#include <vector>

#include "DecimalText.h"
#include "XmlChildren.h"
#include "common/File.h"
#include "common/MimeTypeMap.h"
#include "common/StringTools.h"
#include "common/TimeTools.h"
#include "common/URL.h"
#include "common/ZLog.h"
#include "thumbs/Thumbnails.h"

namespace tov_shared {

// Paths beginning with "<xmlattr>" name attributes of the element, the others name child elements;
// this is how Boost's property tree keeps the two apart.
UPNPFile::UPNPFile(const DocumentWrapper::Tree& node, bool isContainer)
    : title(DocumentWrapper::getString(node, "dc:title")),
      upnpClass(DocumentWrapper::getString(node, "upnp:class")),
      storageUsed(DocumentWrapper::getString(node, "upnp:storageUsed")),
      id(DocumentWrapper::getString(node, "<xmlattr>.id")),
      parentID(DocumentWrapper::getString(node, "<xmlattr>.parentID")),
      restricted(DocumentWrapper::getString(node, "<xmlattr>.restricted")),
      creator(DocumentWrapper::getString(node, "dc:creator")),
      genre(DocumentWrapper::getString(node, "upnp:genre")),
      searchable(DocumentWrapper::getString(node, "<xmlattr>.searchable")),
      searchClass(DocumentWrapper::getString(node, "upnp:searchClass")),
      createClass(DocumentWrapper::getString(node, "upnp:createClass")),
      refID(DocumentWrapper::getString(node, "<xmlattr>.refID")),
      writeStatus(DocumentWrapper::getString(node, "upnp:writeStatus")),
      childCount(DocumentWrapper::getString(node, "<xmlattr>.childCount")),
      description(DocumentWrapper::getString(node, "dc:description")),
      date(DocumentWrapper::getString(node, "dc:date")),
      artist(DocumentWrapper::getString(node, "upnp:artist")),
      originalTrackNumber(DocumentWrapper::getString(node, "upnp:originalTrackNumber")),
      icon(DocumentWrapper::getString(node, "upnp:icon")),
      container(isContainer) {
    // Resources keep document order, which getPrimaryURL and the numbering in toResourceInfo rely
    // on. An exception ends the loop and leaves the resources already read.
    try {
        for (const auto& child : node)
            if (asciiEqualsIgnoreCase(child.first, "res")) resources.emplace_back(child.second);
    } catch (...) {
    }
    // Logged last so that the number of resources in the line is the final one.
    ZLOG_TRACE << "Processing " << *this;
}

std::string UPNPFile::getPrimaryURL() const { return resources.empty() ? std::string() : resources.front().getURL(); }

// For example "AC/DC: Live" becomes "AC\DC- Live". Only the shown name is changed this way; the
// object is still addressed by its id.
std::string UPNPFile::toDisplayName(const std::string& title) {
    return StringTools::replaceAll(StringTools::replaceAll(title, "/", "\\"), ":", "-");
}

// The extension must be supported in both thumbnail modes; THUMBNAILS_JPEG then narrows that to
// JPEG files. An object without a primary URL, or a mode outside the enum, gives false.
bool UPNPFile::hasThumbnail(int mode) const {
    if (mode == THUMBNAILS_NONE) return false;
    const std::string url = getPrimaryURL();
    if (url.empty()) return false;
    if (!Thumbnails::isSupportedExtension(MimeTypeMap::getExtension(url))) return false;
    if (mode == THUMBNAILS_SUPPORTED) return true;
    if (mode == THUMBNAILS_JPEG) return isJpegFile(File(url));
    return false;
}

// An empty text is treated as absent, so the entry carries no keys with empty values.
void UPNPFile::addProperty(LightResourceInfo::Properties& properties, const std::string& key,
                           const std::string& value) {
    if (!value.empty()) properties[key] = value;
}

// The first resource that states a size decides, even if its text does not parse. Sizes "", "2048"
// and "9" give 2048; if the second were unreadable the result would be -1 and the third would not
// be tried.
int64_t UPNPFile::sizeOf() const {
    for (const auto& resource : resources) {
        const std::string text = resource.getSize();
        if (text.empty()) continue;
        int64_t size = -1;
        return parseSignedDecimal(text, size) ? size : -1;
    }
    return -1;
}

int64_t UPNPFile::dateOf() const {
    if (date.empty()) return 0;
    std::vector<std::string> pieces;
    // Expects a date and a time around a "T": "2020-01-02T03:04:05" gives two pieces, which are
    // rejoined with a blank for the parser. A bare "2020-01-02" gives one piece and therefore 0.
    boost::split(pieces, date, boost::is_any_of("T"), boost::token_compress_on);
    if (pieces.size() != 2) return 0;
    // A date the clock cannot read is no date, not a failed listing.
    try {
        return TimeTools::parseDateTime(pieces[0] + " " + pieces[1]) * 1000;
    } catch (const std::exception& e) {
        ZLOG_DEBUG1 << "UPnP object " << id << ": date not read: " << date;
        return 0;
    }
}

// Works in two steps: the class gives a general type, then the first resource with a URL overrides
// it. The class is matched by prefix and without regard to case, so
// "object.item.audioItem.musicTrack" starts as "audio/mpeg". Other classes start with an empty
// type.
std::string UPNPFile::contentTypeOf() const {
    std::string type;
    if (boost::algorithm::istarts_with(upnpClass, "object.item.audioItem"))
        type = "audio/mpeg";
    else if (boost::algorithm::istarts_with(upnpClass, "object.item.videoItem"))
        type = "video/mpeg";
    else if (boost::algorithm::istarts_with(upnpClass, "object.item.imageItem"))
        type = "image/jpeg";
    for (const auto& resource : resources) {
        const std::string url = resource.getURL();
        if (url.empty()) continue;
        // The server's file name decides, even when the map knows it not; a
        // URL that does not parse leaves the class's type.
        try {
            type = MimeTypeMap::lookup(URL(url).getPath());
        } catch (const std::exception&) {
            ZLOG_DEBUG1 << "UPnP object " << id << ": resource URL not read: " << url;
        }
        // Reached after a failed parse too, so the first non-empty URL is the only one tried.
        break;
    }
    return type;
}

// The texts go into the properties as the server wrote them, while size, date and content type are
// derived separately. The title is not among the properties; it appears only as the display name.
LightResourceInfo UPNPFile::toResourceInfo(int mode) const {
    LightResourceInfo::Properties properties;
    addProperty(properties, "type", upnpClass);
    addProperty(properties, "storage_used", storageUsed);
    addProperty(properties, "ID", id);
    addProperty(properties, "parentID", parentID);
    addProperty(properties, "restricted", restricted);
    addProperty(properties, "creator", creator);
    addProperty(properties, "genre", genre);
    addProperty(properties, "searchable", searchable);
    addProperty(properties, "search_class", searchClass);
    addProperty(properties, "create_class", createClass);
    addProperty(properties, "ref_ID", refID);
    addProperty(properties, "write_status", writeStatus);
    addProperty(properties, "child_count", childCount);
    addProperty(properties, "description", description);
    addProperty(properties, "date", date);
    addProperty(properties, "artist", artist);
    addProperty(properties, "original_track_number", originalTrackNumber);
    addProperty(properties, "icon", icon);
    std::size_t i = 0;
    for (const auto& resource : resources) {
        // The index counts resources, not properties: the second resource's size is
        // "resource.1.size" even if the first one added no keys at all.
        const std::string prefix = "resource." + std::to_string(i++) + ".";
        addProperty(properties, prefix + "res", resource.getURL());
        addProperty(properties, prefix + "size", resource.getSize());
        addProperty(properties, prefix + "duration", resource.getDuration());
        addProperty(properties, prefix + "bitrate", resource.getBitrate());
        addProperty(properties, prefix + "sample_frequency", resource.getSampleFrequency());
        addProperty(properties, prefix + "audio_channels", resource.getAudioChannels());
        addProperty(properties, prefix + "resolution", resource.getResolution());
    }
    return LightResourceInfo(id, toDisplayName(title), container, sizeOf(), dateOf(), contentTypeOf(), properties,
                             hasThumbnail(mode), 0, false);
}

// Gives only the number of resources, as each one traces itself when it is built.
std::ostream& operator<<(std::ostream& os, const UPNPFile& f) {
    return os << "file: name=" << f.getTitle() << ", type=" << f.getClass() << ", storage used=" << f.getStorageUsed()
              << ", ID=" << f.getID() << ", parent ID=" << f.getParentID() << ", restricted=" << f.getRestricted()
              << ", creator=" << f.getCreator() << ", genre=" << f.getGenre() << ", searchable=" << f.getSearchable()
              << ", search class=" << f.getSearchClass() << ", create class=" << f.getCreateClass()
              << ", ref ID=" << f.getRefID() << ", write status=" << f.getWriteStatus()
              << ", child count=" << f.getChildCount() << ", description=" << f.getDescription()
              << ", date=" << f.getDate() << ", artist=" << f.getArtist()
              << ", original track number=" << f.getOriginalTrackNumber()
              << ", number of resources attached=" << f.getResources().size() << ", icon=" << f.getIcon();
}

}  // namespace tov_shared
