// The ICMP echo layer and the workstation ping job. Unreachable answers come
// from network namespaces the test builds (tests/netns_util.h); nothing is
// sent beyond loopback and those namespaces.
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "platform/icmp/icmp.h"
#include "service/core/strutil.h"
#include "service/logoff/logoff_detector.h"
#include "service/logoff/wrkstping.h"
#include "tests/netns_util.h"
#include "tests/userstore_fixture.h"

namespace {

uint32_t ip(const char* text)
{
    uint32_t v = 0;
    EXPECT_TRUE(str_to_ipv4(text, &v)) << text;
    return v;
}

// Runs fn on a thread of its own inside namespace A.
void in_namespace(const netns_pair& ns, const std::function<void()>& fn)
{
    // The thread captures by reference; that holds only because join below waits for it before ns
    // and fn go out of scope. A failed ASSERT_TRUE returns from the lambda alone, so fn is
    // skipped, the failure is still recorded, and the caller goes on after join.
    std::thread t([&] {
        ASSERT_TRUE(ns.enter_a());
        fn();
    });
    t.join();
}

// Removes CAP_NET_RAW from the calling thread's effective set.
bool drop_net_raw()
{
    // Version 3 of the header with pid 0 addresses the calling thread; that version carries 64
    // capability bits in two data structs, hence data[2]. CAP_NET_RAW is below 32, so its bit lies
    // in data[0].
    __user_cap_header_struct hdr {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] {};
    if (syscall(SYS_capget, &hdr, data) != 0)
        return false;
    // Only the effective bit is cleared, and capset changes only the calling thread, which is why
    // the test calls this from inside the namespace thread before running the job there.
    data[0].effective &= ~(1u << CAP_NET_RAW);
    return syscall(SYS_capset, &hdr, data) == 0;
}

// A fixed clock makes expiry times exact: with the 900-second interval given to
// logoff_detector_init, a confirmed user's expire_time must equal FAKE_NOW + 900.
constexpr int32_t FAKE_NOW = 1700000000;
int32_t fake_now() { return FAKE_NOW; }

}  // namespace

// Listed codes must map to their texts, and every other code, including the neighbours just
// outside the table, to an empty string. EXPECT_STREQ tells null from "", so the function must
// return "" and not null.
TEST(WrkstpingStatusText, TableCodesOnlyHaveTexts)
{
    struct {
        uint32_t code;
        const char* text;
    } cases[] = {
        {11001, "IP BUFFER TOO SMALL"},       {11002, "Destination Network Unreachable"},
        {11003, "Destination Host Unreachable"}, {11005, "Destination Port Unreachable"},
        {11010, "Request Timeout"},           {11013, "TTL expired in transit"},
        {11018, "BAD DESTINATION"},           {0, ""},
        {11000, ""},                          {11019, ""},
        {11050, ""},                          {5, ""},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(c.text, wrkstping_status_text(c.code)) << c.code;
}

class IcmpNamespaceTest : public ::testing::Test {
protected:
    // Namespaces are built once per suite. If that fails, ns_ is left null and the reason is kept
    // in why_, so SetUp skips every test of the suite with that message.
    static void SetUpTestSuite()
    {
        ns_ = new netns_pair;
        if (!ns_->create(&why_)) {
            delete ns_;
            ns_ = nullptr;
        }
    }
    static void TearDownTestSuite()
    {
        delete ns_;
        ns_ = nullptr;
    }
    void SetUp() override
    {
        if (ns_ == nullptr)
            GTEST_SKIP() << "network namespaces not available: " << why_;
    }

    static netns_pair* ns_;
    static std::string why_;
};

netns_pair* IcmpNamespaceTest::ns_ = nullptr;
std::string IcmpNamespaceTest::why_;

// Every kind of answer, through both kinds of socket, all at once: raw
// sockets see each other's traffic, so each must pick out its own answers.
TEST_F(IcmpNamespaceTest, EveryOutcomeMapsToItsStatusOnBothSocketKinds)
{
    ASSERT_TRUE(ns_->allow_ping_sockets_in_a(true));
    // Each target gets its own time-out. The silently dropped address can only end by timing out,
    // so its short wait bounds how long that thread runs; the no-ARP address gets the longest
    // wait.
    struct target {
        const char* addr;
        uint32_t timeout_ms;
        uint32_t expected;
    } targets[] = {
        {"127.0.0.1", 2000, ICMP_STATUS_SUCCESS},
        {"10.204.2.2", 2000, ICMP_STATUS_SUCCESS},
        {"10.204.2.77", 6000, ICMP_STATUS_DEST_HOST_UNREACHABLE},  // no ARP answer
        {"10.250.0.5", 2000, ICMP_STATUS_DEST_HOST_UNREACHABLE},   // router says so
        {"10.254.0.5", 400, ICMP_STATUS_REQ_TIMED_OUT},            // silently dropped
        {"10.251.0.5", 2000, ICMP_STATUS_DEST_HOST_UNREACHABLE},   // prohibit route
        {"10.252.0.5", 2000, ICMP_STATUS_DEST_HOST_UNREACHABLE},   // unreachable route
        {"10.253.0.5", 2000, ICMP_STATUS_BAD_ROUTE},               // blackhole route
        {"255.255.255.255", 2000, ICMP_STATUS_BAD_DESTINATION},
        {"0.0.0.0", 2000, ICMP_STATUS_BAD_DESTINATION},
    };
    constexpr size_t N = sizeof targets / sizeof targets[0];
    const icmp_socket_kind kinds[] = {ICMP_SOCKET_DATAGRAM, ICMP_SOCKET_RAW};
    uint32_t got[2][N];
    icmp_socket_kind opened[2][N];
    std::vector<std::thread> threads;
    // All 2×N sends run at once, one thread per socket kind and target, all in namespace A. Raw
    // sockets there receive one another's replies, so a wrong match would show up as a wrong
    // status.
    for (size_t k = 0; k < 2; ++k) {
        for (size_t i = 0; i < N; ++i) {
            threads.emplace_back([&, k, i] {
                // The sentinel stays in place when entering the namespace or opening the handle
                // fails, so the expectation below fails instead of matching by chance.
                got[k][i] = 0xFFFFFFFF;
                if (!ns_->enter_a())
                    return;
                icmp_handle_ptr h(icmp_open(kinds[k]));
                if (!h)
                    return;
                opened[k][i] = icmp_get_kind(h.get());
                got[k][i] = icmp_send_echo(h.get(), ip(targets[i].addr), targets[i].timeout_ms);
            });
        }
    }
    // Every thread writes only its own cell of got and opened, and all are joined before any cell
    // is read.
    for (std::thread& t : threads)
        t.join();
    for (size_t k = 0; k < 2; ++k) {
        for (size_t i = 0; i < N; ++i) {
            EXPECT_EQ(targets[i].expected, got[k][i]) << targets[i].addr << (k == 0 ? " datagram" : " raw");
            // Datagram ping sockets were enabled in A on entry, so a handle that comes back as a
            // different kind shows the requested kind was not honoured.
            EXPECT_EQ(kinds[k], opened[k][i]);
        }
    }
}

TEST_F(IcmpNamespaceTest, AutoFallsBackToRawWhereDatagramSocketsAreRefused)
{
    // With datagram ping sockets refused, icmp_open with no argument must still succeed by opening
    // a raw socket, while an explicit datagram request yields null.
    ASSERT_TRUE(ns_->allow_ping_sockets_in_a(false));
    in_namespace(*ns_, [] {
        icmp_handle_ptr h(icmp_open());
        ASSERT_TRUE(h);
        EXPECT_EQ(ICMP_SOCKET_RAW, icmp_get_kind(h.get()));
        EXPECT_EQ(ICMP_STATUS_SUCCESS, icmp_send_echo(h.get(), ip("10.204.2.2"), 2000));
        EXPECT_EQ(nullptr, icmp_open(ICMP_SOCKET_DATAGRAM));
    });
}

// The ping job on a real table: reachable confirms, unreachable logs off,
// and a machine that cannot ping keeps its users.
class WrkstpingJobTest : public UserStoreTest {
protected:
    void SetUp() override
    {
        UserStoreTest::SetUp();
        // The 900 here is the interval that appears as FAKE_NOW + 900 in expire_time. Two attempts
        // of 1000 ms each keep the unreachable test short and make it log exactly two errors.
        logoff_detector_init(1, 900);
        logoff_detector_set_clock(fake_now);
        wrkstping_set_attempts(2);
        wrkstping_set_timeout(1000);
    }
    void TearDown() override
    {
        // Resets the clock, attempts and time-out to 3 and 5000 ms so later tests do not inherit
        // this fixture's settings.
        logoff_detector_set_clock(nullptr);
        wrkstping_set_attempts(3);
        wrkstping_set_timeout(5000);
        UserStoreTest::TearDown();
    }

    // The user as the detector hands it over: selected, under check.
    userinfo_ptr selected(const char* user, const char* ip_text)
    {
        // The inserted row must come back from the expired selection; exactly one of the five
        // slots is filled, and that record is handed to the job as the detector would.
        EXPECT_EQ(0, insert(user, "example.test", ip_text, -60));
        userinfo_ptr slots[5];
        EXPECT_EQ(1, userinfo_db_select_expired(slots, 5, 0));
        return std::move(slots[0]);
    }
};

TEST_F(WrkstpingJobTest, ReachableWorkstationConfirmsTheUser)
{
    userinfo_ptr rec = selected("alice", "127.0.0.1");
    ASSERT_TRUE(rec);
    // Loopback answers on the first attempt, so the job confirms the row: flags 1, expiry moved to
    // now plus the interval, nothing queued, and only retry count 1 logged.
    wrkstping_workerthread(userinfo_to_job(std::move(rec)));

    std::vector<table_row> r = rows();
    ASSERT_EQ(1u, r.size());
    EXPECT_EQ(1, r[0].flags);
    EXPECT_EQ(FAKE_NOW + 900, r[0].expire_time);
    EXPECT_TRUE(drain_queue().empty());
    EXPECT_EQ(1u, logged("wrkstping_workerthread: Workstation '127.0.0.1' is Reachable\n"));
    EXPECT_EQ(1u, logged("wrkstping_ping: Ping Retry Count: 1\n"));
    EXPECT_EQ(0u, logged("wrkstping_ping: Ping Retry Count: 2\n"));
}

TEST_F(WrkstpingJobTest, TextThatIsNoAddressFailsEveryAttemptAsBadDestination)
{
    wrkstping_set_attempts(3);
    // Text that is not an address still runs every attempt, logging BAD DESTINATION three times.
    // Sixty-four digits fail the string conversion instead, logged once. With zero attempts the
    // ping returns 0 even for loopback.
    EXPECT_EQ(0, wrkstping_ping("workstation7"));
    EXPECT_EQ(3u, logged("wrkstping_ping: Ping Error: BAD DESTINATION\n"));
    EXPECT_EQ(0, wrkstping_ping(std::string(64, '1')));
    EXPECT_EQ(1u, logged("wrkstping_ping: string conversion failed\n"));
    wrkstping_set_attempts(0);
    EXPECT_EQ(0, wrkstping_ping("127.0.0.1"));
}

TEST_F(WrkstpingJobTest, UnreachableWorkstationLogsTheUserOff)
{
    netns_pair ns;
    std::string why;
    if (!ns.create(&why))
        GTEST_SKIP() << "network namespaces not available: " << why;
    userinfo_ptr rec = selected("bob", "10.250.0.5");
    ASSERT_TRUE(rec);
    in_namespace(ns, [&] { wrkstping_workerthread(userinfo_to_job(std::move(rec))); });

    EXPECT_TRUE(rows().empty());
    std::vector<userinfo_ptr> q = drain_queue();
    ASSERT_EQ(1u, q.size());
    EXPECT_EQ(USERINFO_LOGOUT, q[0]->flags);
    EXPECT_EQ("bob", q[0]->user.value_or(""));
    EXPECT_EQ(2u, logged("wrkstping_ping: Ping Error: Destination Host Unreachable\n"));
    EXPECT_EQ(1u, logged("wrkstping_workerthread: Workstation '10.250.0.5' is Unreachable\n"));
}

TEST_F(WrkstpingJobTest, MachineThatCannotPingKeepsTheUser)
{
    netns_pair ns;
    std::string why;
    if (!ns.create(&why))
        GTEST_SKIP() << "network namespaces not available: " << why;
    // Datagram sockets are refused here and CAP_NET_RAW is dropped inside the thread, so neither
    // socket kind can open. The job must then keep the row and push its expiry forward instead of
    // logging the user off.
    ASSERT_TRUE(ns.allow_ping_sockets_in_a(false));
    userinfo_ptr rec = selected("carol", "10.250.0.5");
    ASSERT_TRUE(rec);
    bool dropped = false;
    in_namespace(ns, [&] {
        dropped = drop_net_raw();
        if (dropped)
            wrkstping_workerthread(userinfo_to_job(std::move(rec)));
    });
    // Checked after join, because an ASSERT inside the thread would only return from the lambda.
    ASSERT_TRUE(dropped);

    std::vector<table_row> r = rows();
    ASSERT_EQ(1u, r.size());
    EXPECT_EQ(1, r[0].flags);
    EXPECT_EQ(FAKE_NOW + 900, r[0].expire_time);
    EXPECT_TRUE(drain_queue().empty());
    // The expected log text must match the job's message byte for byte, spelling included.
    EXPECT_EQ(1u, logged("wrkstping_ping: ICMP Create File faild\n"));
}
