// The straight writer against the tree printer: the same text for the same
// members, and a writer used again after take() gives what a fresh one gives.
#include "common/JsonWriter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/JsonNode.h"

using namespace tov_shared;

namespace {

// One record per text: the text as a name and as a value, beside a number,
// both flags and an array, inside one array.
void writeRecords(Json::Writer& out, const std::vector<std::string>& texts) {
    out.beginObject();
    out.key("records");
    out.beginArray();
    int64_t n = -3;
    for (const std::string& text : texts) {
        out.beginObject();
        out.key(text.c_str());
        out.string(text);
        out.key("n");
        out.number(n * 1000000007LL);
        out.key("t");
        out.boolean(true);
        out.key("f");
        out.boolean(false);
        out.key("a");
        out.beginArray();
        out.string(text);
        out.beginObject();
        out.endObject();
        out.beginArray();
        out.endArray();
        out.number(n);
        out.endArray();
        out.endObject();
        ++n;
    }
    out.endArray();
    out.endObject();
}

std::string treeText(const std::vector<std::string>& texts) {
    JsonNode* root = Json::createObject();
    JsonNode* records = Json::createArray();
    int64_t n = -3;
    for (const std::string& text : texts) {
        JsonNode* record = Json::createObject();
        Json::addToObject(record, text.c_str(), Json::createString(text));
        Json::addToObject(record, "n", Json::createNumber(n * 1000000007LL));
        Json::addToObject(record, "t", Json::createBool(1));
        Json::addToObject(record, "f", Json::createBool(0));
        JsonNode* array = Json::createArray();
        Json::addToArray(array, Json::createString(text));
        Json::addToArray(array, Json::createObject());
        Json::addToArray(array, Json::createArray());
        Json::addToArray(array, Json::createNumber(n));
        Json::addToObject(record, "a", array);
        Json::addToArray(records, record);
        ++n;
    }
    Json::addToObject(root, "records", records);
    std::string text = Json::toString(root);
    Json::deleteTree(root);
    return text;
}

std::string allBytes() {
    std::string text;
    for (int c = 1; c < 256; ++c) text.push_back(static_cast<char>(c));
    return text;
}

const std::vector<std::string> kTexts[] = {
    {},
    {""},
    {"plain", "file-12.txt", "text/plain"},
    {"q\"uote\\back/slash", "\b\f\n\r\t", "\x01\x1f\x7f", "\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xff"},
    {std::string("before\0after", 12), std::string("\0", 1)},
    {allBytes(), std::string(70000, '"'), std::string(70000, 'x') + "\x02"},
};

TEST(JsonWriter, WritesTheTreeText) {
    for (const std::vector<std::string>& texts : kTexts) {
        for (const size_t expected : {size_t(0), size_t(8), size_t(1) << 20}) {
            Json::Writer out(expected);
            writeRecords(out, texts);
            ASSERT_TRUE(out.ok());
            EXPECT_EQ(treeText(texts), out.take()) << "expected " << expected << ", " << texts.size() << " texts";
        }
    }
}

// Short and long documents in turn, a short one right after the longest: each
// the text of a fresh writer, and the writer empty after each take.
TEST(JsonWriter, ReusedAfterTakeGivesWhatAFreshWriterGives) {
    std::vector<std::string> many;
    for (int i = 0; i < 20000; ++i) many.push_back("file-" + std::to_string(i) + (i % 7 ? ".txt" : "\t\"q\".jpg"));
    const std::vector<std::string>* const order[] = {&kTexts[2], &many, &kTexts[1], &kTexts[5], &kTexts[0],
                                                     &many,      &kTexts[3]};
    Json::Writer reused(64);
    for (const std::vector<std::string>* texts : order) {
        Json::Writer fresh;
        writeRecords(fresh, *texts);
        writeRecords(reused, *texts);
        const std::string text = reused.take();
        EXPECT_EQ(fresh.take(), text);
        EXPECT_EQ(treeText(*texts), text);
        EXPECT_EQ("", reused.take());
    }
}

// The printer's raw parts and a null name, as the tree printer uses them.
TEST(JsonWriter, RawPartsAndNullName) {
    Json::Writer out;
    out.put('<');
    out.put("abc\0d", 5);
    out.repeat('\t', 3);
    out.repeat('x', 0);
    out.repeat('x', -2);
    out.beginObject();
    out.key(nullptr);
    out.number(1);
    out.endObject();
    EXPECT_EQ(std::string("<abc\0d\t\t\t{:1}", 13), out.take());
}

}  // namespace
