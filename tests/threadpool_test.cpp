#include "service/core/threadpool.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "service/core/log.h"
#include "tests/test_util.h"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

// Holds jobs until the test lets them go.
struct gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;

    void release()
    {
        {
            std::lock_guard<std::mutex> lk(m);
            open = true;
        }
        cv.notify_all();
    }
    void wait()
    {
        std::unique_lock<std::mutex> lk(m);
        cv.wait(lk, [this] { return open; });
    }
};

// What the jobs did: (tag, kernel thread id) in the order they started, and
// how many have returned.
struct journal {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::pair<int, unsigned>> runs;
    int returned = 0;

    bool wait_runs(size_t n, std::chrono::milliseconds limit = 10s)
    {
        std::unique_lock<std::mutex> lk(m);
        return cv.wait_for(lk, limit, [&] { return runs.size() >= n; });
    }
    bool wait_returned(int n, std::chrono::milliseconds limit = 10s)
    {
        std::unique_lock<std::mutex> lk(m);
        return cv.wait_for(lk, limit, [&] { return returned >= n; });
    }
    std::vector<std::pair<int, unsigned>> snapshot()
    {
        std::lock_guard<std::mutex> lk(m);
        return runs;
    }
};

// One submission; the job owns it. Shared pointers keep the journal and the
// gate alive for a job that outlives its test's scope.
struct job {
    std::shared_ptr<journal> log;
    std::shared_ptr<gate> hold;  // may be null
    int tag;
};

void job_fn(void* arg)
{
    std::unique_ptr<job> j(static_cast<job*>(arg));
    {
        std::lock_guard<std::mutex> lk(j->log->m);
        j->log->runs.emplace_back(j->tag, static_cast<unsigned>(gettid()));
    }
    j->log->cv.notify_all();
    if (j->hold)
        j->hold->wait();
    {
        std::lock_guard<std::mutex> lk(j->log->m);
        j->log->returned++;
    }
    j->log->cv.notify_all();
}

int submit(const std::shared_ptr<journal>& log, int tag, const std::shared_ptr<gate>& hold = {},
    int position = 1)
{
    auto* j = new job {log, hold, tag};
    int rc = threadpool_run(job_fn, j, position);
    if (rc != 0)
        delete j;
    return rc;
}

// A submission made from its own thread, for the cases where it blocks.
struct background_submit {
    std::atomic<bool> done {false};
    std::atomic<int> rc {1};
    std::thread t;

    background_submit(std::shared_ptr<journal> log, int tag, int position = 1)
    {
        t = std::thread([this, log, tag, position] {
            auto* j = new job {log, nullptr, tag};
            rc = threadpool_run(job_fn, j, position);
            if (rc != 0)
                delete j;
            done = true;
        });
    }
    ~background_submit()
    {
        if (t.joinable())
            t.join();
    }
};

class ThreadpoolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(
            log_int(dir_.file("zirk.log").c_str(), dir_.file("zirk.log1").c_str(),
                dir_.file("logging_events.log").c_str(), dir_.file("logging_events.log1").c_str()),
            0);
    }
    void TearDown() override
    {
        threadpool_destroy();
        threadpool_set_wait_log_interval_ms(5000);
        log_close();
    }

    std::string log_text() const { return read_utf16le_file(dir_.file("zirk.log")); }

    // Waits until the log holds at least n copies of text.
    bool wait_log(const std::string& text, size_t n, std::chrono::milliseconds limit = 10s) const
    {
        auto end = clock_type::now() + limit;
        while (count_of(log_text(), text) < n) {
            if (clock_type::now() > end)
                return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    temp_dir dir_;
};

const char kNoFreeThread[] = "threadpool_run: couldn't get free thread\n";

std::string hex_id(unsigned id)
{
    char buf[32];
    snprintf(buf, sizeof buf, "0x%x\n", id);
    return buf;
}

TEST_F(ThreadpoolTest, IdlePoolHandsOutThreadsInCreationOrder)
{
    ASSERT_EQ(threadpool_init(4, 1), 0);
    const unsigned t1 = threadpool_thread_id(1);
    const unsigned t2 = threadpool_thread_id(2);
    ASSERT_NE(t1, 0u);
    ASSERT_NE(t2, 0u);
    EXPECT_EQ(threadpool_thread_id(5), 0u);

    auto log = std::make_shared<journal>();
    auto hold = std::make_shared<gate>();
    ASSERT_EQ(submit(log, 1, hold), 0);
    ASSERT_EQ(submit(log, 2, hold), 0);
    ASSERT_TRUE(log->wait_runs(2));
    std::set<unsigned> used;
    for (auto& r : log->snapshot())
        used.insert(r.second);
    EXPECT_EQ(used, (std::set<unsigned> {t1, t2}));

    // Once both are free again, thread 1 is first in line.
    hold->release();
    ASSERT_TRUE(wait_log("threadpool_finishnotify: Thread ID: " + hex_id(t1), 1));
    ASSERT_TRUE(wait_log("threadpool_finishnotify: Thread ID: " + hex_id(t2), 1));
    ASSERT_EQ(submit(log, 3), 0);
    ASSERT_TRUE(log->wait_runs(3));
    EXPECT_EQ(log->snapshot()[2].second, t1);

    std::string text = log_text();
    EXPECT_EQ(count_of(text, "threadpool_create: Thread added to thread map\n"), 4u);
    EXPECT_NE(
        text.find("threadpool_create: Thread[1] Created: ID: " + hex_id(t1)), std::string::npos);
    EXPECT_EQ(count_of(text, "threadpool_run: get free thread: ThreadID: " + hex_id(t1)), 2u);
}

// A submitter that finds every thread busy never gives up, and says so at
// once and again after every wait interval.
TEST_F(ThreadpoolTest, BlockedSubmitterKeepsWaitingAndReportsEachInterval)
{
    threadpool_set_wait_log_interval_ms(20);
    ASSERT_EQ(threadpool_init(1, 1), 0);
    auto log = std::make_shared<journal>();
    auto hold = std::make_shared<gate>();
    ASSERT_EQ(submit(log, 1, hold), 0);
    ASSERT_TRUE(log->wait_runs(1));

    background_submit waiting(log, 2);
    EXPECT_TRUE(wait_log(kNoFreeThread, 4));
    EXPECT_FALSE(waiting.done);

    hold->release();
    ASSERT_TRUE(log->wait_returned(2));
    waiting.t.join();
    EXPECT_EQ(waiting.rc, 0);
}

// The blocked submitter must go on as soon as a thread is free, not at the
// next wake-up of a timer: with an interval of a minute, a release has to be
// followed by the run within seconds.
TEST_F(ThreadpoolTest, BlockedSubmitterProceedsWhenAThreadFrees)
{
    threadpool_set_wait_log_interval_ms(60000);
    ASSERT_EQ(threadpool_init(2, 1), 0);
    auto log = std::make_shared<journal>();
    auto hold1 = std::make_shared<gate>();
    auto hold2 = std::make_shared<gate>();
    ASSERT_EQ(submit(log, 1, hold1), 0);
    ASSERT_EQ(submit(log, 2, hold2), 0);
    ASSERT_TRUE(log->wait_runs(2));

    background_submit waiting(log, 3);
    ASSERT_TRUE(wait_log(kNoFreeThread, 1));
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(waiting.done);

    auto released = clock_type::now();
    hold2->release();
    ASSERT_TRUE(log->wait_runs(3, 10s));
    EXPECT_LT(clock_type::now() - released, 10s);
    waiting.t.join();
    EXPECT_EQ(waiting.rc, 0);
    EXPECT_EQ(log->snapshot()[2].first, 3);
    EXPECT_EQ(count_of(log_text(), kNoFreeThread), 1u);
    hold1->release();
    ASSERT_TRUE(log->wait_returned(3));
}

// With the only thread busy, two items wait in the function list; the freed
// thread takes the head item, so tail submissions run oldest first and head
// submissions newest first.
TEST_F(ThreadpoolTest, PendingItemsRunFromTheHeadOfTheList)
{
    const struct {
        int position;
        std::vector<int> order;
    } cases[] = {{1, {1, 2}}, {0, {2, 1}}};
    threadpool_set_wait_log_interval_ms(60000);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.position);
        ASSERT_EQ(threadpool_init(1, 1), 0);
        auto log = std::make_shared<journal>();
        auto hold = std::make_shared<gate>();
        ASSERT_EQ(submit(log, 0, hold), 0);
        ASSERT_TRUE(log->wait_runs(1));
        size_t before = count_of(log_text(), kNoFreeThread);

        background_submit first(log, 1, c.position);
        ASSERT_TRUE(wait_log(kNoFreeThread, before + 1));
        background_submit second(log, 2, c.position);
        ASSERT_TRUE(wait_log(kNoFreeThread, before + 2));

        hold->release();
        ASSERT_TRUE(log->wait_returned(3));
        auto runs = log->snapshot();
        EXPECT_EQ(runs[1].first, c.order[0]);
        EXPECT_EQ(runs[2].first, c.order[1]);
        first.t.join();
        second.t.join();
        threadpool_destroy();
    }
}

TEST_F(ThreadpoolTest, ConcurrentSubmittersRunEveryJobOnce)
{
    constexpr int kSubmitters = 8;
    constexpr int kPerSubmitter = 250;
    constexpr int kTotal = kSubmitters * kPerSubmitter;
    ASSERT_EQ(threadpool_init(4, 1), 0);
    auto log = std::make_shared<journal>();

    std::vector<std::thread> submitters;
    std::atomic<int> failures {0};
    for (int s = 0; s < kSubmitters; s++) {
        submitters.emplace_back([&, s] {
            for (int i = 0; i < kPerSubmitter; i++)
                if (submit(log, s * kPerSubmitter + i, nullptr, i % 3 == 0 ? 0 : 1) != 0)
                    failures++;
        });
    }
    for (std::thread& t : submitters)
        t.join();
    EXPECT_EQ(failures, 0);
    ASSERT_TRUE(log->wait_returned(kTotal, 60s));

    std::vector<int> tags;
    for (auto& r : log->snapshot())
        tags.push_back(r.first);
    std::sort(tags.begin(), tags.end());
    std::vector<int> expected(kTotal);
    for (int i = 0; i < kTotal; i++)
        expected[i] = i;
    EXPECT_EQ(tags, expected);
}

// Destroying a pool whose thread never comes back: the submitter waiting for
// it is released with -1, the busy thread ends on its own later without
// touching released memory (the sanitizer build checks), and a new pool can
// be built in the same process.
TEST_F(ThreadpoolTest, DestroyWithBusyThreadThenRebuild)
{
    threadpool_set_wait_log_interval_ms(60000);
    ASSERT_EQ(threadpool_init(2, 1), 0);
    auto log = std::make_shared<journal>();
    auto hold = std::make_shared<gate>();
    ASSERT_EQ(submit(log, 1, hold), 0);
    ASSERT_EQ(submit(log, 2, hold), 0);
    ASSERT_TRUE(log->wait_runs(2));
    background_submit waiting(log, 3);
    ASSERT_TRUE(wait_log(kNoFreeThread, 1));

    threadpool_destroy();
    waiting.t.join();
    EXPECT_EQ(waiting.rc, -1);
    EXPECT_EQ(submit(log, 4), -1);
    std::string text = log_text();
    EXPECT_EQ(count_of(text, "threadpool_destroy: ThreadPool Destroyed\n"), 1u);
    EXPECT_EQ(count_of(text, "threadpool_destroy: Removed ThreadData: Thread ID: "), 2u);

    hold->release();
    ASSERT_TRUE(log->wait_returned(2));

    ASSERT_EQ(threadpool_init(2, 1), 0);
    ASSERT_EQ(submit(log, 5), 0);
    ASSERT_TRUE(log->wait_returned(3));
    EXPECT_EQ(log->snapshot().back().first, 5);
    EXPECT_EQ(log->snapshot().size(), 3u);
}

TEST_F(ThreadpoolTest, CreateRefusesBadSizeAndSecondPool)
{
    EXPECT_EQ(threadpool_init(0, 1), -1);
    EXPECT_EQ(threadpool_thread_id(1), 0u);
    ASSERT_EQ(threadpool_init(1, 1), 0);
    EXPECT_EQ(threadpool_create(), -1);
    auto log = std::make_shared<journal>();
    ASSERT_EQ(submit(log, 1), 0);
    ASSERT_TRUE(log->wait_returned(1));
}

}  // namespace
