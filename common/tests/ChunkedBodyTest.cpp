// The chunked body decoder: whole bodies fed in every split, extensions and
// trailers, and the malformed forms it refuses.
#include <gtest/gtest.h>

#include "common/ChunkedBody.h"
#include "common/Exceptions.h"

using namespace tov_shared;

namespace {

// Decodes text fed in pieces of step bytes; the body and the bytes left unread.
std::pair<std::string, std::string> decode(const std::string& text, std::size_t step, bool& done) {
    ChunkedBody decoder;
    std::string body;
    std::size_t at = 0;
    while (at < text.size() && !decoder.done()) {
        const std::size_t size = std::min(step, text.size() - at);
        // feed returns how many bytes it took, so the next piece starts right after them; once the
        // decoder is done the loop stops and the rest stays unread.
        at += decoder.feed(reinterpret_cast<const uint8_t*>(text.data()) + at, size,
                           [&](const uint8_t* data, std::size_t n) { body.append(reinterpret_cast<const char*>(data), n); });
    }
    done = decoder.done();
    return {body, text.substr(at)};
}

// The size A is hexadecimal, ten bytes; bare newlines and a blank after the size are accepted.
// NEXT must be left over even when it arrives in the same piece as the end of the body.
TEST(ChunkedBodyTest, DecodesInEverySplit) {
    struct Case {
        std::string text;
        std::string body;
    } cases[] = {
        {"5\r\nhello\r\n6\r\n world\r\n0\r\n\r\nNEXT", "hello world"},
        {"A;name=value\r\n0123456789\r\n0\r\nX-Trailer: 1\r\n\r\nNEXT", "0123456789"},
        {"3\nabc\n0\n\nNEXT", "abc"},
        {"0\r\n\r\nNEXT", ""},
        {"1 \r\nx\r\n0\r\n\r\nNEXT", "x"},
    };
    for (const Case& c : cases) {
        for (std::size_t step = 1; step <= c.text.size(); ++step) {
            bool done = false;
            const auto result = decode(c.text, step, done);
            EXPECT_TRUE(done) << c.text << " step " << step;
            EXPECT_EQ(result.first, c.body) << c.text << " step " << step;
            EXPECT_EQ(result.second, "NEXT") << c.text << " step " << step;
        }
    }
}

TEST(ChunkedBodyTest, UnfinishedBodiesAreNotDone) {
    // The third text lacks the empty line that ends the trailers, and the empty text never enters
    // decode's loop. done starts true, so the false has to come from the decoder.
    for (const char* text : {"5\r\nhel", "5\r\nhello\r\n", "0\r\nX: 1\r\n", ""}) {
        bool done = true;
        decode(text, 1000, done);
        EXPECT_FALSE(done) << text;
    }
}

TEST(ChunkedBodyTest, RefusesMalformedBodies) {
    // Seventeen hexadecimal digits make 2^64, one more than 64 bits hold, and in steps of 7 they
    // span three feeds. The last two texts never end their line, so the refusal has to come while
    // the line is still being read.
    for (const std::string& text : {
             std::string("z\r\n"), std::string("\r\n"), std::string("5x\r\nhello\r\n"),
             std::string("5\r\nhelloXX\r\n"), std::string("10000000000000000\r\n"),
             std::string(5000, '1'), "0\r\n" + std::string(70000, 'a'),
         }) {
        bool done = false;
        EXPECT_THROW(decode(text, 7, done), io_exception) << text.substr(0, 40);
    }
}

}  // namespace
