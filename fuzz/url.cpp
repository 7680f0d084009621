// Addresses from the service, the configuration and proxies: parsed, printed
// and rebuilt; percent-encoding then decoding gives the text back.
#include <boost/lexical_cast.hpp>

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "common/URL.h"
#include "fuzz/FuzzSupport.h"

using namespace tov_shared;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        URL url(text);
        std::ostringstream out;
        out << url;
        URL rebuilt(url.getProtocol(), url.getHost(), url.getPort(), url.getPath(), url.getQuery());
        URL sibling(url, "/other");
        (void)rebuilt.isValid();
        (void)sibling.getText();
    } catch (const boost::bad_lexical_cast&) {
    }
    std::string decoded;
    URL::decode(text, decoded);
    std::string back;
    FUZZ_CHECK(URL::decode(URL::encode(text), back));
    FUZZ_CHECK(back == text);
    return 0;
}
