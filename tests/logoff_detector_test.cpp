// The logoff detector loop with its pauses, clock and check job injected,
// on a real table and thread pool.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "service/agent/dca_lists.h"
#include "service/appliance/sso_client.h"
#include "service/core/threadpool.h"
#include "service/logoff/logoff_detector.h"
#include "service/logoff/wrkstping.h"
#include "tests/netns_util.h"
#include "tests/userstore_fixture.h"

namespace {

constexpr int INTERVAL = 900;

// What the loop did, as the injected pieces saw it.
struct observed {
    std::mutex lock;
    std::vector<int> pauses;
    std::vector<int> checked_rowids;
    size_t stop_after_pauses = 3;
};
observed* g_seen = nullptr;

void record_pause(int seconds)
{
    std::lock_guard<std::mutex> g(g_seen->lock);
    g_seen->pauses.push_back(seconds);
    if (seconds == INTERVAL || g_seen->pauses.size() >= g_seen->stop_after_pauses)
        logoff_detector_stop();
}

void record_check(void* arg)
{
    userinfo_ptr rec = userinfo_from_job(arg);
    std::lock_guard<std::mutex> g(g_seen->lock);
    g_seen->checked_rowids.push_back(rec->rowid);
}

// The numbers logged after "logoff_detector: UserInfo Selected: ".
std::vector<int> selections(const std::string& log)
{
    std::vector<int> out;
    const std::string key = "logoff_detector: UserInfo Selected: ";
    for (size_t at = log.find(key); at != std::string::npos; at = log.find(key, at + 1))
        out.push_back(atoi(log.c_str() + at + key.size()));
    return out;
}

}  // namespace

class LogoffDetectorTest : public UserStoreTest {
protected:
    void SetUp() override
    {
        UserStoreTest::SetUp();
        g_seen = &seen;
        logoff_detector_init(1, INTERVAL);
        logoff_detector_set_sleep(record_pause);
        logoff_detector_set_job(record_check);
    }
    void TearDown() override
    {
        set_active(false);
        logoff_detector_set_sleep(nullptr);
        logoff_detector_set_job(nullptr);
        threadpool_destroy();
        g_seen = nullptr;
        UserStoreTest::TearDown();
    }

    void set_active(bool on)
    {
        if (on != active_)
            update_active_status(on ? 0 : 2, on ? 2 : 0);
        active_ = on;
    }

    // Runs the loop on this thread until the injected pause stops it. The
    // jobs it submitted may still run afterwards.
    void run_loop()
    {
        ASSERT_EQ(0, threadpool_init(4, 1));
        logoff_detector(nullptr);
    }

    // Waits (at most 10 s) until the recording job has seen n records.
    size_t wait_checked(size_t n)
    {
        for (int i = 0; i < 1000; ++i) {
            {
                std::lock_guard<std::mutex> g(seen.lock);
                if (seen.checked_rowids.size() >= n)
                    return seen.checked_rowids.size();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return seen.checked_rowids.size();
    }

    observed seen;
    bool active_ = false;
};

TEST_F(LogoffDetectorTest, NothingIsCheckedWhileNoApplianceIsActive)
{
    for (const char* ip : {"10.0.0.1", "10.0.0.2", "10.0.0.3"})
        ASSERT_EQ(0, insert("u", "example.test", ip, -100000));
    seen.stop_after_pauses = 2;
    run_loop();
    EXPECT_EQ((std::vector<int> {INTERVAL}), seen.pauses);
    EXPECT_TRUE(seen.checked_rowids.empty());
    EXPECT_EQ(1u, logged("logoff_detector: Passive Collector skipping logoff 0\n"));
    for (const table_row& r : rows())
        EXPECT_EQ(1, r.flags);
}

TEST_F(LogoffDetectorTest, SevenExpiredUsersGoInBatchesOfFiveAndTwo)
{
    for (int i = 1; i <= 7; ++i)
        ASSERT_EQ(0, insert(("user" + std::to_string(i)).c_str(), "example.test",
                            ("10.0.1." + std::to_string(i)).c_str(), -60));
    ASSERT_EQ(0, insert("fresh", "example.test", "10.0.1.99", 3600));  // not expired
    set_active(true);
    run_loop();

    EXPECT_EQ((std::vector<int> {LOGOFF_DETECTOR_PAUSE_SEC, LOGOFF_DETECTOR_PAUSE_SEC, INTERVAL}), seen.pauses);
    EXPECT_EQ((std::vector<int> {5, 2, 0, 0}), selections(log_text()));
    ASSERT_EQ(7u, wait_checked(7));
    std::vector<int> ids = seen.checked_rowids;
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ((std::vector<int> {1, 2, 3, 4, 5, 6, 7}), ids);
    // The second batch starts above the first one's highest row id.
    std::string log = log_text();
    size_t row5 = log.find("logoff_detector: USER: example.test\\user5 RowID: 5\n");
    size_t row6 = log.find("logoff_detector: USER: example.test\\user6 RowID: 6\n");
    ASSERT_NE(std::string::npos, row5);
    ASSERT_NE(std::string::npos, row6);
    EXPECT_LT(log.find("logoff_detector: UserInfo Selected: 5\n"), row5);
    EXPECT_LT(row5, log.find("logoff_detector: UserInfo Selected: 2\n"));
    EXPECT_LT(log.find("logoff_detector: UserInfo Selected: 2\n"), row6);
    for (const table_row& r : rows())
        EXPECT_EQ(r.user == "fresh" ? 1 : 2, r.flags) << r.user.value_or("");
}

TEST_F(LogoffDetectorTest, AddressOnTheLogoffExclusionListIsNotChecked)
{
    dca_addip_ipexcllist("10.0.2.9", DCA_IPLIST_LOGOFF);
    ASSERT_EQ(0, insert("kept", "example.test", "10.0.2.9", -60));
    ASSERT_EQ(0, insert("checked", "example.test", "10.0.2.10", -60));
    set_active(true);
    run_loop();
    ASSERT_EQ(1u, wait_checked(1));
    EXPECT_EQ(std::vector<int> {2}, seen.checked_rowids);
}

// With the real ping job, inside a namespace where both addresses fail at
// once: the user inside a logoff-exclusion network stays, the other one is
// logged off and its logout is queued.
TEST_F(LogoffDetectorTest, UserInsideALogoffExclusionNetworkIsNeverLoggedOff)
{
    netns_pair ns;
    std::string why;
    if (!ns.create(&why))
        GTEST_SKIP() << "network namespaces not available: " << why;
    dca_logoff_ipexc_addnet_authnetlist("10.252.0.0/24");
    ASSERT_EQ(0, insert("excluded", "example.test", "10.252.0.5", -60));
    ASSERT_EQ(0, insert("gone", "example.test", "10.253.0.5", -60));
    logoff_detector_set_job(nullptr);
    wrkstping_set_attempts(1);
    set_active(true);
    std::thread t([&] {
        ASSERT_TRUE(ns.enter_a());  // the pool's threads are created in here
        run_loop();
    });
    t.join();
    for (int i = 0; i < 1000 && !users_at("10.253.0.5").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    threadpool_destroy();
    wrkstping_set_attempts(3);

    EXPECT_EQ(std::vector<std::string> {"excluded"}, users_at("10.252.0.5"));
    EXPECT_TRUE(users_at("10.253.0.5").empty());
    std::vector<userinfo_ptr> q = drain_queue();
    ASSERT_EQ(1u, q.size());
    EXPECT_EQ("gone", q[0]->user.value_or(""));
    EXPECT_EQ(USERINFO_LOGOUT, q[0]->flags);
}
