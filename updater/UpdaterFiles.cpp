/*
 * Parses strict decimal numbers and writes property trees as INI files. numberAt fetches a key's
 * text and hands it to wholeNumber, which gives none instead of a partial or clamped value.
 */
#include "UpdaterFiles.h"

#include <boost/property_tree/ini_parser.hpp>
#include <exception>

#include "common/ZLog.h"

namespace tov_shared {
namespace updater_files {

boost::optional<int64_t> wholeNumber(const std::string& text, int64_t lowest, int64_t highest) {
    const char* blanks = " \t\r\n\f\v";
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return boost::none;
    const std::size_t last = text.find_last_not_of(blanks);
    std::size_t i = first;
    bool negative = false;
    if (text[i] == '+' || text[i] == '-') negative = text[i++] == '-';
    // A lone sign ends here; blanks after a sign, as in "- 5", fail the digit test below.
    if (i > last) return boost::none;
    // Magnitudes up to 2^63 fit; the range check below does the rest.
    const uint64_t bound = static_cast<uint64_t>(INT64_MAX) + 1;
    uint64_t magnitude = 0;
    for (; i <= last; ++i) {
        if (text[i] < '0' || text[i] > '9') return boost::none;
        const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
        // Tested before multiplying, so the magnitude cannot wrap. After 922337203685477580 a
        // digit 8 passes, reaching exactly 2^63, while 9 lowers the quotient to 922337203685477579
        // and is refused.
        if (magnitude > (bound - digit) / 10) return boost::none;
        magnitude = magnitude * 10 + digit;
    }
    if (!negative && magnitude > static_cast<uint64_t>(INT64_MAX)) return boost::none;
    // Negating while unsigned lets 2^63 become INT64_MIN; negating it as int64_t would overflow.
    const int64_t value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    if (value < lowest || value > highest) return boost::none;
    return value;
}

boost::optional<int64_t> numberAt(const boost::property_tree::ptree& tree, const std::string& key,
                                  int64_t lowest, int64_t highest) {
    const boost::optional<std::string> text = tree.get_optional<std::string>(key);
    if (!text) return boost::none;
    return wholeNumber(*text, lowest, highest);
}

void writeIni(const std::string& path, const boost::property_tree::ptree& tree, const char* failureText) {
    try {
        boost::property_tree::write_ini(path, tree);
    } catch (const std::exception& e) {
        // Logged before the throw because the plain exception no longer carries the message.
        ZLOG_WARNING << failureText << e.what();
        throw std::exception();
    } catch (...) {
    }
}

}  // namespace updater_files
}  // namespace tov_shared
