// A Samba configuration as the share list reads it: sections, includes (the
// input may include itself), user lists and booleans, then the access checks
// over what was parsed.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/File.h"
#include "common/User.h"
#include "common/ZLog.h"
#include "config/SMBConfig.h"
#include "fuzz/FuzzSupport.h"

using namespace tov_shared;

namespace {
fuzz_support::ScratchDir& scratch() {
    static fuzz_support::ScratchDir dir;
    return dir;
}
// An account that failed its check: substitutions and lists see its name, and
// nothing changes the thread's identity.
const User& account() {
    static User user("vessolin-fuzz-nobody", "", "", false);
    return user;
}
}  // namespace

// The account's failed check waits out PAM's delays: here, not in a run.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Silent: with no log consumer running, every line would be kept.
    ZLog::setReportingLevel(LOG_FATAL + 1);
    account();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = scratch().file("smb.conf");
    fuzz_support::writeFile(path, data, size);
    SMBConfig config;
    config.parse(account(), path);
    const std::string text(reinterpret_cast<const char*>(data), size);
    SMBConfig::parseUserList(text);
    SMBConfig::substituteVariables(account(), text);
    SMBConfig::parseSambaBool(text, true);
    config.getPreliminaryShares(account());
    for (const SMBShare& share : config.getShares()) {
        SMBShare found;
        const std::string name = share.getName();
        config.findShare(name + "/x", found, &account());
        config.checkAccess("/" + name + "/x", File(scratch().path), account(), true);
        config.checkAccess("/" + name + "/x", File(scratch().path), account(), false);
    }
    return 0;
}
