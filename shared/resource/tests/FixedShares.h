// A share list with fixed entries for the resource tests: it counts its
// generations and server refreshes; entries put in "later" appear with the
// next generation.
#pragma once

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
    std::vector<Share> buildShares() override {
        ++generations;
        std::vector<Share> found = entries;
        found.insert(found.end(), later.begin(), later.end());
        return found;
    }
    void refreshServers() override { ++refreshes; }

    std::vector<Share> entries;
    std::vector<Share> later;
    int generations = 0;
    int refreshes = 0;
};

}  // namespace resource_test
}  // namespace tov_shared
