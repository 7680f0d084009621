// What one root device's descriptions may bring in: the device description
// and every service description share one allowance of bytes, so a LAN host
// cannot make the client fetch and hold more than that for one announcement.
// Used by the one thread that builds the root device; the stop flag, when
// given, is its owner's and ends the fetching early.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace tov_shared {

class DescriptionBudget {
public:
    explicit DescriptionBudget(int64_t bytes, const std::atomic<bool>* stop = nullptr)
        : left(std::max<int64_t>(bytes, 0)), stop(stop) {}

    // The cap for the next fetch: perFetch, or less when less is left; 0
    // when nothing is (no fetch then).
    int64_t nextCap(int64_t perFetch) const {
        if (stop && stop->load()) return 0;
        return std::min(perFetch, left);
    }
    void spend(int64_t bytes) {
        const int64_t taken = std::min(std::max<int64_t>(bytes, 0), left);
        left -= taken;
        used += taken;
    }
    int64_t spent() const { return used; }

private:
    int64_t left;
    int64_t used = 0;
    const std::atomic<bool>* stop;
};

}  // namespace tov_shared
