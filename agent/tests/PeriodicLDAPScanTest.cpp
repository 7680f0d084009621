// The periodic timer's LDAP hook: it starts the manager's scan batch and
// returns at once, so a slow directory never holds the timer's thread.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "agent/PeriodicDeadline.h"
#include "common/tests/ForkedTest.h"
#include "common/tests/TestSupport.h"
#include "ldap/LDAPManager.h"

using namespace tov_shared;

TEST(PeriodicLDAPScanTest, TheHookOnlyStartsTheBatch) {
    // Forked because the manager instance and the device lookup are process-wide and would
    // otherwise reach other tests.
    testing_support::runForked([] {
        std::mutex mtx;
        std::condition_variable cv;
        bool open = false;
        bool reached = false;
        // Holds the batch inside its first lookup until open is set. The wait releases the mutex,
        // so the test's thread can lock it meanwhile.
        LDAPManager::setDeviceLookup([&](const std::string&) {
            std::unique_lock<std::mutex> lock(mtx);
            reached = true;
            cv.notify_all();
            cv.wait(lock, [&] { return open; });
            return LDAPManager::DeviceState::Absent;
        });
        LDAPManager* manager = LDAPManager::getInstance();
        manager->addServer(std::make_shared<LDAPServer>(DeviceID("dev"), "sid", "h", -1, false, "", "", ""), false);
        const PeriodicDeadline::Hooks hooks = PeriodicDeadline::Hooks::system();
        ASSERT_TRUE(hooks.ldapScan);
        hooks.ldapScan();  // returns while the batch is held
        {
            std::unique_lock<std::mutex> lock(mtx);
            // A hook that ran the lookup on the calling thread would never get here, since open is
            // set only further down. Reaching the lookup shows that the batch really started
            // elsewhere.
            ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return reached; }));
        }
        EXPECT_TRUE(manager->isBusy());
        {
            std::lock_guard<std::mutex> lock(mtx);
            open = true;
        }
        cv.notify_all();
        // The lookup refers to locals of this body, so the batch must be over before they go.
        EXPECT_TRUE(testing_support::waitUntil([&] { return !manager->isBusy(); }));
        manager->shutdown();
    });
}
