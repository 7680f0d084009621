// Building and validating the directory JSON of one naming context against
// its size: 1k, 10k and 100k entries. The context holds the shapes that cost
// most: persons (a tenth without an address), one group naming every person
// and some DNs that do not exist, small groups of five persons and the head
// of a chain, and a chain of nested groups ending in an empty one (a tenth of
// the entries). Prints the time per entry beside each size; Google
// Benchmark's fitted complexity closes the table.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/Json.h"
#include "common/ZLog.h"
#include "ldap/LDAPResults.h"

using namespace tov_shared;

namespace {

LDAPEntry entryOf(const std::string& dn, std::map<std::string, std::vector<std::string>> attributes) {
    return LDAPEntry{dn, std::move(attributes)};
}

LDAPResults::Entries contextOf(int64_t size) {
    LDAPResults::Entries entries;
    const int64_t chain = size / 10;
    const int64_t small = size / 10;
    const int64_t persons = size - chain - small - 1;
    std::vector<std::string> everyone;
    for (int64_t i = 0; i < persons; ++i) {
        const std::string name = "U" + std::to_string(i);
        const std::string dn = "cn=" + name + ",dc=bench";
        std::map<std::string, std::vector<std::string>> a{{"objectClass", {"top", "person"}}, {"cn", {name}}};
        if (i % 10 != 0) a["mail"] = {name + "@bench"};
        entries.push_back(entryOf(dn, a));
        everyone.push_back(dn);
        if (i % 50 == 0) everyone.push_back("cn=Gone" + std::to_string(i) + ",dc=bench");
    }
    entries.push_back(entryOf("cn=All,dc=bench",
                              {{"objectClass", {"groupOfUniqueNames"}}, {"cn", {"All"}}, {"uniqueMember", everyone}}));
    for (int64_t i = 0; i < small; ++i) {
        std::vector<std::string> members{"cn=C0,dc=bench"};
        for (int64_t j = 0; j < 5 && persons > 0; ++j) members.push_back("cn=U" + std::to_string((i * 5 + j) % persons) + ",dc=bench");
        entries.push_back(entryOf("cn=S" + std::to_string(i) + ",dc=bench",
                                  {{"objectClass", {"groupOfUniqueNames"}}, {"cn", {"S" + std::to_string(i)}},
                                   {"uniqueMember", members}}));
    }
    for (int64_t i = 0; i < chain; ++i) {
        std::map<std::string, std::vector<std::string>> a{{"objectClass", {"groupOfUniqueNames"}},
                                                          {"cn", {"C" + std::to_string(i)}}};
        if (i + 1 < chain) a["uniqueMember"] = {"cn=C" + std::to_string(i + 1) + ",dc=bench"};
        entries.push_back(entryOf("cn=C" + std::to_string(i) + ",dc=bench", a));
    }
    return entries;
}

void BM_BuildAndValidate(benchmark::State& state) {
    const int64_t size = state.range(0);
    LDAPResults results;
    results.setContextEntries("dc=bench", contextOf(size));
    for (auto _ : state) {
        JsonNode* json = results.buildJson();
        benchmark::DoNotOptimize(json);
        Json::deleteTree(json);
    }
    state.SetComplexityN(size);
    state.counters["per_entry"] =
        benchmark::Counter(static_cast<double>(size), benchmark::Counter::kIsIterationInvariantRate |
                                                          benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(BM_BuildAndValidate)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

int main(int argc, char** argv) {
    // The validation logs every dropped reference: keep the log quiet.
    ZLog::init("ldap_results_bench", false, false, LOG_ERROR, 1, 1 << 20);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    ZLog::shutdown();
    return 0;
}
