// "shares.lst", the share list the utility script writes: any text gives the
// list it describes or the fixed list, never a crash.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/filesystem.hpp>

#include "agent/DesktopShares.h"
#include "common/FileTools.h"
#include "common/ZLog.h"
#include "common/User.h"
#include "config/DataHandler.h"
#include "fuzz/FuzzSupport.h"

using namespace tov_shared;

namespace {
fuzz_support::ScratchDir& scratch() {
    static fuzz_support::ScratchDir dir;
    return dir;
}
// An account that failed its check: its thread identity never changes.
User& account() {
    static User user("vessolin-fuzz-nobody", "", "", false);
    return user;
}
// One list for the run, as the agent keeps its list: its folders
// command (a script that is not there) then runs every 30 seconds, not for
// every input. Each read starts from a cleared Samba configuration and an
// empty list, so no input leaves anything to the next.
DesktopShares& list() {
    static DesktopShares shares(&account());
    return shares;
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Silent: with no log consumer running, every line would be kept.
    ZLog::setReportingLevel(LOG_FATAL + 1);
    FileTools::setPaths(scratch().file("vessolin.connector"), "vessolinapp");
    boost::filesystem::create_directory(FileTools::getAppPath());
    // No Samba configuration: the SMB collection stays empty.
    DataHandler::getSettings()->setSmbPath(scratch().file("no-smb.conf"));
    // The account's failed check waits out PAM's delays: here, not in a run.
    account();
    list();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_support::writeFile(FileTools::getAppPath() + "/shares.lst", data, size);
    list().readShareListFile();
    return 0;
}
