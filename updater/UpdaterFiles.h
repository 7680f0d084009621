// Reading of the updater's small INI files: numbers count only when their
// whole text, apart from surrounding blanks, is a decimal of the key's type.
#pragma once

#include <boost/optional.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cstdint>
#include <string>

namespace tov_shared {
namespace updater_files {

boost::optional<int64_t> wholeNumber(const std::string& text, int64_t lowest, int64_t highest);

// The key's value as a number in [lowest, highest], none when missing or not wholly a number.
boost::optional<int64_t> numberAt(const boost::property_tree::ptree& tree, const std::string& key,
                                  int64_t lowest, int64_t highest);

// Replaces the file with tree. A failure is logged at WARNING as failureText
// followed by its message, and thrown as a plain std::exception.
void writeIni(const std::string& path, const boost::property_tree::ptree& tree, const char* failureText);

}  // namespace updater_files
}  // namespace tov_shared
