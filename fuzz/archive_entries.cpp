// The judgement of update archive entries: the first four bytes are the zip
// external attributes, the rest the stored name, judged under the core and
// the module rules.
#include <cstdint>
#include <string>

#include "updater/ArchiveEntries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    tov_shared::archive_entries::Entry entry;
    entry.externalAttributes = static_cast<uint32_t>(data[0]) << 24 | static_cast<uint32_t>(data[1]) << 16 |
                               static_cast<uint32_t>(data[2]) << 8 | data[3];
    entry.name.assign(reinterpret_cast<const char*>(data + 4), size - 4);
    tov_shared::archive_entries::Rules rules;
    rules.installedVersion = "2.0.0";
    rules.appFolder = "vessolinapp";
    rules.logFolder = "logs";
    const auto core = tov_shared::archive_entries::judge(entry, rules);
    rules.optional = true;
    const auto module = tov_shared::archive_entries::judge(entry, rules);
    // Nothing a module refuses is accepted for the core.
    if (module.verdict == tov_shared::archive_entries::Verdict::Refused &&
        core.verdict == tov_shared::archive_entries::Verdict::Accepted)
        __builtin_trap();
    (void)tov_shared::archive_entries::fileMode(entry.externalAttributes);
    (void)tov_shared::archive_entries::isOwnerOnlyName(entry.name);
    return 0;
}
