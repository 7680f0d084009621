// AES-256-GCM encryption of content blocks through the provider, beside a
// bare EVP loop (the reference) in the same run, for 64, 8 and 1 KiB blocks;
// prints each provider rate beside the bare rate and the ratio to its aim,
// the median of the repetitions (5 unless --benchmark_repetitions says
// otherwise), the rows interleaved.
// The bare loop also allocates its output array per block, as the provider's
// interface does, so the ratio shows the provider's own cost.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "crypto/ZCrypto.h"

namespace {

const int kBlocks[] = {65536, 8192, 1024};
const int kThreads[] = {1, 4};

std::string rowName(const char* side, int block, int threads) {
    return std::string(side) + " " + std::to_string(block) + " x" + std::to_string(threads);
}

void BM_BareEvp(benchmark::State& state) {
    const size_t block = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> key(32, 0x11), iv(12, 0x22), in(block, 0x33);
    uint8_t tag[16];
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, cipher, nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr);
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), nullptr);
    for (auto _ : state) {
        int n = 0;
        std::unique_ptr<uint8_t[]> out(new uint8_t[block]);
        EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv.data());
        EVP_EncryptUpdate(ctx, out.get(), &n, in.data(), static_cast<int>(in.size()));
        EVP_EncryptFinal_ex(ctx, out.get() + n, &n);
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
        benchmark::DoNotOptimize(out.get());
        benchmark::DoNotOptimize(tag);
        ++iv[0];
    }
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
}

void BM_Provider(benchmark::State& state) {
    static tov_shared::ZCrypto* provider = tov_shared::ZCrypto::createProvider(false, "OpenSSL");
    static tov_shared::ZSymmetricKeyHandle key = provider->generateSymmetricKey();
    const size_t block = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> iv(12, 0x22), in(block, 0x33);
    uint8_t tag[16];
    for (auto _ : state) {
        uint64_t length = 0;
        std::unique_ptr<uint8_t[]> out(
            provider->encryptData(key, iv.data(), 12, tag, in.data(), in.size(), length));
        benchmark::DoNotOptimize(out.get());
        ++iv[0];
    }
}


}  // namespace

int main(int argc, char** argv) {
    bench_support::initializeRepeated(argc, argv);
    for (const int block : kBlocks) {
        for (const int threads : kThreads) {
            benchmark::RegisterBenchmark(rowName("bare", block, threads).c_str(), BM_BareEvp)
                ->Arg(block)->Threads(threads)->UseRealTime()->MinTime(0.1);
            benchmark::RegisterBenchmark(rowName("provider", block, threads).c_str(), BM_Provider)
                ->Arg(block)->Threads(threads)->UseRealTime()->MinTime(0.1);
        }
    }
    bench_support::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    struct Row {
        int block;
        double aim;
    };
    std::printf("median of %zu repetitions:\n", reporter.repetitions(rowName("bare", 65536, 1)));
    for (const Row& row : {Row{65536, 0.97}, Row{8192, 0.9}, Row{1024, 0.7}}) {
        for (const int threads : kThreads) {
            // Nanoseconds per block, over all threads.
            const double ours = reporter.medianOf(rowName("provider", row.block, threads));
            const double bare = reporter.medianOf(rowName("bare", row.block, threads));
            if (ours <= 0 || bare <= 0) continue;
            std::printf("AES-256-GCM %5d B blocks, %d thread(s): provider %7.0f MB/s | bare EVP %7.0f MB/s | "
                        "ratio %.2f (aim >= %.2f)\n",
                        row.block, threads, row.block / ours * 1e3, row.block / bare * 1e3, bare / ours, row.aim);
        }
    }
    benchmark::Shutdown();
    return 0;
}
