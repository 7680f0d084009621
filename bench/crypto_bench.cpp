// AES-256-GCM encryption of content blocks through the provider, beside a
// bare EVP loop (the reference) in the same run, for 64, 8 and 1 KiB blocks;
// prints each provider rate beside the bare rate and the ratio to its aim.
// The bare loop also allocates its output array per block, as the provider's
// interface does, so the ratio shows the provider's own cost.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "crypto/ZCrypto.h"

namespace {

std::mutex ratesMutex;
std::map<std::string, std::vector<double>> rates;  // bytes per second, per repetition

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The reporter below collects the rates that SetBytesProcessed gives.
void record(benchmark::State& state, size_t block) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * block));
}

class RateReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration) continue;
            auto it = run.counters.find("bytes_per_second");
            if (it == run.counters.end()) continue;
            std::lock_guard<std::mutex> g(ratesMutex);
            rates[run.run_name.str()].push_back(it->second.value);
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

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
    record(state, block);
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
    record(state, block);
}

BENCHMARK(BM_BareEvp)->Arg(65536)->Arg(8192)->Arg(1024)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_Provider)->Arg(65536)->Arg(8192)->Arg(1024)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    struct Row {
        int block;
        double aim;
    };
    for (const Row& row : {Row{65536, 0.97}, Row{8192, 0.9}, Row{1024, 0.7}}) {
        for (int threads : {1, 4}) {
            std::string suffix = "/" + std::to_string(row.block) + "/real_time/threads:" + std::to_string(threads);
            auto ours = rates.find("BM_Provider" + suffix);
            auto ref = rates.find("BM_BareEvp" + suffix);
            if (ours == rates.end() || ref == rates.end()) continue;
            double o = median(ours->second), r = median(ref->second);
            std::printf("AES-256-GCM %5d B blocks, %d thread(s): provider %7.0f MB/s | bare EVP %7.0f MB/s | "
                        "ratio %.2f (aim >= %.2f)\n",
                        row.block, threads, o / 1e6, r / 1e6, o / r, row.aim);
        }
    }
    benchmark::Shutdown();
    return 0;
}
