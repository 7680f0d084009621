// AES-256-GCM encryption of 64 KiB content blocks through the provider,
// beside a bare EVP loop in the same run. The provider creates a cipher
// context per block and copies the key under its list lock; the aim is at
// least 80 % of the bare rate. Run with --benchmark_counters_tabular=true.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "crypto/ZCrypto.h"

namespace {

constexpr size_t BLOCK = 64 * 1024;

void BM_BareEvpAes256Gcm(benchmark::State& state) {
    std::vector<uint8_t> key(32, 0x11), iv(12, 0x22), in(BLOCK, 0x33), out(BLOCK);
    uint8_t tag[16];
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, cipher, nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr);
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), nullptr);
    for (auto _ : state) {
        int n = 0;
        EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv.data());
        EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
        EVP_EncryptFinal_ex(ctx, out.data() + n, &n);
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
        benchmark::DoNotOptimize(out.data());
        benchmark::DoNotOptimize(tag);
        ++iv[0];
    }
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * BLOCK));
}
BENCHMARK(BM_BareEvpAes256Gcm)->Threads(1)->Threads(4)->UseRealTime();

// The bare loop plus the new[]/delete[] of a 64 KiB output array per block,
// which the provider's interface requires: separates allocator cost (glibc
// may trim and fault the pages in again each time) from the provider's own.
void BM_BareEvpWithNewArray(benchmark::State& state) {
    std::vector<uint8_t> key(32, 0x11), iv(12, 0x22), in(BLOCK, 0x33);
    uint8_t tag[16];
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, cipher, nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr);
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), nullptr);
    for (auto _ : state) {
        int n = 0;
        std::unique_ptr<uint8_t[]> out(new uint8_t[BLOCK]);
        EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv.data());
        EVP_EncryptUpdate(ctx, out.get(), &n, in.data(), static_cast<int>(in.size()));
        EVP_EncryptFinal_ex(ctx, out.get() + n, &n);
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
        benchmark::DoNotOptimize(out.get());
        ++iv[0];
    }
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * BLOCK));
}
BENCHMARK(BM_BareEvpWithNewArray)->Threads(1)->UseRealTime();

void BM_ProviderEncryptData(benchmark::State& state) {
    static tov_shared::ZCrypto* provider = tov_shared::ZCrypto::createProvider(false, "OpenSSL");
    static tov_shared::ZSymmetricKeyHandle key = provider->generateSymmetricKey();
    std::vector<uint8_t> iv(12, 0x22), in(BLOCK, 0x33);
    uint8_t tag[16];
    for (auto _ : state) {
        uint64_t length = 0;
        std::unique_ptr<uint8_t[]> out(
            provider->encryptData(key, iv.data(), 12, tag, in.data(), in.size(), length));
        benchmark::DoNotOptimize(out.get());
        ++iv[0];
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * BLOCK));
}
BENCHMARK(BM_ProviderEncryptData)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
