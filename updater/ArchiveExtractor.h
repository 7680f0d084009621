// Unpacking of one downloaded update archive (zip, through minizip). The
// whole entry list is judged first (archive_entries); only then is anything
// written, into a fresh staging folder, with fixed modes, files opened
// without following links, and each entry's CRC checked. An archive whose
// declared sizes sum above 4 GiB or above the file system's free space less
// a margin is refused, and an entry that yields more than its header
// declares fails. The archive file is deleted on every path. Main thread only.
#pragma once

#include <string>

namespace tov_shared {

// Staging folder of a core archive: beside the archive, in the installation folder.
std::string coreStagingFolder(const std::string& archivePath);

// optional false (core): unpacks into coreStagingFolder(archivePath), refusing
// an archive that carries "vessolin." + installedVersion, and sets
// agentExecutable to the path of the staged "vessolin.N.N.N" (unchanged when
// there is none). optional true: unpacks into targetFolder, which must not
// exist yet. True when every entry was unpacked and verified; on false
// nothing of the archive is left behind, and versionConflict (when given)
// tells whether the archive was refused for carrying the installed version.
bool extractArchive(const std::string& archivePath, const std::string& installedVersion,
                    std::string& agentExecutable, bool optional, const std::string& targetFolder,
                    bool* versionConflict = nullptr);

}  // namespace tov_shared
