// SSDP datagrams as an endpoint passes them on: the text up to the first
// empty line, read into found, alive and lost events.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/ZLog.h"
#include "upnp/SSDP.h"

namespace {

class Sink : public tov_shared::SSDPListener {
public:
    void rootDeviceFound(tov_shared::URL location, boost::asio::ip::udp::endpoint, const Headers& headers) override {
        count += location.getText().size() + headers.size();
    }
    void rootDeviceAlive(tov_shared::URL location, const Headers&) override { count += location.getText().size(); }
    void rootDeviceLost(tov_shared::URL location, const Headers&) override { count += location.getText().size(); }
    std::size_t count = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // No logger runs here: lines would only pile up in its queue.
    static const bool quiet = (tov_shared::ZLog::setReportingLevel(tov_shared::LOG_FATAL + 1), true);
    (void)quiet;
    static tov_shared::SSDP ssdp;
    static Sink sink;
    static bool registered = (ssdp.addListener(&sink), true);
    (void)registered;
    std::string text(reinterpret_cast<const char*>(data), size > 8192 ? 8192 : size);
    const std::size_t end = text.find("\r\n\r\n");
    if (end != std::string::npos) text.resize(end + 4);
    static const boost::asio::ip::udp::endpoint sender(boost::asio::ip::make_address("10.0.0.2"), 1900);
    ssdp.onMessage(text, sender);
    return 0;
}
