// The host's device tasks: a background close runs the retirement on a
// thread the host lists and joins, never on a thread of its own; joining
// waits for a retirement under way, from two threads at once, and leaves no
// thread behind.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "device/DeviceSettings.h"
#include "device/IDeviceHost.h"
#include "tests/peer/NamespaceTest.h"

using namespace tov_shared;
using service_double::eventually;
using service_double::threadCount;
using std::chrono::seconds;

namespace {

// Its retirement blocks until released, as one waiting for a device's shutdown.
class BlockingHost : public IDeviceHost {
public:
    ~BlockingHost() override { deviceTasks().joinAll(); }

    bool retireDevice(uint64_t key) override {
        std::unique_lock<std::mutex> lock(mtx);
        retiring = key;
        changed.notify_all();
        changed.wait_for(lock, seconds(60), [this] { return released; });
        retired = true;
        return true;
    }
    void release() {
        std::lock_guard<std::mutex> lock(mtx);
        released = true;
        changed.notify_all();
    }
    bool waitRetiring(uint64_t key) {
        std::unique_lock<std::mutex> lock(mtx);
        return changed.wait_for(lock, seconds(20), [&] { return retiring == key; });
    }

    bool codeFailed(uint64_t) override { return false; }
    bool relaunchDevice(uint64_t, const std::string&) override { return false; }
    std::string addDevice(const std::string&, const std::string&, const std::string&, const std::string&,
                          const std::string&, int32_t, const std::string&, std::string&, bool*) override {
        return std::string();
    }
    void resetOwnerPassword(const std::string&, const std::string&, const std::string&, std::string&,
                            bool*) override {}
    void runHealthScript(User*, std::atomic<int64_t>&) override {}
    [[noreturn]] void exitProcess(int32_t code) override { std::_Exit(code & 0xff); }

    std::mutex mtx;
    std::condition_variable changed;
    uint64_t retiring = 0;
    bool released = false;
    std::atomic<bool> retired{false};
};

TEST(DeviceTasks, BackgroundCloseRunsOnAHostTaskThatTwoJoinsWaitFor) {
    const int before = threadCount();
    BlockingHost host;
    {
        DeviceSettings settings(nullptr);
        settings.setHost(&host, 42);
        settings.startBackgroundClose();
        // The retirement deletes the settings: the task must not need them.
    }
    ASSERT_TRUE(host.waitRetiring(42));
    EXPECT_EQ(1u, host.deviceTasks().running());
    EXPECT_EQ(before + 1, threadCount());

    std::atomic<int> returned{0};
    std::atomic<int> returnedEarly{0};
    auto join = [&] {
        host.deviceTasks().joinAll();
        if (!host.retired) ++returnedEarly;
        ++returned;
    };
    std::thread first(join);
    std::thread second(join);
    // Both wait for the retirement under way.
    EXPECT_FALSE(eventually([&] { return returned > 0; }, std::chrono::milliseconds(200)));
    host.release();
    const bool inTime = eventually([&] { return returned == 2; }, seconds(20));
    first.join();
    second.join();
    ASSERT_TRUE(inTime);
    EXPECT_EQ(0, returnedEarly.load());
    EXPECT_EQ(0u, host.deviceTasks().running());
    EXPECT_EQ(before, threadCount());

    // A stopped host refuses further closes rather than leaving a thread.
    DeviceSettings late(nullptr);
    late.setHost(&host, 43);
    late.startBackgroundClose();
    EXPECT_EQ(before, threadCount());
    EXPECT_EQ(0u, host.deviceTasks().running());
}

}  // namespace
