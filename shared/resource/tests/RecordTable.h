// A progress table for the handler's tests: the latest record per request and
// how many records were put. Safe from the copy's and the test's threads.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>

#include "shared/lightAPI/ResultRecords.h"
#include "shared/resource/MetaProgress.h"

namespace tov_shared {
namespace resource_test {

class RecordTable : public IMonitoredRequestTable {
public:
    bool get(GetMonitoredResponse& record) override {
        std::lock_guard<std::mutex> lock(mtx);
        const auto found = records.find(record.getRequestID());
        if (found == records.end()) return false;
        record = found->second;
        return true;
    }
    void put(const GetMonitoredResponse& record) override {
        std::lock_guard<std::mutex> lock(mtx);
        records[record.getRequestID()] = record;
        ++puts;
    }

    std::map<int64_t, GetMonitoredResponse> records;
    int puts = 0;

private:
    std::mutex mtx;
};

}  // namespace resource_test
}  // namespace tov_shared
