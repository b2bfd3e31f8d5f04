/*
 * Tests the dead-entry store: registry keys under the DeadEntry path that record, for each user
 * and workstation address, when a logon expires, and the checks that log such users out. Each test
 * runs on the user-store fixture with a controllable clock installed in SetUp, so expiry is driven
 * by assigning g_now rather than by waiting. Entries are added through the fixture's insert
 * helper, read back straight from the registry by entries(), and compared with expiry text built
 * by time_text. TearDown restores the worker cycle and the configured timeout so later tests start
 * from the defaults.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/registry/registry.h"
#include "service/core/config.h"
#include "service/userstore/deadentry.h"
#include "tests/userstore_fixture.h"
#include <gtest/gtest.h>

namespace {

// FILETIME counts 100 ns ticks, so one second is ten million of them; HOUR is derived from it.
constexpr uint64_t SECOND = 10000000; // FILETIME units
constexpr uint64_t HOUR = 3600 * SECOND;
// 2026-03-02 10:00:00 as a local-time FILETIME.
constexpr uint64_t MONDAY_10AM = 134169192000000000ULL;

// Atomic because in the worker test the clock is read on the worker thread while the test body
// owns the variable.
std::atomic<uint64_t> g_now { MONDAY_10AM };
// Installed as the dead-entry clock in SetUp; it returns whatever time the test last assigned.
uint64_t test_clock()
{
    return g_now.load();
}

class DeadEntryTest : public UserStoreTest {
protected:
    void SetUp() override
    {
        UserStoreTest::SetUp();
        // Reset before each test because tests advance the shared clock and it outlives each test.
        g_now = MONDAY_10AM;
        dead_entry_set_clock(test_clock);
        // With a timeout of 8, a new entry expires 8 hours after its insert, which is why the
        // first test expects MONDAY_10AM + 8 * HOUR.
        dead_entry_set_timeout(8);
    }

    void TearDown() override
    {
        // Undoes the 5 ms cycle set by the worker test, and zeroes the configured timeout so the
        // worker setting does not carry into later tests.
        dead_entry_set_cycle(std::chrono::seconds(300));
        config_get().dead_entry_timeout = 0;
        UserStoreTest::TearDown();
    }

    // Entry name -> "Time" value, as the registry holds them.
    std::vector<std::pair<std::string, std::string>> entries()
    {
        std::vector<std::pair<std::string, std::string>> out;
        registry_key_ptr base;
        // A missing DeadEntry key yields an empty list, which the tests read as no entries.
        if (registry_open_key(
                registry_hklm(), "SOFTWARE\\Velquor\\Velquor Tessavane\\DeadEntry", &base)
            != 0)
            return out;
        std::string name;
        // Enumerates subkeys by index until the registry returns anything other than OK; each
        // subkey is named user+address and holds a "Time" string.
        for (uint32_t i = 0; registry_enum_key(base.get(), i, &name) == REGISTRY_OK; ++i) {
            registry_key_ptr key;
            std::string value;
            EXPECT_EQ(REGISTRY_OK, registry_open_key(base.get(), name, &key));
            // The result is not checked, so a key without a "Time" value is listed with an empty
            // string, as happens for the "ghost" key created later.
            registry_get_string(key.get(), "Time", &value);
            out.emplace_back(name, value);
        }
        return out;
    }

    // Formats a FILETIME as the entries store it: the high 32 bits, a comma, then the low 32 bits,
    // both in unsigned decimal. For example 0x100000002 becomes "1,2".
    static std::string time_text(uint64_t ft)
    {
        char buf[32];
        snprintf(buf, sizeof buf, "%u,%u", static_cast<unsigned>(ft >> 32),
            static_cast<unsigned>(ft & 0xffffffff));
        return buf;
    }
};

TEST_F(DeadEntryTest, AddedOnInsertOnlyWithATimeout)
{
    // A timeout of 0 disables the feature, so this insert writes no entry.
    dead_entry_set_timeout(0);
    ASSERT_EQ(0, insert("early", "CORP", "10.0.0.1"));
    EXPECT_TRUE(entries().empty());

    dead_entry_set_timeout(8);
    ASSERT_EQ(0, insert("jdoe", "CORP", "10.0.0.2"));
    using entry = std::pair<std::string, std::string>;
    std::string expiry = time_text(MONDAY_10AM + 8 * HOUR);
    EXPECT_EQ(std::vector<entry> { entry("jdoe+10.0.0.2", expiry) }, entries());
    EXPECT_EQ(1u,
        logged("add_user_to_de_repositry: user jdoe with ip 10.0.0.2 and expiretime " + expiry
            + " added to DE\n"));

    // A repeated logon an hour later keeps the first expiry.
    g_now = MONDAY_10AM + HOUR;
    // The same user, domain and address in different case makes insert return 1, and the stored
    // expiry is not pushed back by the hour.
    ASSERT_EQ(1, insert("JDOE", "corp", "10.0.0.2"));
    EXPECT_EQ(std::vector<entry> { entry("jdoe+10.0.0.2", expiry) }, entries());

    // Deleting the user removes the entry, whatever the timeout.
    dead_entry_set_timeout(0);
    userinfo_ptr rec = make_user("jdoe", "CORP", "10.0.0.2");
    // The delete goes through the user database and still removes the entry while the timeout is
    // 0.
    ASSERT_EQ(0, userinfo_db_delete(*rec, 1));
    EXPECT_TRUE(entries().empty());
    EXPECT_EQ(
        1u, logged("remove_user_from_de_repositry: user jdoe with ip 10.0.0.2 removed from DE\n"));

    // Another user taking the address removes the previous user's entry.
    dead_entry_set_timeout(8);
    ASSERT_EQ(0, insert("a", "CORP", "10.0.0.3"));
    // The second user on the same address replaces the first user's entry rather than adding a
    // second one.
    ASSERT_EQ(0, insert("b", "CORP", "10.0.0.3"));
    ASSERT_EQ(1u, entries().size());
    EXPECT_EQ("b+10.0.0.3", entries()[0].first);
}

TEST_F(DeadEntryTest, LoggedOutAtTheFirstCheckAfterExpiry)
{
    userinfo_ptr rec = make_user("jdoe", "CORP", "10.0.0.5");
    rec->usergroup = "Sales";
    ASSERT_EQ(0, userinfo_db_insert(*rec));
    ASSERT_EQ(0, insert("plus+name", "CORP", "10.0.0.6"));
    // This third entry is inserted two hours later, so it expires two hours after the other two
    // and survives both checks below.
    g_now = MONDAY_10AM + 2 * HOUR;
    ASSERT_EQ(0, insert("later", "CORP", "10.0.0.7"));

    // Confirmed by the logoff detector meanwhile: makes no difference.
    ASSERT_EQ(0, userinfo_db_validate_all());

    g_now = MONDAY_10AM + 8 * HOUR; // 18:00 exactly: not later than the expiry
    // Expiry is strict: an entry whose stored time equals the clock is not yet due.
    EXPECT_EQ(0, dead_entry_check_expired_users());
    g_now = MONDAY_10AM + 8 * HOUR + SECOND;
    // One second later the two entries from the first insert time are due; the one added two hours
    // later is not.
    EXPECT_EQ(2, dead_entry_check_expired_users());
    EXPECT_EQ(1u, logged("dead_entry_findExpiredUsers: 2 expired users found...\n"));
    EXPECT_EQ(1u,
        logged("dead_entry_timeout_workerthread: DeadEntry time expired for the user jdoe "
               "Workstation IP "
               "10.0.0.5\n"));

    // Expired users are not deleted silently; each becomes a logout record on the fixture's queue.
    std::vector<userinfo_ptr> queued = drain_queue();
    ASSERT_EQ(2u, queued.size());
    // The name is split at its last "+".
    std::vector<std::pair<std::string, std::string>> logged_out;
    for (const userinfo_ptr& q : queued) {
        EXPECT_EQ(USERINFO_LOGOUT, q->flags);
        EXPECT_FALSE(q->domain); // the logout carries what the entry knows
        logged_out.emplace_back(*q->user, *q->wrkst_ip);
    }
    std::sort(logged_out.begin(), logged_out.end());
    EXPECT_EQ((std::vector<std::pair<std::string, std::string>> {
                  { "jdoe", "10.0.0.5" }, { "plus+name", "10.0.0.6" } }),
        logged_out);
    // Only the unexpired user's row is left in the table after the check.
    EXPECT_EQ(std::vector<std::string> { "later" }, [&] {
        std::vector<std::string> users;
        for (const table_row& r : rows())
            users.push_back(*r.user);
        return users;
    }());
    ASSERT_EQ(1u, entries().size());
    EXPECT_EQ("later+10.0.0.7", entries()[0].first);
}

TEST_F(DeadEntryTest, UserNameWithPlusRoundTrips)
{
    // The entry name is user, "+", address, so a user name that itself holds "+" still splits back
    // correctly at the last "+".
    ASSERT_EQ(0, insert("a+b", "CORP", "10.0.0.1"));
    EXPECT_EQ("a+b+10.0.0.1", entries()[0].first);
    g_now = MONDAY_10AM + 9 * HOUR;
    std::vector<userinfo_ptr> expired;
    // findExpiredUsers only lists the due entries; deleting rows and entries happens in the check
    // below.
    ASSERT_EQ(1, dead_entry_findExpiredUsers(&expired));
    EXPECT_EQ("a+b", expired[0]->user);
    EXPECT_EQ("10.0.0.1", expired[0]->wrkst_ip);
    // The delete by user and address finds the row and the entry.
    ASSERT_EQ(1, dead_entry_check_expired_users());
    EXPECT_TRUE(rows().empty());
    EXPECT_TRUE(entries().empty());
}

TEST_F(DeadEntryTest, AtMostOneHundredPerCheck)
{
    for (int i = 0; i < 150; ++i)
        ASSERT_EQ(0,
            insert(("u" + std::to_string(i)).c_str(), "CORP",
                ("10.1." + std::to_string(i / 100) + "." + std::to_string(i % 100)).c_str()));
    g_now = MONDAY_10AM + 9 * HOUR;
    // One check handles at most 100 expired users; the other 50 entries and rows wait for the next
    // call.
    EXPECT_EQ(100, dead_entry_check_expired_users());
    EXPECT_EQ(50u, entries().size());
    EXPECT_EQ(50u, rows().size());
    EXPECT_EQ(50, dead_entry_check_expired_users());
    EXPECT_TRUE(entries().empty());
    EXPECT_TRUE(rows().empty());
    // All 150 logouts are queued across the two checks, none lost to the cap.
    EXPECT_EQ(150u, drain_queue().size());
    EXPECT_EQ(1u, logged("dead_entry_findExpiredUsers: 100 expired users found...\n"));
    EXPECT_EQ(1u, logged("dead_entry_findExpiredUsers: 50 expired users found...\n"));
    EXPECT_EQ(0, dead_entry_check_expired_users());
}

TEST_F(DeadEntryTest, UnreadableTimeCountsAsDeadAndZeroTimeoutFindsNothing)
{
    registry_key_ptr key;
    // A key with no "Time" value: its time cannot be read, so it counts as expired.
    ASSERT_EQ(REGISTRY_OK,
        registry_create_key(registry_hklm(),
            "SOFTWARE\\Velquor\\Velquor Tessavane\\DeadEntry\\ghost+10.9.9.9", &key));
    // A name without "+" and a "Time" of "1,2", far in the past, so it is expired but names no
    // user.
    registry_key_ptr odd;
    ASSERT_EQ(REGISTRY_OK,
        registry_create_key(
            registry_hklm(), "SOFTWARE\\Velquor\\Velquor Tessavane\\DeadEntry\\noplus", &odd));
    ASSERT_EQ(REGISTRY_OK, registry_set_string(odd.get(), "Time", "1,2"));

    // Disabled: entries left from an earlier run stay and nobody is logged
    // out.
    dead_entry_set_timeout(0);
    std::vector<userinfo_ptr> expired;
    EXPECT_EQ(0, dead_entry_findExpiredUsers(&expired));
    EXPECT_EQ(2u, entries().size());

    dead_entry_set_timeout(8);
    EXPECT_EQ(1, dead_entry_findExpiredUsers(&expired)); // "noplus" is dead but names nobody
    EXPECT_EQ("ghost", expired[0]->user);
    // Only the "ghost" entry is logged out and deleted; "noplus" stays in the registry, having no
    // user and address to delete by.
    EXPECT_EQ(1, dead_entry_check_expired_users());
    EXPECT_EQ(
        (std::vector<std::pair<std::string, std::string>> { { "noplus", "1,2" } }), entries());
    EXPECT_EQ(1u, drain_queue().size());
}

TEST_F(DeadEntryTest, WorkerTakesTheTimeoutAndChecksEachCycle)
{
    ASSERT_EQ(0, insert("jdoe", "CORP", "10.0.0.5"));
    g_now = MONDAY_10AM + 9 * HOUR;

    // With the setting at 0 the worker does nothing, cycle after cycle.
    config_get().dead_entry_timeout = 0;
    // A 5 ms cycle means the 60 ms sleep spans many cycles, so the idle check is exercised
    // repeatedly.
    dead_entry_set_cycle(std::chrono::milliseconds(5));
    std::thread idle(dead_entry_timeout_workerthread);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    // Signals the worker to leave its loop; join then waits for the thread to return before the
    // registry is inspected.
    dead_entry_stop_worker();
    idle.join();
    EXPECT_EQ(1u, entries().size());
    EXPECT_EQ(0u, logged("Checking for expired users"));
    EXPECT_EQ(1u, logged("dead_entry_timeout_workerthread: DEAD-ENTRY-TIMEOUT = 0"));

    config_get().dead_entry_timeout = 8;
    std::thread worker(dead_entry_timeout_workerthread);
    // Polls up to 500 times at 10 ms, about five seconds, for the worker's cycle to clear the one
    // expired entry.
    for (int i = 0; i < 500 && !entries().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    dead_entry_stop_worker();
    worker.join();
    EXPECT_TRUE(entries().empty());
    EXPECT_TRUE(rows().empty());
    std::vector<userinfo_ptr> queued = drain_queue();
    ASSERT_EQ(1u, queued.size());
    EXPECT_EQ("jdoe", queued[0]->user);
    EXPECT_EQ(1u, logged("dead_entry_timeout_workerthread: DEAD-ENTRY-TIMEOUT = 8"));
}

TEST(DeadEntryClockTest, LocalFiletime)
{
    // The real clock counts local wall time from 1601 in 100 ns units.
    time_t t = time(nullptr);
    struct tm local { };
    localtime_r(&t, &local);
    // tm_gmtoff shifts UTC seconds to local time, and 11644473600 is the number of seconds from
    // 1601 to the 1970 Unix epoch.
    uint64_t expected = (static_cast<uint64_t>(t + local.tm_gmtoff) + 11644473600ULL) * SECOND;
    uint64_t now = dead_entry_local_filetime();
    // Accepts a reading up to one second early or two seconds late, covering whole-second
    // truncation and the gap between the two clock reads.
    EXPECT_GE(now + SECOND, expected);
    EXPECT_LE(now, expected + 2 * SECOND);
}

} // namespace
