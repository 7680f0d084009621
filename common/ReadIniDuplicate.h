// An INI reader for the property-tree library that, unlike the library's own
// read_ini, tolerates what Samba configurations contain: a repeated section
// reopens the first one, and a repeated key keeps its first value.
#pragma once

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <istream>
#include <locale>
#include <string>

namespace boost {
namespace property_tree {
namespace ini_parser {

// Fills pt from the stream. Lines are trimmed; empty lines and lines starting
// with ';' or '#' are skipped. On an error pt is left unchanged and
// ini_parser_error carries the message and the line number.
void read_ini_dup(std::istream& stream, ptree& pt);

// Opens the file with the locale and reads it as above; errors carry the file name.
void read_ini_dup(const std::string& filename, ptree& pt, const std::locale& loc = std::locale());

}  // namespace ini_parser
}  // namespace property_tree
}  // namespace boost
