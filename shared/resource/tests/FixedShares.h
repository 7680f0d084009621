// A share list with fixed entries for the resource tests: it counts its
// generations and server refreshes; entries put in "later" appear with the
// next generation.
#pragma once

#include <mutex>
#include <utility>
#include <vector>

#include "shared/lightAPI/Share.h"
#include "shared/resource/Shares.h"

namespace tov_shared {
namespace resource_test {

class FixedShares : public Shares {
public:
    FixedShares() = default;
    explicit FixedShares(std::vector<Share> entries) : entries(std::move(entries)) {}
    void generateShares() override {
        ++generations;
        std::lock_guard<std::recursive_mutex> lock(mtx);
        for (const Share& share : entries) shares.push_back(share);
        for (const Share& share : later) shares.push_back(share);
    }
    void refreshServers() override { ++refreshes; }

    std::vector<Share> entries;
    std::vector<Share> later;
    int generations = 0;
    int refreshes = 0;
};

}  // namespace resource_test
}  // namespace tov_shared
