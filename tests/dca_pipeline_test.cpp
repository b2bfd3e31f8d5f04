/*
 * Exercises the DCA processing pipeline in one process: the address, user, domain and SID filters,
 * and the worker job that filters a record, resolves its workstation name, stores it in the user
 * table, queues an update and forwards it. The pool and store entry points around that job are
 * tested too. With no DCA client connected, each forward leaves an error line in the main log, so
 * counting those lines counts forwards. PipelineTest gives each test fresh logs, update queue,
 * user table and lists. ResolveTest adds a private mount namespace whose hosts file fixes what
 * names resolve to, and it skips when that namespace cannot be made.
 */
#include "service/agent/dca_pipeline.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "service/agent/dca_filter.h"
#include "service/agent/dca_lists.h"
#include "service/appliance/ferrow_update_queue.h"
#include "service/core/log.h"
#include "service/core/threadpool.h"
#include "service/userstore/userdb.h"
#include "tests/test_util.h"

namespace {

// Each forward attempt logs one of these lines, since no DCA client is connected; counting them
// counts forwards of adds and of logoff removals.
const char* const FORWARD_ADD = "dca_add_userinfo_dcaclient: DCA Client is not Initialized\n";
const char* const FORWARD_REMOVE = "dca_remove_userinfo_dcaclient: DCA Client is not Initialized\n";

// A null argument leaves that field unset; the other fields get fixed values, with an expire time
// 600 after create.
userinfo_ptr make_record(const char* user, const char* domain, const char* ip)
{
    userinfo_ptr rec = userdb_allocate_userinfo();
    if (user)
        rec->user = user;
    if (domain)
        rec->domain = domain;
    if (ip)
        rec->wrkst_ip = ip;
    rec->wrkst_name = "WS01";
    rec->create_time = 1700000000;
    rec->expire_time = 1700000600;
    rec->logon_type = 3;
    return rec;
}

// Rows of the user table, read back through the table's own walk.
struct row_collector : userdb_callback_ctx {
    // userinfo_db_process_all fills the base's slot with each row before calling back; collect_row
    // moves it out and keeps it.
    std::vector<userinfo_ptr> rows;
};

void collect_row(userdb_callback_ctx* ctx)
{
    auto* c = static_cast<row_collector*>(ctx);
    c->rows.push_back(std::move(c->slot));
}

class PipelineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Dead entries of the stored users stay in the test's own registry.
        setenv("ZIRK_REGISTRY_DIR", dir.file("registry").c_str(), 1);
        dca_lists_reset();
        ASSERT_EQ(0,
            log_int(dir.file("zirk.log").c_str(), dir.file("zirk.log1").c_str(),
                dir.file("logging_events.log").c_str(), dir.file("logging_events.log1").c_str()));
        ASSERT_EQ(0, ferrow_update_queue_init());
        ASSERT_EQ(0, userinfo_db_init(dir.file("zirk.db3").c_str(), "UserInfo"));
        // With host domain CORP / corp.example.com, records in either form pass the domain filter
        // and leave the worker with the FQDN.
        dca_set_hostdomain(std::string("CORP"), std::string("corp.example.com"));
        ASSERT_EQ(0, dca_addnet_authnetlist("10.1.0.0/16"));
        // Loopback is admitted so the resolve tests, whose hosts file maps names to 127.0.0.x,
        // keep those addresses.
        ASSERT_EQ(0, dca_addnet_authnetlist("127.0.0.0/8"));
    }

    void TearDown() override
    {
        userinfo_db_fini();
        ferrow_update_queue_fini();
        log_close();
        dca_lists_reset();
        unsetenv("ZIRK_REGISTRY_DIR");
    }

    std::string log_text() { return read_utf16le_file(dir.file("zirk.log")); }

    // True when msg was logged as a whole entry at the given level.
    bool logged(const std::string& level, const std::string& msg)
    {
        // Entries look like \r\nLEVEL, then a tab and [0x, then text up to ' : ', then the
        // message. For each occurrence of msg, the nearest \t[0x before it must directly follow
        // \r\n and the level. The first ' : ' after that header must also end right where msg
        // starts, so a message that merely contains msg does not count.
        std::string log = log_text();
        for (size_t pos = log.find(msg); pos != std::string::npos; pos = log.find(msg, pos + 1)) {
            // Requiring head to be at least level.size() + 2 keeps the compare start inside the
            // text.
            size_t head = log.rfind("\t[0x", pos);
            if (head != std::string::npos && head >= level.size() + 2
                && log.compare(head - level.size() - 2, level.size() + 2, "\r\n" + level) == 0
                && log.find(" : ", head) + 3 == pos)
                return true;
        }
        return false;
    }

    size_t logged_count(const std::string& msg) { return count_of(log_text(), msg); }

    // Everything in the update queue, oldest first. A marker record goes in
    // last, so the dequeue never waits on an empty queue.
    std::vector<userinfo_ptr> drain_queue()
    {
        userinfo_ptr marker = userdb_allocate_userinfo();
        marker->user = "--marker--";
        EXPECT_EQ(0, ferrow_update_queue_enqueue(marker));
        std::vector<userinfo_ptr> out;
        for (;;) {
            // The loop stops at the marker or at a null dequeue; the marker itself is not
            // returned.
            userinfo_ptr rec = ferrow_update_queue_dequeue();
            if (!rec || rec->user == std::optional<std::string>("--marker--"))
                break;
            out.push_back(std::move(rec));
        }
        return out;
    }

    std::vector<userinfo_ptr> table_rows()
    {
        row_collector c;
        // Walks the table through its own callback, so rows come back as the store holds them.
        EXPECT_EQ(0, userinfo_db_process_all(collect_row, &c));
        return std::move(c.rows);
    }

    static std::vector<std::string> addresses(const std::vector<userinfo_ptr>& recs)
    {
        std::vector<std::string> out;
        for (const userinfo_ptr& r : recs)
            out.push_back(r->wrkst_ip.value_or("(none)"));
        return out;
    }

    // Runs the pool job on this thread, as a pool thread would.
    static void run_worker(userinfo_ptr rec) { dca_workerthread(userinfo_to_job(std::move(rec))); }

    // Nothing stored, nothing queued.
    void expect_nothing_stored()
    {
        EXPECT_TRUE(table_rows().empty());
        EXPECT_TRUE(drain_queue().empty());
    }

    temp_dir dir;
};

TEST_F(PipelineTest, AuthNetworkPrefixLengths)
{
    struct {
        const char* entry;
        uint32_t mask;
        std::vector<const char*> admitted;
        std::vector<const char*> dropped;
    } cases[] = {
        { "10.20.30.40/0", 0x00000000u, { "1.2.3.4", "255.255.255.255", "10.20.30.40" }, {} },
        { "200.1.1.1/1", 0x80000000u, { "128.0.0.0", "255.1.2.3" },
            { "127.255.255.255", "1.2.3.4" } },
        { "192.168.5.77/24", 0xFFFFFF00u, { "192.168.5.0", "192.168.5.255" },
            { "192.168.4.255", "192.168.6.1" } },
        { "192.168.5.77/40", 0xFFFFFFFFu, { "192.168.5.77" }, { "192.168.5.78", "192.168.5.76" } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        dca_lists_reset();
        ASSERT_EQ(0, dca_addnet_authnetlist(c.entry));
        ASSERT_EQ(1u, dca_authnetlist().size());
        EXPECT_EQ(c.mask, dca_authnetlist()[0].mask);
        for (const char* ip : c.admitted)
            EXPECT_EQ(0, dca_filter_by_authnet(ip)) << ip;
        for (const char* ip : c.dropped)
            EXPECT_EQ(1, dca_filter_by_authnet(ip)) << ip;
        // Whatever the networks, text that is no address never passes.
        EXPECT_EQ(1, dca_filter_by_authnet("not-an-ip"));
        EXPECT_EQ(1, dca_filter_by_authnet(""));
    }

    dca_lists_reset();
    // An entry without a prefix is refused with -1 and leaves the list empty.
    EXPECT_EQ(-1, dca_addnet_authnetlist("10.0.0.0"));
    EXPECT_TRUE(logged("ERROR", "dca_addnet_authnetlist: Invalid AuthNetwork\n"));
    EXPECT_TRUE(dca_authnetlist().empty());
    // No authentication network: nothing is admitted.
    EXPECT_EQ(1, dca_filter_by_authnet("10.0.0.1"));
    EXPECT_TRUE(logged(
        "DEBUG", "dca_filter_by_authnet: Workstation IP '10.0.0.1' has been Filtered-Out\n"));
}

TEST_F(PipelineTest, RecordFilters)
{
    ASSERT_EQ(0, dca_adduser_userexcllist("svc_backup"));
    ASSERT_EQ(0, dca_addip_ipexcllist("10.1.2.3", DCA_IPLIST_LOGIN));
    ASSERT_EQ(0, dca_addip_ipexcllist("10.1.9.9", DCA_IPLIST_LOGOFF));

    auto rec = make_record("alice", "CORP", "10.1.2.3");
    // A user name ending in $ is taken as a workstation account and dropped.
    EXPECT_EQ(0, dca_filter_wellknown(*rec));
    rec->user = "WS01$";
    EXPECT_EQ(1, dca_filter_wellknown(*rec));

    rec->user = "SVC_Backup";
    // The user match ignores case but needs the whole name: SVC_Backup matches svc_backup, both 10
    // long, while svc_backup2 does not.
    EXPECT_EQ(1, dca_filter_by_username(*rec));
    EXPECT_TRUE(logged("DEBUG",
        "dca_filter_by_username: comparing username for exclusion: User from UTM "
        "'SVC_Backup' (10) : User in the list 'svc_backup' (10) \n"));
    EXPECT_TRUE(
        logged("DEBUG", "dca_filter_by_username: User 'SVC_Backup' has been filtered out\n"));
    rec->user = "svc_backup2";
    EXPECT_EQ(0, dca_filter_by_username(*rec));
    // A kept user leaves an entry holding just the function name.
    EXPECT_TRUE(logged("DEBUG", "dca_filter_by_username\n"));

    EXPECT_EQ(1, dca_filter_by_ip(*rec, DCA_IPLIST_LOGIN));
    EXPECT_TRUE(logged("DEBUG", "dca_filter_by_ip: IP '10.1.2.3' has been filtered out\n"));
    EXPECT_EQ(0, dca_filter_by_ip(*rec, DCA_IPLIST_LOGOFF));
    rec->wrkst_ip.reset();
    EXPECT_EQ(0, dca_filter_by_ip(*rec, DCA_IPLIST_LOGIN));

    struct {
        uint32_t sid_type;
        int drop;
    } sids[] = { { 0, 1 }, { 1, 0 }, { 2, 1 }, { 5, 1 } };
    for (const auto& s : sids) {
        rec->UserSidType = s.sid_type;
        EXPECT_EQ(s.drop, dca_filter_by_sidtype(*rec)) << s.sid_type;
    }
    EXPECT_TRUE(logged("DEBUG", "dca_filter_by_sidtype: SidType '2' has been Filtered-Out\n"));
}

TEST_F(PipelineTest, DomainFilter)
{
    struct {
        std::optional<std::string> domain;
        int drop;
    } with_host[] = {
        { "CORP", 0 },
        { "corp", 0 },
        { "Corp.Example.COM", 0 },
        { "OTHER", 1 },
        { "corp.example", 1 },
        { std::nullopt, 1 },
    };
    for (const auto& c : with_host) {
        auto rec = make_record("alice", nullptr, "10.1.2.3");
        rec->domain = c.domain;
        EXPECT_EQ(c.drop, dca_filter_by_domainname(*rec)) << c.domain.value_or("(none)");
    }
    EXPECT_TRUE(
        logged("DEBUG", "dca_filter_by_domainname: Domain 'OTHER' has been Filtered-Out\n"));

    // Without a host domain the monitored domain list decides.
    dca_set_hostdomain(std::nullopt, std::nullopt);
    ASSERT_EQ(0, dca_adddomain_domainlist("SALES"));
    auto rec = make_record("alice", "sales", "10.1.2.3");
    EXPECT_EQ(0, dca_filter_by_domainname(*rec));
    rec->domain = "CORP";
    EXPECT_EQ(1, dca_filter_by_domainname(*rec));
}

TEST_F(PipelineTest, ExclusionNetworkFilters)
{
    // Empty lists keep everything, even text that is no address.
    EXPECT_EQ(1, dca_filter_by_login_authnet("10.1.2.3"));
    EXPECT_EQ(1, dca_filter_by_logoff_authnet("junk"));

    ASSERT_EQ(0, dca_login_ipexc_addnet_authnetlist("10.1.2.0/24"));
    ASSERT_EQ(0, dca_logoff_ipexc_addnet_authnetlist("10.1.3.0/24"));
    EXPECT_EQ(0, dca_filter_by_login_authnet("10.1.2.3"));
    EXPECT_TRUE(logged(
        "DEBUG", "dca_filter_by_login_authnet: Workstation IP '10.1.2.3' has been Filtered-Out\n"));
    EXPECT_EQ(1, dca_filter_by_login_authnet("10.1.3.3"));
    EXPECT_EQ(0, dca_filter_by_logoff_authnet("10.1.3.3"));
    EXPECT_EQ(1, dca_filter_by_logoff_authnet("10.1.2.3"));

    // An unparseable address checked against a non-empty list is kept but logged as an ERROR;
    // three dotted parts are not accepted as an address.
    EXPECT_EQ(1, dca_filter_by_login_authnet("10.1.2"));
    EXPECT_TRUE(
        logged("ERROR", "dca_filter_by_login_authnet: ip string to address translation failed: "));
    EXPECT_EQ(1, dca_filter_by_logoff_authnet("junk"));
    EXPECT_TRUE(
        logged("ERROR", "dca_filter_by_logoff_authnet: ip string to address translation failed: "));
}

TEST_F(PipelineTest, LogonIsStoredQueuedAndForwardedWithFqdnDomain)
{
    struct {
        const char* domain;
    } cases[] = { { "corp" }, { nullptr }, { "" } };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.domain ? c.domain : "(none)");
        // A new address per case gives a new row each time, while forwards add up: after case n
        // there are n forwards.
        std::string ip = "10.1.0." + std::to_string(++n);
        auto rec = make_record("alice", c.domain, ip.c_str());
        rec->UserSidType = 1;
        rec->SourceDC = "DC01";
        run_worker(std::move(rec));

        auto queued = drain_queue();
        ASSERT_EQ(1u, queued.size());
        // Each stored record is queued once as a logon, keeping its address and SourceDC.
        EXPECT_EQ(USERINFO_LOGON, queued[0]->flags);
        EXPECT_EQ("corp.example.com", queued[0]->domain.value_or(""));
        EXPECT_EQ(ip, queued[0]->wrkst_ip.value_or(""));
        EXPECT_EQ("DC01", queued[0]->SourceDC.value_or(""));
        EXPECT_EQ(static_cast<size_t>(n), logged_count(FORWARD_ADD));
    }
    auto rows = table_rows();
    ASSERT_EQ(3u, rows.size());
    for (const userinfo_ptr& r : rows) {
        EXPECT_EQ("alice", r->user.value_or(""));
        EXPECT_EQ("corp.example.com", r->domain.value_or(""));
        EXPECT_EQ(1700000000, r->create_time);
    }
    EXPECT_TRUE(logged("DEBUG", "dca_log_userinfo: Domain: corp.example.com\n"));
    EXPECT_TRUE(logged("DEBUG", "dca_log_userinfo: CreateTime: 1700000000\n"));
    EXPECT_TRUE(logged("DEBUG", "Adding user info to db and Velquor   \n"));
    EXPECT_TRUE(
        logged("DEBUG", "dca_insert_userinfo_db: userinfo enqueued in Ferrow Update Queue\n"));

    // The same user again on a known address: no new row, no new update,
    // but the collectors still hear of it.
    run_worker(make_record("ALICE", "CORP", "10.1.0.1"));
    EXPECT_EQ(3u, table_rows().size());
    EXPECT_TRUE(drain_queue().empty());
    EXPECT_EQ(4u, logged_count(FORWARD_ADD));
}

TEST_F(PipelineTest, WorkerDropsWithoutStoringOrForwarding)
{
    struct {
        const char* name;
        const char* user;
        const char* domain;
        const char* ip;
        uint32_t sid_type;
        const char* message;  // DEBUG line that names the drop, if any
    } cases[] = {
        { "no user", nullptr, "CORP", "10.1.0.1", 1, nullptr },
        { "empty user", "", "CORP", "10.1.0.1", 1, nullptr },
        { "machine account", "WS01$", "CORP", "10.1.0.1", 1,
            "dca_filter_wellknown: User 'WS01$' represent Workstation, so Filtered-Out\n" },
        { "outside networks", "alice", "CORP", "192.168.1.1", 1,
            "dca_filter_by_authnet: Workstation IP '192.168.1.1' has been Filtered-Out\n" },
        { "other domain", "alice", "OTHER", "10.1.0.1", 1,
            "dca_filter_by_domainname: Domain 'OTHER' has been Filtered-Out\n" },
        { "group SID", "alice", "CORP", "10.1.0.1", 2,
            "dca_filter_by_sidtype: SidType '2' has been Filtered-Out\n" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto rec = make_record(c.user, c.domain, c.ip);
        rec->UserSidType = c.sid_type;
        run_worker(std::move(rec));
        // No user and an empty user have no named drop line; for them only the absence of storing
        // and forwarding is checked.
        if (c.message) {
            EXPECT_TRUE(logged("DEBUG", c.message));
        }
        expect_nothing_stored();
        EXPECT_EQ(0u, logged_count(FORWARD_ADD));
    }
    // Every drop above happens before the record is logged.
    EXPECT_EQ(0u, logged_count("dca_log_userinfo:"));
}

TEST_F(PipelineTest, MachineAccountIsDroppedBeforeNameResolution)
{
    auto rec = make_record("WS01$", "CORP", nullptr);
    rec->wrkst_name = "localhost";
    run_worker(std::move(rec));
    EXPECT_TRUE(logged(
        "DEBUG", "dca_filter_wellknown: User 'WS01$' represent Workstation, so Filtered-Out\n"));
    // No resolver line at all: the account filter runs before the workstation name is resolved, so
    // localhost is never looked up.
    EXPECT_EQ(0u, logged_count("dca_resolve_wrkstip:"));
    expect_nothing_stored();
}

TEST_F(PipelineTest, ExclusionsApplyOnlyWhenTheCollectorIsLocal)
{
    ASSERT_EQ(0, dca_adduser_userexcllist("svc_backup"));
    ASSERT_EQ(0, dca_addip_ipexcllist("10.1.0.7", DCA_IPLIST_LOGIN));
    ASSERT_EQ(0, dca_login_ipexc_addnet_authnetlist("10.1.5.0/24"));
    // Logoff exclusions have nothing to say about logons.
    ASSERT_EQ(0, dca_addip_ipexcllist("10.1.0.8", DCA_IPLIST_LOGOFF));

    struct {
        const char* user;
        const char* ip;
        bool excluded;
    } cases[] = {
        { "SVC_BACKUP", "10.1.0.1", true },
        { "alice", "10.1.0.7", true },
        { "bob", "10.1.5.20", true },
        { "carol", "10.1.0.8", false },
    };

    // With a local collector, the user list, the login address list and the login network list
    // each drop a logon before it is stored, queued or forwarded. The logoff list does not, so
    // only carol is stored.
    dca_set_local_cidmgr();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user);
        size_t forwarded = logged_count(FORWARD_ADD);
        run_worker(make_record(c.user, "CORP", c.ip));
        auto queued = drain_queue();
        EXPECT_EQ(c.excluded ? 0u : 1u, queued.size());
        EXPECT_EQ(c.excluded ? forwarded : forwarded + 1, logged_count(FORWARD_ADD));
        if (c.excluded) {
            EXPECT_TRUE(logged(
                "DEBUG", "dca_add_userinfo: user " + std::string(c.user) + " filtered out \n"));
        }
    }
    EXPECT_EQ(1u, table_rows().size());

    // A remote collector applies its own lists: everything is forwarded,
    // nothing is stored here.
    dca_clear_local_cidmgr();
    size_t forwarded = logged_count(FORWARD_ADD);
    for (const auto& c : cases)
        run_worker(make_record(c.user, "CORP", c.ip));
    EXPECT_EQ(forwarded + 4, logged_count(FORWARD_ADD));
    EXPECT_TRUE(drain_queue().empty());
    EXPECT_EQ(1u, table_rows().size());
}

TEST_F(PipelineTest, LogoffReportGoesToTheCollectorsUnfiltered)
{
    ASSERT_EQ(0, dca_adduser_userexcllist("alice"));
    struct {
        const char* user;
        const char* domain;
        const char* ip;
    } cases[] = {
        { "alice", "CORP", "10.1.0.1" },    // excluded user
        { "bob", "OTHER", "192.168.1.1" },  // foreign domain, outside the networks
        { "WS01$", nullptr, nullptr },      // machine account without an address
    };
    size_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user);
        auto rec = make_record(c.user, c.domain, c.ip);
        // A logoff report goes only through the remove path, and no filter runs. Even an excluded
        // user, a foreign domain or a machine account without an address is forwarded, and with no
        // client each forward logs an ERROR.
        rec->flags = USERINFO_LOGOFF_REPORT;
        run_worker(std::move(rec));
        EXPECT_EQ(++n, logged_count(FORWARD_REMOVE));
        EXPECT_TRUE(logged("ERROR", FORWARD_REMOVE));
    }
    EXPECT_EQ(0u, logged_count(FORWARD_ADD));
    EXPECT_EQ(0u, logged_count("Filtered-Out"));
    expect_nothing_stored();
}

TEST_F(PipelineTest, EveryAddressGetsItsOwnRowAndUpdate)
{
    auto rec = make_record("alice", "CORP", "10.1.0.1");
    ASSERT_EQ(0, userdb_add_additional_ip(*rec, "10.1.0.2"));
    ASSERT_EQ(0, userdb_add_additional_ip(*rec, "10.1.0.3"));
    run_worker(std::move(rec));

    EXPECT_TRUE(logged("DEBUG", "dca_log_userinfo: AdditionalWrkstIP[1]: 10.1.0.3\n"));
    // Each address becomes its own queued record and row, extras in the order added and the
    // primary last, each with no extras of its own.
    auto queued = drain_queue();
    // Additional addresses first, the primary last.
    EXPECT_EQ((std::vector<std::string> { "10.1.0.2", "10.1.0.3", "10.1.0.1" }), addresses(queued));
    for (const userinfo_ptr& q : queued) {
        EXPECT_EQ(0, q->additional_ip_count);
        EXPECT_EQ(USERINFO_LOGON, q->flags);
        EXPECT_EQ("alice", q->user.value_or(""));
    }
    auto rows = table_rows();
    EXPECT_EQ((std::vector<std::string> { "10.1.0.2", "10.1.0.3", "10.1.0.1" }), addresses(rows));
    // One forward for the record; the client fans out per address.
    EXPECT_EQ(1u, logged_count(FORWARD_ADD));
}

TEST_F(PipelineTest, EnqueueRunsTheRecordOnThePool)
{
    // A null record is refused before anything is submitted.
    EXPECT_EQ(-1, dca_enqueue_userinfo(nullptr));
    EXPECT_TRUE(logged("ERROR", "dca_enqueue_userinfo: Invalid Input Parameters\n"));

    // No pool: the record cannot be submitted and is released here.
    EXPECT_EQ(-1, dca_enqueue_userinfo(make_record("alice", "CORP", "10.1.0.1")));
    EXPECT_TRUE(logged("ERROR", "dca_enqueue_userinfo: callback couldn't submitted\n"));

    ASSERT_EQ(0, threadpool_init(2, 1));
    EXPECT_EQ(0, dca_enqueue_userinfo(make_record("alice", "CORP", "10.1.0.1")));
    EXPECT_EQ(0, dca_enqueue_userinfo(make_record("bob", "CORP", "10.1.0.2")));
    EXPECT_TRUE(logged("DEBUG", "dca_enqueue_userinfo: callback submitted\n"));
    // Polls up to 10 s for both forwards, then destroys the pool so no worker is still running
    // while the queue and table are read.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (logged_count(FORWARD_ADD) < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    threadpool_destroy();
    ASSERT_EQ(2u, logged_count(FORWARD_ADD));
    auto queued = drain_queue();
    ASSERT_EQ(2u, queued.size());
    EXPECT_EQ(2u, table_rows().size());
}

TEST_F(PipelineTest, StoreFailureIsReported)
{
    // Without the table nothing can be stored; the record still reaches the
    // collectors and nothing leaks.
    userinfo_db_fini();
    EXPECT_EQ(-1, dca_insert_userinfo_db(make_record("alice", "CORP", "10.1.0.1")));
    auto rec = make_record("alice", "CORP", "10.1.0.1");
    ASSERT_EQ(0, userdb_add_additional_ip(*rec, "10.1.0.2"));
    EXPECT_EQ(-1, dca_add_userinfo(std::move(rec)));
    // dca_add_userinfo forwards once even though storing failed, and nothing is queued.
    EXPECT_EQ(1u, logged_count(FORWARD_ADD));
    EXPECT_TRUE(drain_queue().empty());
    // Reopened so TearDown's userinfo_db_fini meets an open table as in every other test.
    ASSERT_EQ(0, userinfo_db_init(dir.file("zirk.db3").c_str(), "UserInfo"));
}

TEST_F(PipelineTest, LogUserinfoWritesPresentFieldsOnly)
{
    dca_log_userinfo(nullptr);
    EXPECT_TRUE(logged("DEBUG", "dca_log_userinfo: UserInfo is NULL\n"));

    auto rec = userdb_allocate_userinfo();
    rec->user = "alice";
    rec->flags = 5;
    rec->logon_type = 2;
    dca_log_userinfo(rec.get());
    EXPECT_TRUE(logged("DEBUG", "dca_log_userinfo: User: alice\n"));
    EXPECT_TRUE(logged("DEBUG", "dca_log_userinfo: LogonType: 2\n"));
    EXPECT_TRUE(logged("DEBUG", "dca_log_userinfo: Flags: 5\n"));
    // Unset fields and the times of a freshly allocated record are left out, while numeric fields
    // such as UserSidType are written even at 0.
    EXPECT_TRUE(logged("DEBUG", "dca_log_userinfo: UserSidType: 0\n"));
    for (const char* absent : { "Domain", "Group", "SourceDC", "WrkstName", "WrkstIP",
             "AdditionalWrkstIP", "CreateTime", "ExpireTime" })
        EXPECT_EQ(0u, logged_count(std::string("dca_log_userinfo: ") + absent)) << absent;
}

// ---------------------------------------------------------------------------
// Name resolution. Only names that this machine answers itself: "localhost"
// from the system's hosts file, everything else from a private hosts file
// bind-mounted over /etc/hosts in a mount namespace of the test thread (which
// is also the thread that resolves). The namespace's resolver configuration
// points at files only, so a missing name never goes to DNS.

const char* const PRIVATE_HOSTS = "127.0.0.1 localhost\n"
                                  "127.0.0.11 ws-multi\n"
                                  "::1 ws-multi\n"
                                  "127.0.0.12 ws-multi\n"
                                  "127.0.0.13 ws-multi\n"
                                  "127.0.0.14 ws-multi\n"
                                  "127.0.0.21 ws-mixed\n"
                                  "10.250.0.1 ws-mixed\n"
                                  "127.0.0.22 ws-mixed\n"
                                  "10.250.0.2 ws-outside\n"
                                  "127.0.0.31 abcdefghijklmno\n"
                                  "127.0.0.32 abcdefghijklmn\n";

// Mount setup runs once per suite on the thread that then runs the tests. Any failing step records
// skip_reason and returns, and each test's SetUp skips on it.
class ResolveTest : public PipelineTest {
protected:
    static void SetUpTestSuite()
    {
        // unshare needs privilege; without it every ResolveTest test is skipped and the real
        // /etc/hosts stays in use for nothing here.
        if (unshare(CLONE_NEWNS) != 0) {
            skip_reason = std::string("needs a private mount namespace (root): unshare: ")
                + strerror(errno);
            return;
        }
        // Keep our mounts from propagating back to the host.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            skip_reason = std::string("mount --make-rprivate /: ") + strerror(errno);
            return;
        }
        files = new temp_dir;
        const std::pair<const char*, const char*> overlays[] = {
            { "/etc/hosts", PRIVATE_HOSTS },
            { "/etc/nsswitch.conf", "hosts: files\n" },
            { "/etc/resolv.conf", "nameserver 127.0.0.1\n" },
        };
        // The hosts file is always overlaid; the other two only when they exist, since a bind
        // mount needs its target. Sources are named by mount count, so each gets its own file.
        for (const auto& [target, content] : overlays) {
            // Without a resolver configuration the resolver asks no one
            // outside this machine anyway.
            if (strcmp(target, "/etc/hosts") != 0 && !file_exists(target))
                continue;
            std::string source = files->file(std::to_string(mounted.size()));
            write_file(source, content);
            if (mount(source.c_str(), target, nullptr, MS_BIND, nullptr) != 0) {
                skip_reason = std::string("bind mount over ") + target + ": " + strerror(errno);
                return;
            }
            // Recorded only after a successful mount, so teardown unmounts exactly what was
            // mounted.
            mounted.push_back(target);
        }
    }

    static void TearDownTestSuite()
    {
        for (const std::string& target : mounted)
            umount2(target.c_str(), MNT_DETACH);
        mounted.clear();
        delete files;
        files = nullptr;
    }

    void SetUp() override
    {
        if (!skip_reason.empty())
            GTEST_SKIP() << "private /etc/hosts not available, " << skip_reason;
        PipelineTest::SetUp();
    }

    // The IPv4 results of the same query, in the resolver's order, with the
    // index of each among all results.
    static std::vector<std::pair<int, std::string>> expected_ipv4(const char* name)
    {
        addrinfo hints {};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_protocol = IPPROTO_TCP;
        addrinfo* res = nullptr;
        std::vector<std::pair<int, std::string>> out;
        if (getaddrinfo(name, nullptr, &hints, &res) != 0)
            return out;
        // i counts every result, IPv6 ones included, as the IPAddress[i] lines in the log do.
        int i = 0;
        for (addrinfo* ai = res; ai; ai = ai->ai_next, ++i) {
            if (ai->ai_family != AF_INET)
                continue;
            char buf[INET_ADDRSTRLEN];
            inet_ntop(
                AF_INET, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, buf, sizeof buf);
            out.emplace_back(i, buf);
        }
        freeaddrinfo(res);
        return out;
    }

    static std::vector<std::string> all_addresses(const userinfo& rec)
    {
        std::vector<std::string> out;
        // Primary address first, then the extras in order.
        if (rec.wrkst_ip)
            out.push_back(*rec.wrkst_ip);
        for (size_t i = 0; i < rec.additional_ip_count; ++i)
            out.push_back(rec.AdditionalWrkstIP[i]);
        return out;
    }

    static inline std::string skip_reason;
    static inline std::vector<std::string> mounted;
    static inline temp_dir* files = nullptr;
};

TEST_F(ResolveTest, AddressesInsideTheNetworksAreKeptInOrder)
{
    auto multi = expected_ipv4("ws-multi");
    // ws-multi has four IPv4 entries in the private hosts file; any other count means the overlay
    // is not in effect.
    ASSERT_EQ(4u, multi.size()) << "the private hosts file is not in use";
    std::vector<std::string> mixed;
    for (const auto& [index, ip] : expected_ipv4("ws-mixed")) {
        if (ip != "10.250.0.1")
            mixed.push_back(ip);
    }
    ASSERT_EQ(2u, mixed.size());

    struct {
        const char* name;
        std::vector<std::string> kept;
        bool overflow;
    } cases[] = {
        { "ws-multi", { multi[0].second, multi[1].second, multi[2].second }, true },
        { "ws-mixed", mixed, false },
        { "ws-outside", {}, false },
        // Cut to 15 bytes.
        { "abcdefghijklmnopqrstuvwxyz", { "127.0.0.31" }, false },
        // 14 ASCII bytes and a two-byte character: the cut leaves the
        // character out whole.
        { "abcdefghijklmn\xC3\xA9zz", { "127.0.0.32" }, false },
        // A malformed byte counts as one (three-byte) replacement character.
        { "abcdefghijklmn\xFF", { "127.0.0.32" }, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        size_t overflows
            = logged_count("dca_resolve_wrkstip: Additional IP Address couldn't accomodated\n");
        auto rec = make_record("alice", "CORP", nullptr);
        rec->wrkst_name = c.name;
        // 14 letters plus a two-byte character would end at byte 16, over the limit of 15, so
        // lookup uses the 14 letters alone. The malformed byte, taken as three bytes, would end at
        // byte 17 likewise.
        EXPECT_EQ(0, dca_resolve_wrkstip(*rec));
        EXPECT_EQ(c.kept, all_addresses(*rec));
        EXPECT_EQ(c.overflow ? overflows + 1 : overflows,
            logged_count("dca_resolve_wrkstip: Additional IP Address couldn't accomodated\n"));
    }
    EXPECT_TRUE(
        logged("ERROR", "dca_resolve_wrkstip: Additional IP Address couldn't accomodated\n"));
    EXPECT_TRUE(logged(
        "DEBUG", "dca_resolve_wrkstip: Resolving Workstation IP for Workstation: ws-multi\n"));
    // The result counter counts the IPv6 result too.
    for (size_t i = 0; i < 3; ++i)
        EXPECT_TRUE(logged("DEBUG",
            "dca_resolve_wrkstip: IPAddress[" + std::to_string(multi[i].first)
                + "]: " + multi[i].second + "\n"));
    // The outside address of ws-mixed is logged as found before the network filter drops it.
    EXPECT_TRUE(logged("DEBUG", "dca_resolve_wrkstip: Workstation IP: 10.250.0.1\n"));
    EXPECT_TRUE(logged(
        "DEBUG", "dca_filter_by_authnet: Workstation IP '10.250.0.1' has been Filtered-Out\n"));
}

TEST_F(ResolveTest, FailuresDropTheRecord)
{
    auto rec = make_record("alice", "CORP", nullptr);
    rec->wrkst_name.reset();
    EXPECT_EQ(-1, dca_resolve_wrkstip(*rec));
    EXPECT_TRUE(logged("ERROR", "dca_resolve_wrkstip: WorkstationName is NULL\n"));

    rec->wrkst_name = "ws-unknown";
    EXPECT_EQ(-1, dca_resolve_wrkstip(*rec));
    // An unknown name returns -1 and logs the getaddrinfo error code.
    EXPECT_TRUE(logged("ERROR",
        "dca_resolve_wrkstip: Get IP information failed for Workstation 'ws-unknown': "
            + std::to_string(EAI_NONAME) + "\n"));
    // The worker drops this record without the 'WrkstIP is NULL' line: the final count of two
    // comes only from ws-outside and ws-multi.
    run_worker(std::move(rec));

    rec = make_record("alice", "CORP", nullptr);
    rec->wrkst_name = "ws-outside";
    run_worker(std::move(rec));
    EXPECT_TRUE(logged("DEBUG", "dca_workerthread: userinfo filtered out. WrkstIP is NULL\n"));

    // No authentication network: even a resolvable name gives no address.
    dca_lists_reset();
    // Set again after the reset so only the empty network list decides the outcome.
    dca_set_hostdomain(std::string("CORP"), std::string("corp.example.com"));
    rec = make_record("alice", "CORP", nullptr);
    rec->wrkst_name = "ws-multi";
    run_worker(std::move(rec));
    EXPECT_EQ(2u, logged_count("dca_workerthread: userinfo filtered out. WrkstIP is NULL\n"));
    expect_nothing_stored();
    EXPECT_EQ(0u, logged_count(FORWARD_ADD));
}

TEST_F(ResolveTest, MultiHomedWorkstationGivesOneRowAndUpdatePerAddress)
{
    auto multi = expected_ipv4("ws-multi");
    ASSERT_EQ(4u, multi.size());
    auto rec = make_record("alice", "corp", nullptr);
    rec->wrkst_name = "ws-multi";
    run_worker(std::move(rec));

    // Extras come first and the primary last, so the queue order is the second, third, then first
    // resolver result; the fourth did not fit.
    std::vector<std::string> expected = { multi[1].second, multi[2].second, multi[0].second };
    auto queued = drain_queue();
    EXPECT_EQ(expected, addresses(queued));
    for (const userinfo_ptr& q : queued) {
        EXPECT_EQ(0, q->additional_ip_count);
        EXPECT_EQ("corp.example.com", q->domain.value_or(""));
    }
    EXPECT_EQ(expected, addresses(table_rows()));
    // All addresses leave in one forward.
    EXPECT_EQ(1u, logged_count(FORWARD_ADD));
}

// Outside the fixture, so it runs even where the private namespace cannot be made; only localhost,
// which the system hosts file answers, is looked up.
TEST(ResolveLocalhost, ResolvesWithoutPrivateHostsFile)
{
    temp_dir dir;
    ASSERT_EQ(0,
        log_int(dir.file("zirk.log").c_str(), dir.file("zirk.log1").c_str(),
            dir.file("logging_events.log").c_str(), dir.file("logging_events.log1").c_str()));
    dca_lists_reset();
    ASSERT_EQ(0, dca_addnet_authnetlist("127.0.0.0/8"));
    auto rec = make_record("alice", "CORP", nullptr);
    rec->wrkst_name = "localhost";
    EXPECT_EQ(0, dca_resolve_wrkstip(*rec));
    EXPECT_EQ("127.0.0.1", rec->wrkst_ip.value_or(""));
    log_close();
    dca_lists_reset();
}

TEST_F(PipelineTest, ConcurrentStoresLoseNothingAndKeepTheOrderPerAddress)
{
    // Threads storing at once leave their records to the one that stores;
    // every new row is queued once, and at a shared address the logon of
    // the first user comes before its logout and the second user's logon.
    constexpr int THREADS = 4;
    constexpr int PER_THREAD = 200;
    std::vector<std::thread> threads;
    std::atomic<int> failed { 0 };
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < PER_THREAD; ++i) {
                std::string n = std::to_string(t) + "-" + std::to_string(i);
                std::string ip = "10.1." + std::to_string(t + 1) + "." + std::to_string(i);
                if (dca_insert_userinfo_db(make_record(("a" + n).c_str(), "CORP", ip.c_str())) != 0)
                    ++failed;
                if (dca_insert_userinfo_db(make_record(("b" + n).c_str(), "CORP", ip.c_str())) != 0)
                    ++failed;
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(0, failed.load());
    // One row per address, 4 × 200 = 800, since the b logon takes over the address of a.
    EXPECT_EQ(static_cast<size_t>(THREADS * PER_THREAD), table_rows().size());
    std::map<std::string, std::vector<std::string>> per_address;
    for (const userinfo_ptr& r : drain_queue())
        per_address[*r->wrkst_ip].push_back(std::to_string(r->flags) + *r->user);
    ASSERT_EQ(static_cast<size_t>(THREADS * PER_THREAD), per_address.size());
    for (const auto& [ip, seq] : per_address) {
        std::string n = ip.substr(5);  // "t+1.i"
        size_t dot = n.find('.');
        std::string id = std::to_string(std::stoi(n.substr(0, dot)) - 1) + "-" + n.substr(dot + 1);
        EXPECT_EQ((std::vector<std::string> { "5a" + id, "4a" + id, "5b" + id }), seq) << ip;
    }
}

}  // namespace
