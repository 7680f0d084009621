// Lines of the notification channel and the service's replies: trigger
// events, the provisioning record and the server lookup's reply, parsed and
// written in their log forms.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "agent/ServerLookup.h"
#include "common/Exceptions.h"
#include "trigger/ProvisionWrapper.h"
#include "trigger/TriggerEvent.h"

using namespace tov_shared;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::ostringstream log;
    try {
        const TriggerEvent event = TriggerEvent::fromJSON(text);
        log << event;
    } catch (const invalid_argument_exception&) {
        // A line that names no known command: the channel's reader ends it.
    }
    const ProvisionWrapper provisioning = ProvisionWrapper::fromJSON(text);
    log << provisioning;
    const LookupCode code = LookupCode::parse(text);
    log << code;
    return 0;
}
