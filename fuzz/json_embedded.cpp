// The splice of a ready JSON text into a printed tree: whatever the text, the
// printed result is one JSON value whose other member survives, and a printed
// tree from outside never changes structure in decodeEmbedded.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/Json.h"
#include "common/JsonNode.h"
#include "fuzz/FuzzSupport.h"

using namespace tov_shared;
using fuzz_support::Tree;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    Tree tree(Json::createObject());
    if (!tree) return 0;
    Json::addToObject(tree.get(), "value", Json::createString(Json::encodeEmbedded(text)));
    Json::addToObject(tree.get(), "after", Json::createString("kept"));
    const std::string spliced = Json::decodeEmbedded(Json::toString(tree.get()));
    Tree back(Json::parseWithEnd(spliced.c_str(), nullptr, true));
    FUZZ_CHECK(back);
    FUZZ_CHECK(Json::getString(back.get(), "after", "") == "kept");

    // A printed tree holding the text as an ordinary string: nothing to splice.
    Tree plain(Json::createObject());
    if (!plain) return 0;
    Json::addToObject(plain.get(), "value", Json::createString(text));
    const std::string printed = Json::toString(plain.get());
    if (text.find('\0') == std::string::npos) FUZZ_CHECK(Json::decodeEmbedded(printed) == printed);
    Json::decodeEmbedded(text);
    return 0;
}
