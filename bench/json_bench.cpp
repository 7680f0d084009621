// Parsing and printing a 10 MB listing-shaped document with the JSON tree,
// beside RapidJSON (the reference) and nlohmann-json measured in the same
// run; prints each time and each print's minor page faults beside the
// reference's, with the ratios to their aims.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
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

#include "bench/BenchSupport.h"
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

// Minor page faults per iteration of every run of a row, probing runs
// included: each is a fair sample of the same work.
std::map<std::string, std::vector<double>> g_faults;

long minorFaults() {
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// One run of body per iteration; the reporter keeps the time of every
// repetition (probing runs are not reported, so they do not count).
template <typename Body>
void timed(benchmark::State& state, const std::string& row, Body body) {
    const long faults = minorFaults();
    for (auto _ : state) body();
    const double perIteration = double(minorFaults() - faults) / double(std::max<int64_t>(1, state.iterations()));
    g_faults[row].push_back(perIteration);
    state.counters["faults"] = perIteration;
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(listingText().size()));
}

void BM_ParseJsonNode(benchmark::State& state) {
    const std::string& text = listingText();
    timed(state, "parse JsonNode", [&] {
        JsonNode* root = Json::parse(text);
        benchmark::DoNotOptimize(root);
        Json::deleteTree(root);
    });
}

void BM_ParseRapidJson(benchmark::State& state) {
    const std::string& text = listingText();
    timed(state, "parse RapidJSON", [&] {
        rapidjson::Document d;
        d.Parse(text.c_str(), text.size());
        benchmark::DoNotOptimize(d.IsObject());
    });
}

void BM_ParseNlohmann(benchmark::State& state) {
    const std::string& text = listingText();
    timed(state, "parse nlohmann", [&] {
        nlohmann::json j = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(j);
    });
}

void BM_PrintJsonNode(benchmark::State& state) {
    JsonNode* root = Json::parse(listingText());
    timed(state, "print JsonNode", [&] {
        std::string out = Json::toString(root);
        benchmark::DoNotOptimize(out);
    });
    Json::deleteTree(root);
}

// A caller that prints frame after frame into one buffer of its own.
void BM_PrintJsonNodeReused(benchmark::State& state) {
    JsonNode* root = Json::parse(listingText());
    std::string out;
    timed(state, "print JsonNode reused buffer", [&] {
        Json::printTo(root, false, out);
        benchmark::DoNotOptimize(out);
    });
    Json::deleteTree(root);
}

void BM_PrintRapidJson(benchmark::State& state) {
    rapidjson::Document d;
    d.Parse(listingText().c_str());
    timed(state, "print RapidJSON", [&] {
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        d.Accept(writer);
        benchmark::DoNotOptimize(buffer.GetString());
    });
}

// RapidJSON's side of the reused row: one buffer, cleared before each print.
void BM_PrintRapidJsonReused(benchmark::State& state) {
    rapidjson::Document d;
    d.Parse(listingText().c_str());
    rapidjson::StringBuffer buffer;
    timed(state, "print RapidJSON reused buffer", [&] {
        buffer.Clear();
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        d.Accept(writer);
        benchmark::DoNotOptimize(buffer.GetString());
    });
}

void BM_PrintNlohmann(benchmark::State& state) {
    nlohmann::json j = nlohmann::json::parse(listingText());
    timed(state, "print nlohmann", [&] {
        std::string out = j.dump();
        benchmark::DoNotOptimize(out);
    });
}

}  // namespace

int main(int argc, char** argv) {
    bench_support::initializeRepeated(argc, argv);
    const std::pair<const char*, void (*)(benchmark::State&)> cases[] = {
        {"parse JsonNode", BM_ParseJsonNode},   {"parse RapidJSON", BM_ParseRapidJson},
        {"parse nlohmann", BM_ParseNlohmann},   {"print JsonNode", BM_PrintJsonNode},
        {"print JsonNode reused buffer", BM_PrintJsonNodeReused},
        {"print RapidJSON", BM_PrintRapidJson},
        {"print RapidJSON reused buffer", BM_PrintRapidJsonReused}, {"print nlohmann", BM_PrintNlohmann}};
    for (const auto& c : cases) benchmark::RegisterBenchmark(c.first, c.second)->Unit(benchmark::kMillisecond);
    bench_support::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Each of ours beside the reference doing the same: a fresh buffer
    // against a fresh one, a reused one against a reused one.
    struct Row {
        const char* ours;
        const char* reference;
        const char* other;
        double aim;
    };
    const Row rows[] = {{"parse JsonNode", "parse RapidJSON", "parse nlohmann", 1.5},
                        {"print JsonNode", "print RapidJSON", "print nlohmann", 1.0},
                        {"print JsonNode reused buffer", "print RapidJSON reused buffer", nullptr, 1.0}};
    std::printf("document of %.1f MB, median of %zu repetitions:\n", double(listingText().size()) / (1024 * 1024),
                std::max(reporter.repetitions("parse JsonNode"), reporter.repetitions("print JsonNode")));
    for (const Row& row : rows) {
        const double ours = reporter.medianOf(row.ours);
        const double ref = reporter.medianOf(row.reference);
        const double other = row.other ? reporter.medianOf(row.other) : 0;
        if (ours <= 0 || ref <= 0) continue;
        std::printf("%-30s %7.1f ms | RapidJSON %7.1f ms | ratio %.2f (aim <= %.1f)", row.ours, ours, ref,
                    ours / ref, row.aim);
        if (other > 0) std::printf(" | nlohmann %7.1f ms", other);
        std::printf("\n");
        const double faults = bench_support::median(g_faults[row.ours]);
        const double refFaults = bench_support::median(g_faults[row.reference]);
        const bool print = std::string(row.ours).rfind("print", 0) == 0;
        // Beside the text's own pages: a side whose memory came back from
        // the heap faults on none of them, and a ratio to none says nothing.
        const double pages = double(listingText().size()) / 4096;
        if (print && refFaults > 0)
            std::printf("%-30s %7.1f page faults | RapidJSON %7.1f | ratio %.2f (aim <= 2.0) | the text %.0f pages\n",
                        "", faults, refFaults, faults / refFaults, pages);
        else if (print)
            std::printf("%-30s %7.1f page faults (%.3f per page of the text's %.0f) | RapidJSON %7.1f | "
                        "no ratio to none\n",
                        "", faults, faults / pages, pages, refFaults);
    }
    benchmark::Shutdown();
    return 0;
}
