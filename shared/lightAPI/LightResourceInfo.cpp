/*
 * Builds descriptions of resources, writes them as JSON trees, reads them back and prints them as
 * text. The constructors all go through init, which checks and normalizes its input, while
 * fromJSON starts from a default description and overwrites the fields directly, so init's rules
 * cover only its starting point. listToJSON, mapToJSON and toString build on toJSON, so a change
 * there shows in all of them. Reading is not the exact reverse of writing: properties and the
 * error code are written but not read, and security is neither written nor read.
 */
#include "shared/lightAPI/LightResourceInfo.h"

#include "common/Exceptions.h"
#include "shared/lightAPI/JsonTree.h"

namespace tov_shared {

LightResourceInfo::LightResourceInfo() {
    // init refuses an empty name, so the default description is called "empty". fromJSON starts
    // from this object and falls back to the same word.
    init("empty", "", false, 0, 0, "", Properties(), false, "", ERROR_TYPE_NOT_SET, 0, false);
}

LightResourceInfo::LightResourceInfo(const std::string& name, const std::string& nameDisplay,
                                     bool isTraversable, int64_t size, int64_t date,
                                     const std::string& contentType, const Properties& properties,
                                     bool hasThumbnail, int32_t security, bool sendEncrypted) {
    // No error means an empty message together with ERROR_TYPE_NOT_SET. The empty message is also
    // what makes operator<< print its long form.
    init(name, nameDisplay, isTraversable, size, date, contentType, properties, hasThumbnail, "",
         ERROR_TYPE_NOT_SET, security, sendEncrypted);
}

LightResourceInfo::LightResourceInfo(const std::string& name, const std::string& messageError,
                                     const ErrorType& errorType) {
    // The size is -1 here, not the 0 of the default description. Flags that init does not set,
    // such as writable, keep their defaults even for an error entry.
    init(name, "", false, -1, 0, "", Properties(), false, messageError, errorType, 0, false);
}

LightResourceInfo::LightResourceInfo(const std::string& name, const std::string& nameDisplay,
                                     bool isTraversable, int64_t size, int64_t date,
                                     const std::string& contentType, const Properties& properties,
                                     bool hasThumbnail, const std::string& messageError,
                                     const ErrorType& errorType, int32_t security,
                                     bool sendEncrypted) {
    init(name, nameDisplay, isTraversable, size, date, contentType, properties, hasThumbnail,
         messageError, errorType, security, sendEncrypted);
}

void LightResourceInfo::init(const std::string& name_, const std::string& nameDisplay_,
                             bool isTraversable_, int64_t size_, int64_t date,
                             const std::string& contentType_, const Properties& properties_,
                             bool hasThumbnail_, const std::string& messageError_,
                             const ErrorType& errorType_, int32_t security_, bool sendEncrypted_) {
    // Tested before the first assignment. As init runs inside a constructor, the exception means
    // that no object comes into being.
    if (name_.empty()) throw invalid_argument_exception("Empty name");
    name = name_;
    nameDisplay = nameDisplay_;
    traversable = isTraversable_;
    // Every negative size becomes -1, so -7 is stored as -1 while 0 stays 0. Both fields start out
    // equal; their setters later change them separately.
    size = lastServerSize = size_ < 0 ? -1 : size_;
    // Unlike the size, the date is stored as given, negative values included.
    dateLastModified = lastServerDateLastModified = date;
    contentType = contentType_;
    messageError = messageError_;
    errorType = errorType_;
    properties = properties_;
    hasThumbnail = hasThumbnail_;
    security = security_;
    sendEncrypted = sendEncrypted_;
}

namespace {

void addBool(JsonNode* object, const char* name, bool value) {
    Json::addToObject(object, name, Json::createBool(value ? 1 : 0));
}
void addNumber(JsonNode* object, const char* name, int64_t value) {
    Json::addToObject(object, name, Json::createNumber(value));
}

}  // namespace

// Each call appends one member, so the place of a line here is its place in the output. A new
// member also needs a read in fromJSON if it is to survive a round trip.
JsonNode* LightResourceInfo::toJSON() const {
    JsonNode* o = Json::createObject();
    Json::addStringMember(o, "name", name);
    Json::addStringMember(o, "nameDisplay", nameDisplay);
    addBool(o, "isTraversable", traversable);
    addNumber(o, "size", size);
    addNumber(o, "lastServerSize", lastServerSize);
    addNumber(o, "dateLastModified", dateLastModified);
    addNumber(o, "lastServerDateLastModified", lastServerDateLastModified);
    addBool(o, "authRequired", authRequired);
    addBool(o, "cache", cache);
    addBool(o, "shareable", shareable);
    // Icon and sort type go out as names, not as the int32_t values held in the fields; fromJSON
    // turns the names back into numbers.
    Json::addToObject(o, "iconType", Json::createString(ResourceType::toString(iconType)));
    Json::addToObject(o, "sortType", Json::createString(SortType::toString(sortType)));
    addBool(o, "searchable", searchable);
    addBool(o, "sendEncrypted", sendEncrypted);
    addBool(o, "hidden", hidden);
    addBool(o, "writable", writable);
    addBool(o, "deleteable", deleteable);
    addBool(o, "renamable", renamable);
    addBool(o, "copyable", copyable);
    addBool(o, "locked", locked);
    addBool(o, "lockOwner", lockOwner);
    addBool(o, "shared", shared);
    addBool(o, "atomicShared", atomicShared);
    addBool(o, "atomicEditShared", atomicEditShared);
    addBool(o, "virtualSize", virtualSize);
    addBool(o, "randomWrite", randomWrite);
    addBool(o, "viewOnly", viewOnly);
    addBool(o, "hasRevisionSupport", hasRevisionSupport);
    addBool(o, "nodeProvider", nodeProvider);
    addBool(o, "nodeProviderOffline", nodeProviderOffline);
    addBool(o, "nodeProviderDisabled", nodeProviderDisabled);
    Json::addStringMember(o, "folderIconName", folderIconName);
    // Left out when the map is empty, so a reader has to take a missing "propertiesInt" as no
    // properties.
    if (!properties.empty()) Json::addToObject(o, "propertiesInt", Json::fromMap(properties));
    Json::addStringMember(o, "contentType", contentType);
    Json::addStringMember(o, "messageError", messageError);
    // Both members come from the one errorType field, which is why fromJSON gets by with the name
    // alone.
    Json::addStringMember(o, "errorType", errorType.getName());
    Json::addStringMember(o, "errorCode", errorType.getCode());
    addBool(o, "hasThumbnail", hasThumbnail);
    return o;
}

// Keeps the order of the list; an empty list gives an empty array, not null.
JsonNode* LightResourceInfo::listToJSON(const std::list<LightResourceInfo>& list) {
    JsonNode* array = Json::createArray();
    for (const LightResourceInfo& info : list) Json::addToArray(array, info.toJSON());
    return array;
}

JsonNode* LightResourceInfo::mapToJSON(const std::map<std::string, LightResourceInfo>& map) {
    JsonNode* object = Json::createObject();
    // The member name is the map's key, which need not equal the entry's own name. std::map
    // iterates in sorted order, so entries put in as "b", "a" come out as "a", "b".
    for (const auto& entry : map) Json::addToObject(object, entry.first.c_str(), entry.second.toJSON());
    return object;
}

// The new tree goes straight to printTree and no pointer to it is kept here.
std::string LightResourceInfo::toString() const { return printTree(toJSON()); }

LightResourceInfo LightResourceInfo::fromJSON(const std::string& text) {
    const JsonTree tree = parseTree(text);
    if (!tree) return LightResourceInfo();
    // tree holds the nodes until the return. The description has its own copies of the strings, so
    // nothing in it points into the tree afterwards.
    return fromJSON(tree.get());
}

// Values are stored as read, without init's clamping: a "size" of -7 stays -7 here, where a
// constructor would make it -1.
LightResourceInfo LightResourceInfo::fromJSON(const JsonNode* n) {
    LightResourceInfo r;
    // The three helpers pass the field's current value as the fallback, so an absent member leaves
    // the default in place: without "writable" the entry stays writable.
    auto flag = [n](const char* key, bool& field) { field = Json::getBool(n, key, field); };
    auto number = [n](const char* key, int64_t& field) { field = Json::getInt(n, key, field); };
    auto text = [n](const char* key, std::string& field) { field = Json::getString(n, key, field); };
    text("name", r.name);
    text("nameDisplay", r.nameDisplay);
    flag("isTraversable", r.traversable);
    number("size", r.size);
    // Read on its own, not derived from "size": a text with only "size": 10 gives a size of 10 and
    // a lastServerSize of 0.
    number("lastServerSize", r.lastServerSize);
    number("dateLastModified", r.dateLastModified);
    number("lastServerDateLastModified", r.lastServerDateLastModified);
    flag("authRequired", r.authRequired);
    flag("cache", r.cache);
    flag("shareable", r.shareable);
    // When the member is absent, the name of the current value is parsed like a received one, so
    // toString and fromString have to agree on the default's name.
    r.iconType = ResourceType::fromString(Json::getString(n, "iconType", ResourceType::toString(r.iconType)));
    r.sortType = SortType::fromString(Json::getString(n, "sortType", SortType::toString(r.sortType)));
    flag("searchable", r.searchable);
    flag("sendEncrypted", r.sendEncrypted);
    flag("hidden", r.hidden);
    flag("writable", r.writable);
    flag("deleteable", r.deleteable);
    flag("renamable", r.renamable);
    flag("copyable", r.copyable);
    flag("locked", r.locked);
    flag("lockOwner", r.lockOwner);
    flag("shared", r.shared);
    flag("virtualSize", r.virtualSize);
    flag("randomWrite", r.randomWrite);
    flag("viewOnly", r.viewOnly);
    flag("hasRevisionSupport", r.hasRevisionSupport);
    flag("nodeProvider", r.nodeProvider);
    flag("nodeProviderOffline", r.nodeProviderOffline);
    flag("nodeProviderDisabled", r.nodeProviderDisabled);
    flag("atomicShared", r.atomicShared);
    flag("atomicEditShared", r.atomicEditShared);
    text("contentType", r.contentType);
    text("messageError", r.messageError);
    text("folderIconName", r.folderIconName);
    // An exception for an unknown name leaves the function here, and the partly filled description
    // is dropped with it.
    r.errorType = ErrorType::fromString(Json::getString(n, "errorType", r.errorType.getName()));
    flag("hasThumbnail", r.hasThumbnail);
    // The name stays non-empty whatever the text says.
    if (r.name.empty()) r.name = "empty";
    return r;
}

// The message decides between two forms. With one, only name, message and error type are printed;
// without one, everything else is, but an error type set without a message does not show.
std::ostream& operator<<(std::ostream& os, const LightResourceInfo& i) {
    if (!i.getMessageError().empty()) {
        return os << "LightResourceInfo: name='" << i.getName() << "' , messageError="
                  << i.getMessageError() << ", error Type=" << i.getErrorType().getName();
    }
    // Spells flags out, as a stream prints a bool as 1 or 0 unless told otherwise.
    auto b = [](bool v) { return v ? "true" : "false"; };
    os << "LightResourceInfo: name='" << i.getName() << " [" << i.getNameDisplay() << "]' "
       << ", isTraversable=" << b(i.isTraversable()) << ", hidden=" << b(i.isHidden())
       << ", size=" << i.getSize() << ", last server size=" << i.getLastServerSize()
       << ", date=" << i.getDateLastModified()
       << ", last server date=" << i.getLastServerDateLastModified()
       << ", hasThumbnail=" << b(i.isHasThumbnail()) << ", authRequired=" << b(i.isAuthRequired())
       << ", cache=" << b(i.isCache()) << ", shareable=" << b(i.isShareable())
       << ", searchable=" << b(i.isSearchable()) << ", security=" << i.getSecurity()
       << ", send encrypted=" << b(i.isSendEncrypted()) << ", deletable=" << b(i.isDeleteable())
       << ", writable=" << b(i.isWritable()) << ", renamable=" << b(i.isRenamable())
       << ", copyable=" << b(i.isCopyable()) << ", random writes=" << b(i.isRandomWrite())
       << ", locked=" << b(i.isLocked()) << ", lock owner=" << b(i.isLockOwner())
       << ", shared=" << b(i.isShared()) << ", atomicShared=" << b(i.isAtomicShared())
       << ", atomicEditShared=" << b(i.isAtomicEditShared())
       << ", virtual size=" << b(i.isVirtualSize()) << ", view only=" << b(i.isViewOnly())
       << ", revision support=" << b(i.isHasRevisionSupport())
       << ", provider node=" << b(i.isNodeProvider())
       << ", provider offline=" << b(i.isNodeProviderOffline())
       << ", provider disabled=" << b(i.isNodeProviderDisabled())
       << ", folder identity=" << i.getFolderIconName() << ", iconType=" << i.getIconType()
       << ", sortType=" << i.getSortType() << ", mimeType=" << i.getContentType() << ", props=[";
    // Puts the separator before every entry but the first: a=1 and b=2 print as props=[a=1, b=2],
    // and an empty map as props=[].
    bool first = true;
    for (const auto& p : i.getProperties()) {
        os << (first ? "" : ", ") << p.first << "=" << p.second;
        first = false;
    }
    return os << "]";
}

}  // namespace tov_shared
