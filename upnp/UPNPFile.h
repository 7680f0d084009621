// One DIDL-Lite object (a container or an item) of a Browse or Search result,
// with its resources, and its conversion into the entry the resource layer
// hands to the service. A plain value: copied freely, owns its texts.
#pragma once

#include <cstdint>
#include <list>
#include <ostream>
#include <string>

#include "DocumentWrapper.h"
#include "UPNPFileResource.h"
#include "shared/lightAPI/LightResourceInfo.h"

namespace tov_shared {

class UPNPFile {
public:
    // Which objects are offered with a thumbnail.
    enum ThumbnailMode { THUMBNAILS_NONE = 0, THUMBNAILS_JPEG = 1, THUMBNAILS_SUPPORTED = 2 };

    UPNPFile() = default;
    UPNPFile(const DocumentWrapper::Tree& node, bool isContainer);

    std::string getTitle() const { return title; }
    std::string getClass() const { return upnpClass; }
    std::string getStorageUsed() const { return storageUsed; }
    std::string getID() const { return id; }
    std::string getParentID() const { return parentID; }
    std::string getRestricted() const { return restricted; }
    std::string getCreator() const { return creator; }
    std::string getGenre() const { return genre; }
    std::string getSearchable() const { return searchable; }
    std::string getSearchClass() const { return searchClass; }
    std::string getCreateClass() const { return createClass; }
    std::string getRefID() const { return refID; }
    std::string getWriteStatus() const { return writeStatus; }
    std::string getChildCount() const { return childCount; }
    std::string getDescription() const { return description; }
    std::string getDate() const { return date; }
    std::string getArtist() const { return artist; }
    std::string getOriginalTrackNumber() const { return originalTrackNumber; }
    std::string getIcon() const { return icon; }
    bool isContainer() const { return container; }
    const std::list<UPNPFileResource>& getResources() const { return resources; }

    // The first resource's URL; later resources are never consulted.
    std::string getPrimaryURL() const;

    // "/" becomes "\", then ":" becomes "-".
    static std::string toDisplayName(const std::string& title);
    bool hasThumbnail(int mode) const;
    // Name = the object id; security 0 and not encrypted (set by the caller).
    // An object without an id is rejected by the entry ("Empty name").
    LightResourceInfo toResourceInfo(int mode) const;

    // Sets key to value unless the value is empty.
    static void addProperty(LightResourceInfo::Properties& properties, const std::string& key,
                            const std::string& value);

    // The entry's size and date: -1 and 0 when the texts give none.
    int64_t sizeOf() const;
    int64_t dateOf() const;
    std::string contentTypeOf() const;

private:
    std::string title;
    std::string upnpClass;
    std::string storageUsed;
    std::string id;
    std::string parentID;
    std::string restricted;
    std::string creator;
    std::string genre;
    std::string searchable;
    std::string searchClass;
    std::string createClass;
    std::string refID;
    std::string writeStatus;
    std::string childCount;
    std::string description;
    std::string date;
    std::string artist;
    std::string originalTrackNumber;
    std::string icon;
    bool container = false;
    std::list<UPNPFileResource> resources;
};

std::ostream& operator<<(std::ostream& os, const UPNPFile& file);

}  // namespace tov_shared
