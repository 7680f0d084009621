// The INI reader of the Samba configurations: any text either fills the tree
// or fails with the reader's own error, leaving the tree as it was.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "common/ReadIniDuplicate.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    boost::property_tree::ptree tree;
    tree.put("before", "kept");
    try {
        boost::property_tree::ini_parser::read_ini_dup(in, tree);
    } catch (const boost::property_tree::ini_parser_error&) {
        FUZZ_CHECK(tree.size() == 1 && tree.get<std::string>("before") == "kept");
    }
    return 0;
}
