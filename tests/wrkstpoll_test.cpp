// Workstation polling on a real table and update queue, with the
// workstations described by the descfile back end.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/wkspoll/wkspoll.h"
#include "service/agent/dca_lists.h"
#include "service/appliance/sso_client.h"
#include "service/core/config.h"
#include "service/logoff/logoff_detector.h"
#include "service/logoff/wrkstpoll.h"
#include "tests/userstore_fixture.h"

namespace {

constexpr int32_t FAKE_NOW = 1700000000;
int32_t fake_now() { return FAKE_NOW; }

// Two account SIDs that share every part but the last, spliced into descfile lines by the tests.
const char* const SID_ALICE = "S-1-5-21-1004336348-1177238915-682003330-1103";
const char* const SID_BOB = "S-1-5-21-1004336348-1177238915-682003330-1104";

}  // namespace

class WrkstpollTest : public UserStoreTest {
protected:
    void SetUp() override
    {
        UserStoreTest::SetUp();
        // Pairs the short domain name EXAMPLE with the DNS name example.test; workstations report
        // EXAMPLE, and stored rows show example.test.
        dca_set_hostdomain(std::string("EXAMPLE"), std::string("example.test"));
        logoff_detector_init(2, 900);
        logoff_detector_set_clock(fake_now);
        // A 1 ms pause between connection retries keeps the retry-exhaustion cases fast.
        wrkstpoll_set_retry_pause_ms(1);
        // The descfile back end reads the workstation descriptions from this file. describe("")
        // then starts each test with an empty description, which answers no workstation.
        ASSERT_EQ(0, wkspoll_select("descfile:" + dir.file("workstations.txt")));
        describe("");
    }
    void TearDown() override
    {
        logoff_detector_set_clock(nullptr);
        wrkstpoll_set_retry_pause_ms(1000);
        // Switches back to the samba back end and the 1000 ms pause so later suites see neither
        // the test file nor the short pause.
        wkspoll_select("samba");
        UserStoreTest::TearDown();
    }

    void describe(const std::string& text) { write_file(dir.file("workstations.txt"), text); }

    void init(uint8_t mode) { ASSERT_EQ(0, wrkstpoll_init(mode, std::string("EXAMPLE\\svc"), std::string("pw"))); }

    // An appliance's request for an address (flags 3, its node).
    userinfo_ptr poll_request(const char* ip)
    {
        // A poll request carries only the address, the POLL_REQUEST flags and the asking
        // appliance's node. The tests compare reply nodes against &node, so the node serves only
        // as an identity.
        userinfo_ptr rec = userdb_allocate_userinfo();
        rec->wrkst_ip = ip;
        rec->flags = USERINFO_POLL_REQUEST;
        rec->ferrow_node = &node;
        return rec;
    }

    // A stored user as the detector hands it over (under check).
    userinfo_ptr detector_record(const char* user, const char* ip)
    {
        EXPECT_EQ(0, insert(user, "example.test", ip, -60));
        userinfo_ptr slots[5];
        EXPECT_EQ(1, userinfo_db_select_expired(slots, 5, 0));
        return std::move(slots[0]);
    }

    // Wraps the record as a job and runs the worker synchronously, so the table and queue can be
    // inspected right after.
    void run_job(userinfo_ptr rec) { wrkstpoll_workerthread(userinfo_to_job(std::move(rec))); }

    ferrow_node node;
};

// The two modes find the same user on a workstation; an appliance's request
// for an unknown address then inserts it and tells only that appliance.
TEST_F(WrkstpollTest, ApplianceRequestInsertsTheFoundUserAndTellsOnlyThatAppliance)
{
    struct {
        uint8_t mode;
        const char* description;
    } cases[] = {
        {POLLING_MODE_REGISTRY, "10.1.1.5 hku .DEFAULT\n"
                                "10.1.1.5 hku S-1-5-18\n"
                                "10.1.1.5 hku S-1-5-21-1004336348-1177238915-682003330-1103\n"
                                "10.1.1.5 hku S-1-5-21-1004336348-1177238915-682003330-1103_Classes\n"
                                "10.1.1.5 sid S-1-5-21-1004336348-1177238915-682003330-1103 1 EXAMPLE alice\n"},
        {POLLING_MODE_WMI, "10.1.1.5 console EXAMPLE\\alice\n"},
    };
    // Each round re-initialises the mode and empties the table at the end, so every round again
    // sees an address the table does not know.
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        init(c.mode);
        describe(c.description);
        run_job(poll_request("10.1.1.5"));

        std::vector<table_row> r = rows();
        ASSERT_EQ(1u, r.size());
        EXPECT_EQ("alice", r[0].user.value_or(""));
        EXPECT_EQ("example.test", r[0].domain.value_or(""));
        EXPECT_EQ(1, r[0].logon_type);
        EXPECT_EQ(FAKE_NOW + 900, r[0].expire_time);
        std::vector<userinfo_ptr> q = drain_queue();
        ASSERT_EQ(1u, q.size());
        EXPECT_EQ(USERINFO_LOGON, q[0]->flags);
        // The logon goes back only to the node that asked, not to every appliance.
        EXPECT_EQ(&node, q[0]->ferrow_node);
        EXPECT_EQ(1u, q[0]->logon_type);
        peer_exec("DELETE FROM UserInfo;");
    }
}

// Nobody at the address: a request logs nobody off and sends nothing, even
// when the table holds a row there.
TEST_F(WrkstpollTest, ApplianceRequestWithNobodyLoggedOnChangesNothing)
{
    init(POLLING_MODE_REGISTRY);
    // Only system hives and no _Classes key, so nobody is found. A request then leaves the stored
    // row in place and queues nothing, unlike the detector's check of a stored user.
    describe("10.1.1.6 hku .DEFAULT\n"
             "10.1.1.6 hku S-1-5-18\n"
             "10.1.1.6 hku S-1-5-19\n");
    ASSERT_EQ(0, insert("dave", "example.test", "10.1.1.6"));
    run_job(poll_request("10.1.1.6"));
    EXPECT_EQ(std::vector<std::string> {"dave"}, users_at("10.1.1.6"));
    EXPECT_TRUE(drain_queue().empty());
    EXPECT_EQ(1u, logged("wrkstpoll_handle_logoff_req: Request received from Ferrow\n"));
}

TEST_F(WrkstpollTest, SameUserInAnotherCaseIsConfirmed)
{
    init(POLLING_MODE_REGISTRY);
    // The name and domain differ from the stored ones only in letter case, and the job treats them
    // as the same user: flags 1, expiry extended, nothing queued.
    describe(std::string("10.1.1.7 hku ") + SID_ALICE + "_Classes\n10.1.1.7 sid " + SID_ALICE +
             " 1 example ALICE\n");
    run_job(detector_record("alice", "10.1.1.7"));
    std::vector<table_row> r = rows();
    ASSERT_EQ(1u, r.size());
    EXPECT_EQ(1, r[0].flags);
    EXPECT_EQ(FAKE_NOW + 900, r[0].expire_time);
    EXPECT_TRUE(drain_queue().empty());
    EXPECT_EQ(1u, logged("wrkstpoll_handle_logon_req: same user still loggedon\n"));
}

TEST_F(WrkstpollTest, AnotherUserReplacesTheStoredOneForEveryAppliance)
{
    init(POLLING_MODE_REGISTRY);
    // A different user holds the SID's _Classes key, so the stored row is replaced. The queue gets
    // the old user's logout first, then the new user's logon, both with a null node, which is how
    // every appliance is addressed.
    describe(std::string("10.1.1.8 hku .default\n10.1.1.8 hku ") + SID_BOB + "_Classes\n10.1.1.8 sid " + SID_BOB +
             " 1 EXAMPLE bob\n");
    run_job(detector_record("alice", "10.1.1.8"));

    std::vector<table_row> r = rows();
    ASSERT_EQ(1u, r.size());
    EXPECT_EQ("bob", r[0].user.value_or(""));
    EXPECT_EQ("example.test", r[0].domain.value_or(""));
    EXPECT_EQ(1, r[0].logon_type);
    std::vector<userinfo_ptr> q = drain_queue();
    ASSERT_EQ(2u, q.size());
    EXPECT_EQ(USERINFO_LOGOUT, q[0]->flags);
    EXPECT_EQ("alice", q[0]->user.value_or(""));
    EXPECT_EQ(USERINFO_LOGON, q[1]->flags);
    EXPECT_EQ("bob", q[1]->user.value_or(""));
    EXPECT_EQ(nullptr, q[0]->ferrow_node);
    EXPECT_EQ(nullptr, q[1]->ferrow_node);
}

// What counts as "logged off" for a stored user: no answer after three
// attempts, or a hive without any user's classes key.
TEST_F(WrkstpollTest, UnreachableOrEmptyWorkstationLogsTheUserOff)
{
    struct {
        uint8_t mode;
        const char* description;
        const char* expected_log;
    } cases[] = {
        {POLLING_MODE_REGISTRY, "", "wrkstpoll_workerthread_reg: Registry Connect Retry Exceeded for '\\\\10.1.1.9'\n"},
        {POLLING_MODE_REGISTRY, "10.1.1.9 registry-error 5\n",
         "wrkstpoll_workerthread_reg: Registry Connect failed for '\\\\10.1.1.9': 5\n"},
        {POLLING_MODE_REGISTRY, "10.1.1.9 hku .DEFAULT\n10.1.1.9 hku S-1-5-18\n10.1.1.9 hku S-1-5-20\n",
         "wrkstpoll_handle_logoff_req: user 'example.test\\alice' removed\n"},
        {POLLING_MODE_WMI, "", "wrkstpoll_workerthread_wmi: WMI Namespace Connect Retry Exceeded for "
                               "'\\\\10.1.1.9\\root\\cimv2'\n"},
        {POLLING_MODE_WMI, "10.1.1.9 console -\n", "wrkstpoll_workerthread_wmi: User NULL Domain NULL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected_log);
        init(c.mode);
        describe(c.description);
        run_job(detector_record("alice", "10.1.1.9"));
        EXPECT_TRUE(rows().empty());
        std::vector<userinfo_ptr> q = drain_queue();
        ASSERT_EQ(1u, q.size());
        EXPECT_EQ(USERINFO_LOGOUT, q[0]->flags);
        EXPECT_GE(logged(c.expected_log), 1u);
    }
    // The log accumulates across every case of the loop, so this count covers the connection
    // attempts of all of them together.
    EXPECT_EQ(7u, logged("wrkstpoll_workerthread_reg: Connecting to Registry of '\\\\10.1.1.9'\n"));
}

TEST_F(WrkstpollTest, UserOnAnUnknownDomainLogsOffOnlyInWmiMode)
{
    init(POLLING_MODE_REGISTRY);
    // The found user's domain OTHER has no mapping. The registry job only logs that it could not
    // handle the logon and leaves the row with flags 2 and nothing queued.
    describe(std::string("10.1.2.1 hku ") + SID_BOB + "_Classes\n10.1.2.1 sid " + SID_BOB + " 1 OTHER bob\n" +
             "10.1.2.1 console OTHER\\bob\n");
    run_job(detector_record("alice", "10.1.2.1"));
    ASSERT_EQ(1u, rows().size());
    EXPECT_EQ(2, rows()[0].flags) << "the registry job only reports the failure";
    EXPECT_TRUE(drain_queue().empty());
    EXPECT_EQ(1u, logged("wrkstpoll_workerthread_reg: user logon event couldn't handled\n"));

    // The WMI job's record has the same user name as the one found.
    peer_exec("DELETE FROM UserInfo;");
    init(POLLING_MODE_WMI);
    // The WMI job, checking a record with the same name, treats the unknown domain as a different
    // user: it removes the row and queues a logout.
    run_job(detector_record("bob", "10.1.2.1"));
    EXPECT_TRUE(rows().empty());
    std::vector<userinfo_ptr> q = drain_queue();
    ASSERT_EQ(1u, q.size());
    EXPECT_EQ(USERINFO_LOGOUT, q[0]->flags);
    EXPECT_EQ(1u, logged("wrkstpoll_workerthread_wmi: new user is on unknown domain: 'OTHER'"));
}

TEST_F(WrkstpollTest, WithoutConsoleUserTheDesktopOwnerUsedLastIsChosen)
{
    init(POLLING_MODE_WMI);
    // Without a console user, explorer owners are compared by their latest profile time. The
    // second line has two profile times and its later one is the newest of the two accounts, so
    // that user wins. The system SID line has no user and is skipped, even though its time is
    // latest.
    describe(std::string("10.1.2.2 console -\n") + "10.1.2.2 explorer alice EXAMPLE " + SID_ALICE +
             " 20240105101500.000000+000\n" + "10.1.2.2 explorer bob EXAMPLE " + SID_BOB +
             " 20240107080000.000000+000 20230101000000.000000+000\n" +
             "10.1.2.2 explorer - - S-1-5-18 20250101000000.000000+000\n");
    run_job(poll_request("10.1.2.2"));
    EXPECT_EQ(std::vector<std::string> {"bob"}, users_at("10.1.2.2"));
    EXPECT_EQ(1u, logged("wmi_get_session_time: 2 profiles returned for SID "));
    EXPECT_EQ(1u, logged("wmi_get_process_username: no User could be extracted, skipping to next one"));
}

TEST_F(WrkstpollTest, ExpectedDesktopOwnerIsLookedForByName)
{
    init(POLLING_MODE_WMI);
    describe(std::string("10.1.2.3 explorer bob EXAMPLE ") + SID_BOB + " 20250101000000.000000+000\n" +
             "10.1.2.3 explorer alice EXAMPLE " + SID_ALICE + " 20200101000000.000000+000\n");
    // With a stored user to check, the job looks for an explorer owned by that name and skips
    // other owners, even one with a newer time, so the row is confirmed.
    run_job(detector_record("alice", "10.1.2.3"));
    std::vector<table_row> r = rows();
    ASSERT_EQ(1u, r.size());
    EXPECT_EQ(1, r[0].flags);
    EXPECT_EQ(1u, logged("wmi_get_process_username: user 'bob' is not who we're looking for"));
}

TEST_F(WrkstpollTest, WmiRetriesWithoutCredentialsOnLocalCredentialsError)
{
    init(POLLING_MODE_WMI);
    describe("127.0.0.1 wmi-error 80041064\n127.0.0.1 console EXAMPLE\\alice\n");
    run_job(poll_request("127.0.0.1"));
    EXPECT_EQ(std::vector<std::string> {"alice"}, users_at("127.0.0.1"));
    EXPECT_EQ(1u, logged("wrkstpoll_workerthread_wmi: connecting to Local Namespace.... \n"));
}

// The logon filters drop what an appliance's request found.
TEST_F(WrkstpollTest, LogonFiltersDropFoundUsers)
{
    init(POLLING_MODE_WMI);
    // The excluded name differs in case from the found one. The three addresses cover a name on
    // the exclusion list, a name ending in $, and an unmapped domain, and each is dropped without
    // a row or an update.
    dca_adduser_userexcllist("Alice");
    describe("10.1.3.1 console EXAMPLE\\alice\n10.1.3.2 console EXAMPLE\\PC7$\n10.1.3.3 console OTHER\\carl\n");
    for (const char* ip : {"10.1.3.1", "10.1.3.2", "10.1.3.3"})
        run_job(poll_request(ip));
    EXPECT_TRUE(rows().empty());
    EXPECT_TRUE(drain_queue().empty());
}

TEST_F(WrkstpollTest, AddressesExcludedFromLoginOrLogoffAreNotPolledInWmiMode)
{
    init(POLLING_MODE_WMI);
    // One address falls inside a network excluded from login and the other is excluded from
    // logoff. WMI mode polls neither, so the empty description never gets the chance to log anyone
    // off.
    dca_login_ipexc_addnet_authnetlist("10.1.4.0/24");
    dca_addip_ipexcllist("10.1.5.5", DCA_IPLIST_LOGOFF);
    describe("");  // would log off anyone polled
    run_job(detector_record("alice", "10.1.4.4"));
    run_job(detector_record("bob", "10.1.5.5"));
    EXPECT_EQ(2u, rows().size());
    EXPECT_TRUE(drain_queue().empty());
}

// Mended: when this machine cannot poll at all, the user is not logged off
// but checked again after the interval.
TEST_F(WrkstpollTest, MachineThatCannotPollKeepsTheUser)
{
    for (uint8_t mode : {POLLING_MODE_REGISTRY, POLLING_MODE_WMI}) {
        // The path is valid while init runs, so init succeeds; clearing it afterwards makes the
        // back end fail during the job.
        wkspoll_descfile_set_path(dir.file("workstations.txt"));
        init(mode);
        wkspoll_descfile_set_path("");  // the back end cannot serve
        run_job(detector_record("alice", "10.1.6.1"));
        std::vector<table_row> r = rows();
        ASSERT_EQ(1u, r.size());
        EXPECT_EQ(1, r[0].flags);
        // A back end that cannot serve counts as unable to poll, not as an empty workstation, so
        // the row is confirmed with a new expiry.
        EXPECT_EQ(FAKE_NOW + 900, r[0].expire_time);
        EXPECT_TRUE(drain_queue().empty());
        peer_exec("DELETE FROM UserInfo;");
    }
}

TEST_F(WrkstpollTest, DirectoryModeOnlyDropsTheRecord)
{
    init(POLLING_MODE_LDAP);
    run_job(detector_record("alice", "10.1.7.1"));
    // Directory mode leaves the row at flags 2 and queues nothing; the job only logs that the mode
    // is unavailable.
    EXPECT_EQ(2, rows()[0].flags);
    EXPECT_TRUE(drain_queue().empty());
    EXPECT_EQ(1u, logged("wrkstpoll_workerthread: directory polling is not available in this build\n"));
}

TEST(WrkstpollSid, SubkeyNamesParseIntoCanonicalSids)
{
    struct {
        const char* name;
        const char* sid;  // nullptr: rejected
    } cases[] = {
        {"S-1-5-21-1004336348-1177238915-682003330-1103", "S-1-5-21-1004336348-1177238915-682003330-1103"},
        {"S-1-5-18", "S-1-5-18"},
        {"S-1-15-2-1", "S-1-15-2-1"},  // authority 15 is decimal
        {"S-1-5-1-2-3-4-5-6-7-8-9", "S-1-5-1-2-3-4-5-6-7-8"},
        {"S-1-5", nullptr},
        {"S-1-5-", nullptr},
        {".DEFAULT", nullptr},
        {"S-x-5-18", nullptr},
    };
    for (const auto& c : cases) {
        std::string sid;
        bool ok = wrkstpoll_parse_sid(c.name, &sid);
        EXPECT_EQ(c.sid != nullptr, ok) << c.name;
        // The canonical text is compared only when parsing succeeds and a result is expected, so a
        // wrongly accepted name fails just the check above.
        if (ok && c.sid != nullptr) {
            EXPECT_EQ(c.sid, sid) << c.name;
        }
    }
}
