// Parsing and printing a 10 MB listing-shaped document with the JSON tree,
// beside nlohmann-json measured in the same run; prints the time ratios.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "common/JsonNode.h"

using namespace tov_shared;

namespace {

// A folder listing as the control protocol sends it: one record per entry.
const std::string& listingText() {
    static const std::string text = [] {
        std::string s = "{\"status\":0,\"path\":\"/home/user/Documents\",\"children\":[";
        for (int i = 0; s.size() < 10u * 1024 * 1024; ++i) {
            if (i) s += ',';
            s += "{\"name\":\"Report \\u00e9t\\u00e9 " + std::to_string(i) +
                 ".pdf\",\"path\":\"/home/user/Documents/Report " + std::to_string(i) +
                 ".pdf\",\"size\":" + std::to_string(1000003LL * i) +
                 ",\"modified\":" + std::to_string(1700000000000LL + i) +
                 ",\"type\":1,\"hidden\":false,\"readOnly\":true,\"ratio\":0.75,"
                 "\"mime\":\"application/pdf\",\"tags\":[\"a\",\"b\"]}";
        }
        s += "]}";
        return s;
    }();
    return text;
}

std::map<std::string, double> secondsPerRun;

using Clock = std::chrono::steady_clock;

template <typename Body>
void timed(benchmark::State& state, const std::string& key, Body body) {
    double total = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        body();
        total += std::chrono::duration<double>(Clock::now() - start).count();
    }
    secondsPerRun[key] = total / double(state.iterations());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(listingText().size()));
}

void BM_ParseJsonNode(benchmark::State& state) {
    const std::string& text = listingText();
    timed(state, "parse/JsonNode", [&] {
        JsonNode* root = Json::parse(text);
        benchmark::DoNotOptimize(root);
        Json::deleteTree(root);
    });
}

void BM_ParseNlohmann(benchmark::State& state) {
    const std::string& text = listingText();
    timed(state, "parse/nlohmann", [&] {
        nlohmann::json j = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(j);
    });
}

void BM_PrintJsonNode(benchmark::State& state) {
    JsonNode* root = Json::parse(listingText());
    timed(state, "print/JsonNode", [&] {
        std::string out = Json::toString(root);
        benchmark::DoNotOptimize(out);
    });
    Json::deleteTree(root);
}

void BM_PrintNlohmann(benchmark::State& state) {
    nlohmann::json j = nlohmann::json::parse(listingText());
    timed(state, "print/nlohmann", [&] {
        std::string out = j.dump();
        benchmark::DoNotOptimize(out);
    });
}

BENCHMARK(BM_ParseJsonNode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseNlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrintJsonNode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrintNlohmann)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    for (const char* op : {"parse", "print"}) {
        auto ours = secondsPerRun.find(std::string(op) + "/JsonNode");
        auto ref = secondsPerRun.find(std::string(op) + "/nlohmann");
        if (ours == secondsPerRun.end() || ref == secondsPerRun.end() || ref->second <= 0) continue;
        std::printf("%s of %.1f MB: JsonNode %.1f ms, nlohmann %.1f ms, ratio %.2f\n", op,
                    double(listingText().size()) / (1024 * 1024), ours->second * 1e3,
                    ref->second * 1e3, ours->second / ref->second);
    }
    benchmark::Shutdown();
    return 0;
}
