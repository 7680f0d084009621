// Feeds one frame's text to the command envelope and to every parameter
// record's reader, as the control session does with each command frame.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "shared/lightAPI/Command.h"
#include "shared/lightAPI/LightResourceInfo.h"

using namespace tov_shared;

// Each input goes unchanged to the log masking, the envelope and then the readers, and the results
// are dropped: a finding is a crash, a sanitizer report or an escaping exception. Readers that may
// refuse a text with std::logic_error have a try block each, so one refusal does not keep the
// input from the next.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Built with its length, so zero bytes inside the input stay in the text.
    const std::string text(reinterpret_cast<const char*>(data), size);
    Command::maskedForLog(text);
    try {
        Command::fromJSON(text);
    } catch (const std::logic_error&) {
    }
    try {
        GetResourceParams::fromJSON(text);
    } catch (const std::logic_error&) {
    }
    try {
        GetInfoParams::fromJSON(text);
    } catch (const std::logic_error&) {
    }
    try {
        SearchStartParams::fromJSON(text);
    } catch (const std::logic_error&) {
    }
    try {
        LightResourceInfo::fromJSON(text);
    } catch (const std::logic_error&) {
    }
    // From here on no exception is expected: one thrown for any input leaves the target and ends
    // the run.
    GetChildrenParams::fromJSON(text);
    GetAuthenticateParams::fromJSON(text);
    SetPasswordParams::fromJSON(text);
    SearchUpdateParams::fromJSON(text);
    GetResourceAuthorizeParams::fromJSON(text);
    GetAddDirectoryParams::fromJSON(text);
    GetDeleteResourceParams::fromJSON(text);
    GetCopyResourceParams::fromJSON(text);
    GetMonitorUpdateParams::fromJSON(text);
    GetDataMonitorUpdateParams::fromJSON(text);
    GetUpdateResourceParams::fromJSON(text);
    GetRevisionListParams::fromJSON(text);
    AddResourceParams::fromJSON(text);
    return 0;
}
