// Helpers shared by the crypto tests: owned arrays, hex, temp folders, and
// running the openssl command-line tool as an independent implementation.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "common/Exceptions.h"
#include "common/tests/TestSupport.h"
#include "crypto/ZCrypto.h"

namespace tov_shared {
namespace crypto_test {

using Bytes = std::vector<uint8_t>;

// Takes over an array returned by the provider.
inline Bytes take(uint8_t* data, const uint64_t& length) {  // length read after the call
    std::unique_ptr<uint8_t[]> owner(data);
    return Bytes(data, data + length);
}

inline Bytes fromHex(const std::string& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

inline std::string toHex(const Bytes& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

inline Bytes textBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

using testing_support::TempDir;

inline void writeFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs a command line built only from fixed words and mkdtemp paths; returns
// its exit status and its merged output.
inline int run(const std::string& command, std::string* output = nullptr) {
    FILE* pipe = ::popen((command + " 2>&1 </dev/null").c_str(), "r");
    if (!pipe) return -1;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), pipe)) > 0) text.append(buf, n);
    int status = ::pclose(pipe);
    if (output) *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Expects fn to throw sgx_exception with exactly the message.
template <typename Fn>
void expectSgx(Fn fn, const std::string& message) {
    try {
        fn();
        ADD_FAILURE() << "no exception, expected: " << message;
    } catch (const sgx_exception& e) {
        EXPECT_EQ(std::string(e.what()), message);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "other exception: " << e.what() << ", expected: " << message;
    }
}

}  // namespace crypto_test
}  // namespace tov_shared
