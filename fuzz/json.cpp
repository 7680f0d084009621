// JSON text from the service, files and peers: parsed, printed both ways,
// and the printed text parses again and prints the same.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/JsonNode.h"
#include "fuzz/FuzzSupport.h"

using namespace tov_shared;
using fuzz_support::Tree;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    Tree tree(Json::parseWithEnd(text.c_str(), nullptr, false));
    Tree strict(Json::parseWithEnd(text.c_str(), nullptr, true));
    if (!tree) return 0;
    const std::string plain = Json::toString(tree.get());
    const std::string styled = Json::toStyledString(tree.get());
    if (plain.empty()) return 0;
    Tree again(Json::parseWithEnd(plain.c_str(), nullptr, true));
    FUZZ_CHECK(again);
    FUZZ_CHECK(Json::toString(again.get()) == plain);
    Tree fromStyled(Json::parseWithEnd(styled.c_str(), nullptr, true));
    FUZZ_CHECK(fromStyled);
    Tree copy(Json::duplicate(tree.get(), true));
    if (copy) FUZZ_CHECK(Json::toString(copy.get()) == plain);
    return 0;
}
