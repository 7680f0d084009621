/*
 * Lists what lies directly under a virtual path: share labels, network servers, UPnP objects,
 * report entries or the contents of a local folder. getChildren first gathers names and notes in a
 * Source what kind they are, then settles which range of them to describe, and last turns each
 * name in that range into an entry. The names of a local folder come from generateFileList, which
 * the tree walks of the meta commands use too. Vectors filled beside the names are read by the
 * same index, so names must keep its order and length between the steps. On a long local page a
 * helper thread fills probes for the second half, and these are read only after it has been
 * joined.
 */
#include <fcntl.h>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/system/error_code.hpp>
#include <exception>
#include <list>
#include <system_error>

#include "common/Descriptor.h"
#include "common/ThreadOwner.h"
#include "common/TimeTools.h"
#include "common/ZLog.h"
#include "common/local_config.h"
#include "config/DataHandler.h"
#include "device/ISMBManager.h"
#include "network/INetworkManager.h"
#include "reports/Reports.h"
#include "shared/lightAPI/ResourceType.h"
#include "shared/lightAPI/TransferRules.h"
#include "shared/resource/FileResourceHandler.h"
#include "shared/resource/PathRules.h"
#include "upnp/UPNPManager.h"

namespace tov_shared {

namespace {

const char* const PAGINATION_ERROR =
    "Invalid argument (pagination) passed to getChildren. Probable cause, request from previous session";
const char* const NETWORK_NOT_FOUND = "Network resource not found: ";
// The page length from which a second thread probes half of the entries:
// below it, starting the thread costs about what it saves.
constexpr int64_t SHARED_PROBES_FROM = 256;

using boost::algorithm::iequals;
using boost::algorithm::starts_with;

std::string quoted(const std::string& path) { return "\"" + path_rules::printable(path) + "\""; }

// What the listing's names stand for.
enum class Source { Shares, Servers, Network, Media, MediaObjects, Local, None };

}  // namespace

// Appends to names without clearing it. The pager reads the directory first and the filters run on
// its result afterwards, so a page can hold fewer names than were asked for: if the pager finds
// 100 and 3 of them are blocked, 97 are appended. An empty or short page therefore does not mean
// that the folder has ended; only the returned position tells where to go on.
int64_t FileResourceHandler::generateFileList(const std::string& virtualPath, const File& folder,
                                              std::vector<std::string>& names, bool includeHidden,
                                              const std::optional<LightPagination>& pagination) {
    const int64_t start = pagination ? pagination->getStart() : 0;
    const int64_t count = pagination ? pagination->getCount() : 0;
    ZLOG_INFO << "Generate file list for " << path_rules::printable(virtualPath) << ", start=" << start
              << ", count=" << count;
    const int64_t started = TimeTools::nowMillis();
    bool error = false;
    std::vector<std::string> found;
    // Both a missing pagination and a count of zero or less reach the pager as 0, which sets no
    // limit. The cast to an unsigned type comes after the sign test, since a negative count would
    // otherwise turn into a huge one.
    const int64_t next = pager.list(folder.getPath(), includeHidden, start,
                                    count > 0 ? static_cast<uint64_t>(count) : 0, found, error);
    if (error) throw general_file_exception("Error encountered during list of " + virtualPath);
    ZLOG_INFO << "(TIME) Generate list for " << found.size() << " items required "
              << (TimeTools::nowMillis() - started) / 1000.0 << " seconds";

    const CfgSettings& settings = *DataHandler::getSettings();
    names.reserve(names.size() + found.size());
    const std::string base = folder.getPath();
    std::string child;
    for (std::string& name : found) {
        // Both filters work on the child's full local path, written into one string that is reused
        // for each name. The Samba check is also given the virtual path, because its rules are
        // asked with both.
        File::joinInto(base, name, child);
        if (settings.isBlockedPath(child)) {
            ZLOG_INFO << "Filtering out blocked path: " << path_rules::printable(child);
            continue;
        }
        if (smbManager && !smbManager->canRead(File::join(virtualPath, name), child)) {
            ZLOG_INFO << "Filtering out SMB hidden file: " << path_rules::printable(child);
            continue;
        }
        // The name is moved out of found, so this has to stay the last use of it in the loop.
        names.push_back(std::move(name));
    }
    // This is the pager's own position, untouched by the filters. Deriving it from the number of
    // names kept would make the next page start too early and repeat entries.
    return next;
}

// With paged set, a local folder is read only from the pagination's start and the position to
// resume at goes into the reply; without it, the whole folder is read and the pagination picks a
// range from the names. The other sources gather their names the same way in both cases, and their
// resume position stays 0.
GetChildrenResponse FileResourceHandler::getChildren(const std::string& path, LightPagination pagination,
                                                     bool paged) {
    std::vector<std::string> names;
    // The network manager's descriptions, in the order of names.
    std::vector<LightResourceInfo> networkInfos;
    std::string networkLocation;
    std::vector<LightResourceInfo> mediaObjects;
    int64_t mediaTotal = 0;
    Source source = Source::None;
    int64_t pageToken = 0;
    File folder;

    if (sharesMode && isVirtualRoot(path)) {
        names = rescanShares();
        source = Source::Shares;
    } else {
        // The order matters here: mapNetworkPath replaces an SMB location by its mount path in
        // place, and mapped is read from it afterwards. A mounted share thus carries an ordinary
        // local path and ends up in the last branch, while an SMB location that stayed without a
        // mount keeps its prefix and is handled as a network one.
        File location = mapVirtualPathRescan(path);
        const bool mounted = mapNetworkPath(location, path);
        const std::string mapped = location.getPath();
        if (!mounted && starts_with(mapped, local_config::NETWORK_PREFIX)) {
            if (iequals(mapped, local_config::NETWORK_PREFIX)) {
                names = getServerNames();
                source = Source::Servers;
            } else {
                // Without a network manager no server is known.
                if (!networkManager)
                    throw file_not_found_exception(NETWORK_NOT_FOUND + path_rules::printable(path));
                names = networkManager->getChildren(mapped, path, networkInfos);
                networkLocation = mapped;
                source = Source::Network;
            }
        } else if (starts_with(mapped, local_config::UPNP_PREFIX)) {
            const ContentInterface& media = UPNPManager::getInstance()->getContentInterface();
            if (iequals(mapped, local_config::UPNP_PREFIX)) {
                names = media.getServerNames();
                source = Source::Media;
            } else {
                // The server pages itself: the reply is the window.
                if (pagination.getStart() < 0 || pagination.getCount() < 0)
                    throw invalid_argument_exception(PAGINATION_ERROR);
                // The server's own total goes into mediaTotal, while names and mediaObjects
                // receive just the objects of this reply. Asking for 50 objects of a container
                // with 1200 gives 50 entries and a child count of 1200. Both vectors grow
                // together, so an object's index is the same in each.
                for (const UPNPFile& object :
                     media.browse(mapped, pagination.getStart(), pagination.getCount(), mediaTotal)) {
                    LightResourceInfo entry = object.toResourceInfo(THUMBNAILS_ALL);
                    entry.setSecurity(security);
                    entry.setSendEncrypted(
                        TransferRules::needsEncryption(false, security, mapped + "/" + entry.getNameDisplay()));
                    names.push_back(entry.getName());
                    mediaObjects.push_back(std::move(entry));
                }
                source = Source::MediaObjects;
            }
        } else if (starts_with(mapped, local_config::REPORT_PREFIX)) {
            // A report location has no names of its own. What it lists is added by the Reports
            // call at the end.
            source = Source::None;
        } else {
            folder = location;
            source = Source::Local;
            const std::string display = location.getDisplayName();
            // Both flags start as true so that a status call which throws on a folder that is not
            // mounted does not pass for a missing folder. The listing is then tried all the same,
            // and its failure is reported as a folder not accessible for listing. On a mounted
            // share the same failure is reported at once as a login failure.
            bool exists = true;
            bool directory = true;
            try {
                exists = location.exists();
                directory = exists && location.isDirectory();
            } catch (const boost::system::error_code& error) {
                ZLOG_WARNING << "exception caught when doing file.exists() call for: " << mapped
                             << ", error code = " << error.value();
                if (mounted) {
                    ZLOG_WARNING << "throwing network_authentication_exception exception: Login failure for server share: "
                                 << mapped;
                    throw network_authentication_exception("Login failure for server: " + error.message());
                }
            }
            if (!exists) {
                ZLOG_WARNING << "Folder does not exist: " << mapped;
                throw traversable_exception("Folder " + display + " does not exist");
            }
            if (!directory) {
                ZLOG_WARNING << "Not a folder: " << mapped;
                throw general_file_exception("File " + display + " is not a directory");
            }
            ZLOG_INFO << "Reading children for " << quoted(mapped);
            try {
                // Hidden entries are asked for here without condition. Whatever goes wrong while
                // reading reaches the caller as file_access_exception, so the more general
                // exception that generateFileList throws does not leave this method.
                pageToken = generateFileList(path, location, names, true,
                                             paged ? std::optional<LightPagination>(pagination) : std::nullopt);
            } catch (const std::exception& e) {
                ZLOG_WARNING << "Processing children for " << mapped << ", error=" << e.what();
                throw file_access_exception("File " + display + " is not accessible for listing");
            }
            ZLOG_INFO << names.size() << " qualified child(ren) found for " << quoted(mapped);
        }
    }

    // A paged listing is already its page.
    const bool windowed = paged || source == Source::MediaObjects;
    const int64_t total = static_cast<int64_t>(names.size());
    int64_t start = 0;
    int64_t end = total;
    // For a listing that is not yet a page, window narrows start and end to the requested range
    // and its false result ends the request. A page keeps the full range from 0 to total, because
    // the pagination's start was already applied when the names were read; applying it again would
    // skip entries.
    if (!windowed && !pagination.window(total, start, end)) throw invalid_argument_exception(PAGINATION_ERROR);

    std::list<LightResourceInfo> entries;
    FolderRights rights;
    // Each entry is resolved from the folder, not walked to from the root
    // again. Opened for lookups only, this needs what the full path needs
    // up to the folder; where it fails, the full paths answer as before.
    Descriptor lookups(-1);
    // Each entry's path as File(folder.child(name)) holds it, written over
    // the last one's.
    const std::string base = File(folder.getPath()).getPath();
    std::string entryPath;
    // A long page's second half is probed by a helper thread while this one
    // describes the first: the kernel's answers are most of a listing's
    // time. The helper is a clone of this thread, so it asks under the same
    // file-system identity; it only fills its probes, and everything else
    // (descriptions, log lines) stays here, in the entries' order.
    std::vector<EntryProbe> probes;
    // When probedFrom equals end there are no probes: the loop never reaches that index, and each
    // entry is looked up by this thread.
    int64_t probedFrom = end;
    bool probed = false;
    // Declared after the names, rights, descriptor and probes that its thread refers to, so it is
    // destroyed before them if an exception leaves the method. Keep that order when adding
    // anything the thread uses.
    ThreadOwner helper;
    if (source == Source::Local) {
        rights = folderRights(folder.getPath());
        lookups.fd = ::open(folder.getPath().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        // The descriptor must be in rights before the helper starts, since the helper reads rights
        // by reference and without a lock.
        if (lookups.fd >= 0) rights.fd = lookups.fd;
        if (end - start >= SHARED_PROBES_FROM) {
            // A page of 301 names starting at 0 gives probedFrom 150: this thread looks up entries
            // 0 to 149, and the helper fills probes 0 to 150 for entries 150 to 300.
            probedFrom = start + (end - start) / 2;
            probes.resize(static_cast<size_t>(end - probedFrom));
            try {
                helper.start([&rights, &names, &base, &probes, &probed, probedFrom] {
                    std::string path;
                    for (size_t k = 0; k < probes.size(); ++k) {
                        const std::string& name = names[static_cast<size_t>(probedFrom) + k];
                        File::joinInto(base, name, path);
                        probeEntry(rights, path, name, probes[k]);
                    }
                    // Set after the last probe, so it stays false if the thread ends early. It is
                    // a plain bool because this thread reads it only after joinAll, which orders
                    // the two accesses.
                    probed = true;
                });
            } catch (const std::system_error& e) {
                ZLOG_WARNING << "Listing " << quoted(folder.getPath()) << " on one thread: " << e.what();
                probedFrom = end;
            }
        }
    }
    for (int64_t i = start; i < end; ++i) {
        // Reached once at most, at the first entry of the helper's half. Joining any later would
        // let the loop read a probe that is still being written.
        if (i == probedFrom) {
            helper.joinAll();
            // A helper that stopped short leaves the rest to this thread.
            if (!probed) probedFrom = end;
        }
        const std::string& name = names[static_cast<size_t>(i)];
        switch (source) {
            case Source::Shares: {
                ZLOG_INFO << "Processing virtual or network entry: " << name;
                LightResourceInfo entry = virtualEntry(name, ResourceType::DEFAULT, false, true);
                applyShareProperties(entry);
                entries.push_back(std::move(entry));
                break;
            }
            case Source::Servers: {
                ZLOG_INFO << "Processing virtual or network entry: " << name;
                LightResourceInfo entry = virtualEntry(name, ResourceType::SERVER, true, false);
                entry.setCopyable(false);
                entry.setWritable(false);
                entry.setDeleteable(false);
                entry.setRenamable(false);
                entries.push_back(std::move(entry));
                break;
            }
            case Source::Network: {
                ZLOG_INFO << "Processing virtual or network entry: " << name;
                // The manager returns names and descriptions separately; a name with no
                // description at its index yields no entry.
                if (static_cast<size_t>(i) >= networkInfos.size()) break;
                LightResourceInfo entry = networkInfos[static_cast<size_t>(i)];
                entry.setSecurity(security);
                entry.setSendEncrypted(TransferRules::needsEncryption(
                    false, security, networkLocation + "/" + entry.getDisplayName()));
                entries.push_back(std::move(entry));
                break;
            }
            case Source::Media:
                ZLOG_INFO << "Processing virtual or network entry: " << name;
                entries.push_back(virtualEntry(name, ResourceType::MEDIA, false, false));
                break;
            case Source::MediaObjects:
                entries.push_back(mediaObjects[static_cast<size_t>(i)]);
                break;
            case Source::Local: {
                File::joinInto(base, name, entryPath);
                // Probes are numbered from the start of the second half: with probedFrom 150,
                // entry 200 takes probe 50. A null probe makes describeLocal look the entry up
                // itself.
                const EntryProbe* probe = i < probedFrom ? nullptr : &probes[static_cast<size_t>(i - probedFrom)];
                // The first false keeps an entry with denied access from ending the whole listing;
                // it appears with an error description instead.
                entries.push_back(describeLocal(entryPath, name, false, false, rights, probe));
                break;
            }
            case Source::None:
                break;
        }
    }
    // For an unpaged request this counts all the names, not just the range described. For a paged
    // local folder it counts the names of this page.
    int64_t childCount = source == Source::MediaObjects ? mediaTotal : total;
    // Report entries belong to the first page only, whatever the paging.
    if (start == 0 && (!windowed || pagination.getStart() == 0))
        childCount += Reports::getInstance().listEntries(path, entries, security);
    return GetChildrenResponse(std::move(entries), static_cast<int32_t>(childCount), pageToken);
}

}  // namespace tov_shared
