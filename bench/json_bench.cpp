// Parsing and printing a 10 MB listing-shaped document with the JSON tree,
// beside RapidJSON (the reference) and nlohmann-json measured in the same
// run; prints each time beside the reference's and the ratio to its aim.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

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

std::map<std::string, std::vector<double>> runsByKey;  // seconds per run, one per repetition

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

using Clock = std::chrono::steady_clock;

// Records the mean time per run of this repetition under key.
template <typename Body>
void timed(benchmark::State& state, const std::string& key, Body body) {
    double total = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        body();
        total += std::chrono::duration<double>(Clock::now() - start).count();
    }
    runsByKey[key].push_back(total / double(state.iterations()));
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

void BM_ParseRapidJson(benchmark::State& state) {
    const std::string& text = listingText();
    timed(state, "parse/RapidJSON", [&] {
        rapidjson::Document d;
        d.Parse(text.c_str(), text.size());
        benchmark::DoNotOptimize(d.IsObject());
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

// A caller that prints frame after frame into one buffer of its own.
void BM_PrintJsonNodeReused(benchmark::State& state) {
    JsonNode* root = Json::parse(listingText());
    std::string out;
    timed(state, "print/JsonNode reused buffer", [&] {
        Json::printTo(root, false, out);
        benchmark::DoNotOptimize(out);
    });
    Json::deleteTree(root);
}

void BM_PrintRapidJson(benchmark::State& state) {
    rapidjson::Document d;
    d.Parse(listingText().c_str());
    timed(state, "print/RapidJSON", [&] {
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        d.Accept(writer);
        benchmark::DoNotOptimize(buffer.GetString());
    });
}

void BM_PrintNlohmann(benchmark::State& state) {
    nlohmann::json j = nlohmann::json::parse(listingText());
    timed(state, "print/nlohmann", [&] {
        std::string out = j.dump();
        benchmark::DoNotOptimize(out);
    });
}

BENCHMARK(BM_ParseJsonNode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseRapidJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseNlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrintJsonNode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrintJsonNodeReused)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrintRapidJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrintNlohmann)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    std::map<std::string, double> secondsPerRun;
    for (const auto& runs : runsByKey) secondsPerRun[runs.first] = median(runs.second);
    struct Row {
        const char* ours;
        const char* op;
        double aim;
    };
    const Row rows[] = {{"parse/JsonNode", "parse", 1.5},
                        {"print/JsonNode", "print", 1.2},
                        {"print/JsonNode reused buffer", "print", 1.2}};
    std::printf("document of %.1f MB, median of the repetitions:\n",
                double(listingText().size()) / (1024 * 1024));
    for (const Row& row : rows) {
        auto ours = secondsPerRun.find(row.ours);
        auto ref = secondsPerRun.find(std::string(row.op) + "/RapidJSON");
        auto other = secondsPerRun.find(std::string(row.op) + "/nlohmann");
        if (ours == secondsPerRun.end() || ref == secondsPerRun.end() || ref->second <= 0) continue;
        std::printf("%-30s %7.1f ms | RapidJSON %7.1f ms | ratio %.2f (aim <= %.1f)", row.ours,
                    ours->second * 1e3, ref->second * 1e3, ours->second / ref->second, row.aim);
        if (other != secondsPerRun.end()) std::printf(" | nlohmann %7.1f ms", other->second * 1e3);
        std::printf("\n");
    }
    benchmark::Shutdown();
    return 0;
}
