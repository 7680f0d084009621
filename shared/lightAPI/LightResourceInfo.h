// The description of one file, folder or virtual entry as the service
// receives it. The member order of toJSON is part of the wire format.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <ostream>
#include <string>

#include "shared/lightAPI/ResourceType.h"
#include "shared/lightAPI/Vocabulary.h"

namespace tov_shared {

struct JsonNode;

// A plain value: copying it copies all strings and properties, and it owns no JSON nodes. The
// setters only store what they are given, without checks and without touching related fields, so
// rules that span several fields are up to the caller.
class LightResourceInfo {
public:
    using Properties = std::map<std::string, std::string>;

    // Gives an entry named "empty" of size 0, not an entry without a name.
    LightResourceInfo();
    // For an entry without an error. Flags that are not parameters, such as hidden or writable,
    // start at their member defaults and are changed through the setters afterwards.
    LightResourceInfo(const std::string& name, const std::string& nameDisplay, bool isTraversable,
                      int64_t size, int64_t date, const std::string& contentType,
                      const Properties& properties, bool hasThumbnail, int32_t security,
                      bool sendEncrypted);
    // For an entry that stands for a failure: the size is -1 and the display name is empty, so
    // getDisplayName gives the name.
    LightResourceInfo(const std::string& name, const std::string& messageError,
                      const ErrorType& errorType);
    // The full form, the one constructor that takes both a description and an error.
    LightResourceInfo(const std::string& name, const std::string& nameDisplay, bool isTraversable,
                      int64_t size, int64_t date, const std::string& contentType,
                      const Properties& properties, bool hasThumbnail,
                      const std::string& messageError, const ErrorType& errorType,
                      int32_t security, bool sendEncrypted);

    const std::string& getName() const { return name; }
    // Skips the test for an empty name that the constructors make, so the caller has to pass a
    // non-empty one.
    void setName(const std::string& v) { name = v; }
    const std::string& getNameDisplay() const { return nameDisplay; }
    void setNameDisplay(const std::string& v) { nameDisplay = v; }
    // The name to show: with name "a.txt" it gives "a.txt" while nameDisplay is empty and "Report"
    // once that is set to "Report". toJSON writes the raw nameDisplay instead, which may be empty.
    const std::string& getDisplayName() const { return nameDisplay.empty() ? name : nameDisplay; }
    bool isTraversable() const { return traversable; }
    void setTraversable(bool v) { traversable = v; }
    bool isHidden() const { return hidden; }
    void setHidden(bool v) { hidden = v; }
    int64_t getSize() const { return size; }
    // Leaves lastServerSize alone: an entry built with size 4 and then given setSize(10) has size
    // 10 and lastServerSize 4. Negative values are not turned into -1 here.
    void setSize(int64_t v) { size = v; }
    int64_t getLastServerSize() const { return lastServerSize; }
    void setLastServerSize(int64_t v) { lastServerSize = v; }
    int64_t getDateLastModified() const { return dateLastModified; }
    // Likewise changes only this date; lastServerDateLastModified keeps its value until its own
    // setter is called.
    void setDateLastModified(int64_t v) { dateLastModified = v; }
    int64_t getLastServerDateLastModified() const { return lastServerDateLastModified; }
    void setLastServerDateLastModified(int64_t v) { lastServerDateLastModified = v; }
    const std::string& getContentType() const { return contentType; }
    void setContentType(const std::string& v) { contentType = v; }
    const std::string& getFolderIconName() const { return folderIconName; }
    void setFolderIconName(const std::string& v) { folderIconName = v; }
    // Has no setter: the message and the error type come from a constructor or from fromJSON. A
    // non-empty message also switches operator<< to its short form.
    const std::string& getMessageError() const { return messageError; }
    const ErrorType& getErrorType() const { return errorType; }
    const Properties& getProperties() const { return properties; }
    // Replaces the whole map, dropping entries added earlier with setProperty.
    void setProperties(const Properties& v) { properties = v; }
    // Adds the key or overwrites its value; the other properties stay.
    void setProperty(const std::string& key, const std::string& value) { properties[key] = value; }
    bool isHasThumbnail() const { return hasThumbnail; }
    void setHasThumbnail(bool v) { hasThumbnail = v; }
    bool isAuthRequired() const { return authRequired; }
    void setAuthRequired(bool v) { authRequired = v; }
    bool isCache() const { return cache; }
    void setCache(bool v) { cache = v; }
    bool isShareable() const { return shareable; }
    void setShareable(bool v) { shareable = v; }
    // Held as a number here, but written to and read from JSON as a name, as is the sort type.
    int32_t getIconType() const { return iconType; }
    void setIconType(int32_t v) { iconType = v; }
    int32_t getSortType() const { return sortType; }
    void setSortType(int32_t v) { sortType = v; }
    bool isSearchable() const { return searchable; }
    void setSearchable(bool v) { searchable = v; }
    // Shown by operator<< but not part of toJSON, so it does not travel with the description and
    // is 0 after fromJSON.
    int32_t getSecurity() const { return security; }
    void setSecurity(int32_t v) { security = v; }
    bool isSendEncrypted() const { return sendEncrypted; }
    void setSendEncrypted(bool v) { sendEncrypted = v; }
    bool isDeleteable() const { return deleteable; }
    void setDeleteable(bool v) { deleteable = v; }
    bool isWritable() const { return writable; }
    void setWritable(bool v) { writable = v; }
    bool isRenamable() const { return renamable; }
    void setRenamable(bool v) { renamable = v; }
    bool isCopyable() const { return copyable; }
    void setCopyable(bool v) { copyable = v; }
    bool isLocked() const { return locked; }
    void setLocked(bool v) { locked = v; }
    bool isLockOwner() const { return lockOwner; }
    void setLockOwner(bool v) { lockOwner = v; }
    bool isRandomWrite() const { return randomWrite; }
    void setRandomWrite(bool v) { randomWrite = v; }
    bool isShared() const { return shared; }
    void setShared(bool v) { shared = v; }
    bool isAtomicShared() const { return atomicShared; }
    void setAtomicShared(bool v) { atomicShared = v; }
    bool isAtomicEditShared() const { return atomicEditShared; }
    void setAtomicEditShared(bool v) { atomicEditShared = v; }
    bool isVirtualSize() const { return virtualSize; }
    void setVirtualSize(bool v) { virtualSize = v; }
    bool isViewOnly() const { return viewOnly; }
    void setViewOnly(bool v) { viewOnly = v; }
    bool isHasRevisionSupport() const { return hasRevisionSupport; }
    void setHasRevisionSupport(bool v) { hasRevisionSupport = v; }
    bool isNodeProvider() const { return nodeProvider; }
    void setNodeProvider(bool v) { nodeProvider = v; }
    bool isNodeProviderOffline() const { return nodeProviderOffline; }
    void setNodeProviderOffline(bool v) { nodeProviderOffline = v; }
    bool isNodeProviderDisabled() const { return nodeProviderDisabled; }
    void setNodeProviderDisabled(bool v) { nodeProviderDisabled = v; }

    // New nodes, owned by the caller.
    JsonNode* toJSON() const;
    static JsonNode* listToJSON(const std::list<LightResourceInfo>& list);
    static JsonNode* mapToJSON(const std::map<std::string, LightResourceInfo>& map);
    // The text of toJSON, which fromJSON can read; operator<< gives a different, free-form line.
    std::string toString() const;
    // An unknown "errorType" name throws invalid_argument_exception; text
    // that is not JSON gives the default description.
    static LightResourceInfo fromJSON(const JsonNode* node);
    static LightResourceInfo fromJSON(const std::string& text);

private:
    // For the constructors only: the fields it does not set keep their
    // member defaults.
    // Throws invalid_argument_exception "Empty name".
    void init(const std::string& name, const std::string& nameDisplay, bool isTraversable,
              int64_t size, int64_t date, const std::string& contentType,
              const Properties& properties, bool hasThumbnail, const std::string& messageError,
              const ErrorType& errorType, int32_t security, bool sendEncrypted);

    // Not empty after any constructor or fromJSON.
    std::string name;
    std::string nameDisplay;
    bool traversable = false;
    bool hidden = false;
    // -1 after construction with a negative size.
    int64_t size = 0;
    int64_t lastServerSize = 0;
    int64_t dateLastModified = 0;
    int64_t lastServerDateLastModified = 0;
    std::string contentType;
    std::string folderIconName;
    std::string messageError;
    // The constructors without an error parameter set ERROR_TYPE_NOT_SET.
    ErrorType errorType;
    Properties properties;
    bool hasThumbnail = false;
    // init sets neither this field nor those below it, except security and sendEncrypted, nor
    // hidden and folderIconName above. Their initializers are therefore what a new entry reports
    // and what fromJSON assumes for absent members, so changing one changes the output of every
    // caller that does not use the setter.
    bool authRequired = false;
    bool cache = true;
    bool shareable = true;
    int32_t iconType = ResourceType::DEFAULT;
    int32_t sortType = SortType::ALPHA;
    bool searchable = true;
    int32_t security = 0;
    bool sendEncrypted = false;
    // What may be done with an entry is allowed unless switched off, here and in the next three
    // fields.
    bool deleteable = true;
    bool writable = true;
    bool renamable = true;
    bool copyable = true;
    bool locked = false;
    bool lockOwner = false;
    bool randomWrite = true;
    bool shared = false;
    bool atomicShared = false;
    bool atomicEditShared = false;
    bool virtualSize = false;
    // Independent of the other flags: setViewOnly(true) leaves writable and randomWrite as they
    // were.
    bool viewOnly = false;
    bool hasRevisionSupport = false;
    bool nodeProvider = false;
    bool nodeProviderOffline = false;
    bool nodeProviderDisabled = false;
};

std::ostream& operator<<(std::ostream& os, const LightResourceInfo& info);

}  // namespace tov_shared
