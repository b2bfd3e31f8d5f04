// The request server on a loopback port, with sockets on 127.0.0.x posing as
// appliances (the server tells appliances apart by source address): the
// sender check, every request code, malformed datagrams, and the requests
// answered from the user table.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "service/appliance/ferrow_update_queue.h"
#include "service/appliance/sso_client.h"
#include "service/appliance/sso_message.h"
#include "service/appliance/sso_server.h"
#include "service/core/threadpool.h"
#include "tests/test_util.h"
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

namespace {

using namespace std::chrono_literals;

// A UDP socket on addr:port (0: a free one), as an appliance uses.
class appliance {
public:
    // Binds a UDP socket to the given loopback address. Port 0 lets the kernel choose, and
    // getsockname reads back the port actually bound so entry() can name it. On Linux every
    // 127.x.x.x address reaches the loopback interface, which gives each appliance its own source
    // address.
    explicit appliance(const char* addr, uint16_t port = 0)
        : addr_(addr)
    {
        sock_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, addr, &a.sin_addr);
        EXPECT_EQ(bind(sock_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        getsockname(sock_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    // Copying is deleted, so the socket is closed exactly once.
    ~appliance() { close(sock_); }
    appliance(const appliance&) = delete;
    appliance& operator=(const appliance&) = delete;

    uint16_t port() const { return port_; }
    // The entry carries this socket's address and bound port, so whatever the server sends to this
    // appliance arrives here.
    ferrow_entry entry(std::vector<authnet_entry> subnets = {}) const
    {
        ferrow_entry e;
        e.name = addr_;
        e.port = port_;
        e.subnets = std::move(subnets);
        return e;
    }
    void send_to(uint16_t port, const std::string& bytes) const
    {
        sockaddr_in to {};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(sendto(sock_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to),
                      sizeof to),
            static_cast<ssize_t>(bytes.size()));
    }
    std::vector<std::string> drain(std::chrono::milliseconds quiet = 100ms)
    {
        std::vector<std::string> out;
        timeval tv { 0, static_cast<suseconds_t>(quiet.count() * 1000) };
        setsockopt(sock_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[4096];
        for (;;) {
            ssize_t n = recv(sock_, buf, sizeof buf, 0);
            if (n < 0)
                return out;
            out.emplace_back(buf, static_cast<size_t>(n));
        }
    }

private:
    std::string addr_;
    int sock_ = -1;
    uint16_t port_ = 0;
};

uint16_t free_udp_port()
{
    appliance probe("127.0.0.1");
    return probe.port();
}

std::string request(uint8_t code, uint8_t item_type = 0, const std::string& value = "")
{
    uint8_t buf[SSO_REQUEST_MAX];
    int n = sso_message_encode_request(code, item_type, value, buf, sizeof buf);
    EXPECT_GT(n, 0);
    return std::string(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

std::string poll_request(const std::string& ip)
{
    return request(SSO_MSG_WRKSTPOLL, SSO_ITEM_REQ_WRKST_IP, ip + std::string(1, '\0'));
}

// Takes every record queued so far, in order, without waiting on an empty
// queue: a marker record goes in last.
std::vector<userinfo_ptr> take_queued()
{
    // The marker goes in last, so the queue holds at least one record throughout the loop and no
    // dequeue has to wait. Every record queued before the marker comes out, including records with
    // no user, since only the marker's user ends the loop.
    userinfo_ptr marker = userdb_allocate_userinfo();
    marker->user = "--marker--";
    EXPECT_EQ(ferrow_update_queue_enqueue(marker), 0);
    std::vector<userinfo_ptr> out;
    for (;;) {
        userinfo_ptr rec = ferrow_update_queue_dequeue();
        if (rec->user && *rec->user == "--marker--")
            return out;
        out.push_back(std::move(rec));
    }
}

class SsoServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(ferrow_update_queue_init(), 0);
        port = free_udp_port();
        ASSERT_EQ(tsso_server_init(port), 0);
    }
    void TearDown() override
    {
        SSOclient_fini();
        tsso_server_net_fini();
        ferrow_update_queue_fini();
    }
    void start_client(std::vector<ferrow_entry> entries)
    {
        // The temporary directory receives the client's files, such as active-appliance.log. Nodes
        // are collected from the first node on, and the tests compare states() with the entries in
        // the order given.
        ASSERT_EQ(SSOclient_init(entries, dir.path()), 0);
        for (ferrow_node* n = SSOclient_first_ferrownode(); n != nullptr; n = n->next)
            nodes.push_back(n);
    }
    // Sends bytes from the appliance and lets the server take one datagram.
    int handle(appliance& from, const std::string& bytes)
    {
        from.send_to(port, bytes);
        return SSO_server_RecvReqFerrow();
    }
    std::vector<uint16_t> states() const
    {
        // Reads each node's atomic state. In these tests 1 is passive, 2 is active and 0 is the
        // starting state.
        std::vector<uint16_t> v;
        for (ferrow_node* n : nodes)
            v.push_back(n->state.load());
        return v;
    }
    // The tests expect one CRLF-terminated line per node whose state is nonzero, in list order,
    // and no file before any node has changed state.
    std::string active_file() const { return read_file(dir.file("active-appliance.log")); }

    temp_dir dir;
    uint16_t port = 0;
    std::vector<ferrow_node*> nodes;
    appliance a { "127.0.0.2" };
    appliance b { "127.0.0.3" };
    appliance stranger { "127.0.0.9" };
};

TEST_F(SsoServer, PortInUseIsAnnounced)
{
    EXPECT_EQ(tsso_server_get_port(), port);
    EXPECT_EQ(tsso_server_init(port), -1) << "one context only";
    tsso_server_net_fini();
    EXPECT_EQ(tsso_server_get_port(), TSSO_SERVER_DEFAULT_PORT);
    EXPECT_EQ(tsso_server_net_open(), -1);
    EXPECT_EQ(tsso_server_net_close(), -1);
    EXPECT_EQ(tsso_server_net_recvfrom(nullptr, 0, nullptr, nullptr), -1);
    ASSERT_EQ(tsso_server_init(port), 0);
}

// The kernel's drop counter of this process's UDP socket on port, or -1.
long udp_drops(uint16_t port)
{
    // The kernel's UDP table starts with a header line, which is skipped. In each row the local
    // address ends in a colon and the port as four uppercase hex digits (":1A15" for 6677), and
    // the last column is the drop counter.
    std::istringstream table(read_file("/proc/self/net/udp"));
    std::string line;
    std::getline(table, line);
    char want[8];
    snprintf(want, sizeof want, ":%04X", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, field, last;
        fields >> slot >> local;
        if (local.size() < 5 || local.compare(local.size() - 5, 5, want) != 0)
            continue;
        while (fields >> field)
            last = field;
        // Only the first row with a matching port is read.
        return std::stol(last);
    }
    return -1;
}

TEST_F(SsoServer, BurstOfRequestsFitsTheReceiveBuffer)
{
    // The default buffer holds a few hundred small datagrams; the request
    // socket asks for 4 MiB, which the kernel grants a privileged process or
    // up to net.core.rmem_max.
    long rmem_max = std::atol(read_file("/proc/sys/net/core/rmem_max").c_str());
    // An unprivileged socket gets at most rmem_max, so the test runs only where the full 4 MiB (4L
    // << 20) can be granted.
    if (geteuid() != 0 && rmem_max < (4L << 20))
        GTEST_SKIP() << "net.core.rmem_max is " << rmem_max << " and the test is not privileged";
    start_client({ a.entry() });
    std::string req = request(SSO_MSG_LIVE_OFF);
    // All 3000 requests are sent before the server reads any, so they must all wait in the request
    // socket's receive buffer.
    for (int i = 0; i < 3000; ++i)
        a.send_to(port, req);
    // A zero drop counter shows the buffer kept every datagram of the burst.
    EXPECT_EQ(udp_drops(port), 0);
    // handle lets the server take one datagram. Every queued datagram is the same LIVE_OFF from a,
    // so one suffices to see a turn passive.
    EXPECT_EQ(handle(a, req), 1);
    EXPECT_EQ(states(), (std::vector<uint16_t> { FERROW_STATE_PASSIVE }));
}

TEST_F(SsoServer, RequestsFromUnregisteredAddressesChangeNothing)
{
    // None of these addresses is in an entry. Five request kinds are each taken (1), yet no state,
    // file, reply or queued record results.
    start_client({ a.entry(), b.entry() });
    for (const std::string& req : { request(SSO_MSG_IS_ACTIVE), request(SSO_MSG_LIVE_OFF),
             request(SSO_MSG_GETALLUSERS), poll_request("10.0.0.5"),
             request(SSO_MSG_LOGOUT_REQ, SSO_ITEM_REQ_ADDRESS_LIST, "'10.0.0.5'") }) {
        EXPECT_EQ(handle(stranger, req), 1);
    }
    EXPECT_EQ(states(), (std::vector<uint16_t> { 0, 0 }));
    EXPECT_EQ(SSOclient_get_active_collector(), 0);
    EXPECT_FALSE(file_exists(dir.file("active-appliance.log")));
    EXPECT_TRUE(a.drain(50ms).empty());
    EXPECT_TRUE(b.drain(20ms).empty());
    EXPECT_TRUE(stranger.drain(20ms).empty()) << "nothing is answered";
    EXPECT_TRUE(take_queued().empty());
}

TEST_F(SsoServer, IsActiveRepliesAtTheConfiguredPort)
{
    start_client({ a.entry(), b.entry() });
    // The request comes from another port of the same address; the reply
    // goes to the port of the appliance list.
    appliance a_other_port("127.0.0.2");
    // The request comes from another port, but the address alone identifies the appliance, so the
    // request counts as coming from a.
    EXPECT_EQ(handle(a_other_port, request(SSO_MSG_IS_ACTIVE)), 1);

    uint8_t expect[16];
    // The expected reply announces the server's own request port.
    int n = sso_message_encode_active_reply(port, expect, sizeof expect);
    auto got = a.drain(100ms);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], std::string(reinterpret_cast<const char*>(expect), static_cast<size_t>(n)));
    EXPECT_TRUE(a_other_port.drain(20ms).empty());
    EXPECT_TRUE(b.drain(20ms).empty());
    // a becomes active (2) and b is untouched; the active count and the file follow from these
    // states.
    EXPECT_EQ(states(), (std::vector<uint16_t> { 2, 0 }));
    EXPECT_EQ(SSOclient_get_active_collector(), 2);
    EXPECT_EQ(active_file(), "127.0.0.2\r\n");
}

TEST_F(SsoServer, LiveNackAndLiveOffSetStates)
{
    // The steps run in order on one fixture, each starting from the states the previous step left.
    // In every step the count from SSOclient_get_active_collector equals the sum of the node
    // states, e.g. 2 + 1 = 3 once a is active and b passive.
    start_client({ a.entry(), b.entry() });
    struct {
        appliance* from;
        uint8_t code;
        std::vector<uint16_t> states;
        uint16_t count;
        const char* file;
    } steps[] = {
        { &b, SSO_MSG_LIVE_OFF, { 0, 1 }, 1, "127.0.0.3\r\n" },
        { &a, SSO_MSG_IS_ACTIVE, { 2, 1 }, 3, "127.0.0.2\r\n127.0.0.3\r\n" },
        { &a, SSO_MSG_IS_ACTIVE, { 2, 1 }, 3, "127.0.0.2\r\n127.0.0.3\r\n" },
        { &a, SSO_MSG_LIVE_OFF, { 1, 1 }, 2, "127.0.0.2\r\n127.0.0.3\r\n" },
        { &b, SSO_MSG_LIVE_NACK, { 1, 0 }, 1, "127.0.0.2\r\n" },
        { &b, SSO_MSG_LIVE_NACK, { 1, 0 }, 1, "127.0.0.2\r\n" },
        { &a, SSO_MSG_LIVE_NACK, { 0, 0 }, 0, "" },
    };
    int i = 0;
    // The repeated IS_ACTIVE and LIVE_NACK steps check that a request already in effect changes
    // nothing.
    for (const auto& s : steps) {
        SCOPED_TRACE(i++);
        EXPECT_EQ(handle(*s.from, request(s.code)), 1);
        EXPECT_EQ(states(), s.states);
        EXPECT_EQ(SSOclient_get_active_collector(), s.count);
        EXPECT_EQ(active_file(), s.file);
    }
}

TEST_F(SsoServer, MalformedRequestsAreDropped)
{
    // The cases returning 0 fail framing: too short for the 5-byte header, a length field beyond
    // the bytes received, an item running past the datagram, or a poll with no item. The cases
    // returning 1 are well framed but not served: codes the service itself sends, an unknown code,
    // the wrong item type for the request, and a poll value that is not an address.
    start_client({ a.entry() });
    struct {
        const char* what;
        std::string bytes;
        int result;
    } cases[] = {
        { "shorter than a header",
            std::string("\x66"
                        "4\0\0",
                4),
            0 },
        { "empty", "", 0 },
        { "shorter than its length field",
            std::string("\x66"
                        "20\0\0",
                5),
            0 },
        { "heartbeat sent to the service", request(SSO_MSG_HEARTBEAT, SSO_ITEM_PORT, "6677"), 1 },
        { "active reply sent to the service",
            request(SSO_MSG_ACTIVE_REPLY, SSO_ITEM_PORT, std::string("6677\0", 5)), 1 },
        { "unknown code", request(200), 1 },
        { "poll with the list item",
            request(SSO_MSG_WRKSTPOLL, SSO_ITEM_REQ_ADDRESS_LIST, "10.0.0.5"), 1 },
        { "poll item longer than the datagram",
            std::string("\x0b"
                        "15\0\0\x01\x40"
                        "10.0.0.5",
                15),
            0 },
        { "poll without item", request(SSO_MSG_WRKSTPOLL), 0 },
        { "poll for a name", poll_request("ws1.example'; --"), 1 },
        { "logout with the address item",
            request(SSO_MSG_LOGOUT_REQ, SSO_ITEM_REQ_WRKST_IP, "'10.0.0.5'"), 1 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(handle(a, c.bytes), c.result);
    }
    // No case changes a's state, draws a reply or queues a record.
    EXPECT_EQ(states(), (std::vector<uint16_t> { 0 }));
    EXPECT_TRUE(a.drain(50ms).empty());
    EXPECT_TRUE(take_queued().empty());
}

TEST_F(SsoServer, EnqueueCallbackQueuesForTheNodeOnly)
{
    start_client({ a.entry() });
    // A null context, and then a context whose slot is empty, both return without effect.
    SSO_server_enqueue_update_req(nullptr);
    userdb_callback_ctx ctx;
    SSO_server_enqueue_update_req(&ctx); // empty slot
    ctx.slot = userdb_allocate_userinfo();
    // Without a node the record cannot be queued, so the callback takes it out of the slot and
    // frees it.
    SSO_server_enqueue_update_req(&ctx); // no node: the record is freed
    EXPECT_FALSE(ctx.slot);
    EXPECT_TRUE(take_queued().empty());

    ctx.node = nodes[0];
    ctx.slot = userdb_allocate_userinfo();
    ctx.slot->user = "bob";
    ctx.slot->flags = USERINFO_UNDER_CHECK;
    // With a node, the record is queued for that node and its flags become USERINFO_LOGON whatever
    // they were before. The slot is emptied as ownership moves to the queue.
    SSO_server_enqueue_update_req(&ctx);
    EXPECT_FALSE(ctx.slot);
    auto q = take_queued();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0]->user, "bob");
    EXPECT_EQ(q[0]->flags, USERINFO_LOGON);
    EXPECT_EQ(q[0]->ferrow_node, nodes[0]);
}

// --- Requests answered from the user table --------------------------------

struct row {
    // user and ip are pasted into the INSERT text of add_rows as they stand, so rows hold plain
    // names and addresses.
    const char* user;
    const char* ip;
    int create_age; // seconds before now
    int flags;
};

// Adds the user table in the test directory, opened before any client starts. TearDown closes it
// before the base class shuts down the client, server and queue.
class SsoServerTable : public SsoServer {
protected:
    void SetUp() override
    {
        SsoServer::SetUp();
        db_path = dir.file("zirk.db3");
        ASSERT_EQ(userinfo_db_init(db_path.c_str(), "UserInfo"), 0);
    }
    void TearDown() override
    {
        userinfo_db_fini();
        SsoServer::TearDown();
    }
    void add_rows(const std::vector<row>& rows)
    {
        // Rows go in through a separate connection to the same file that the service reads. Each
        // row gets domain CORP, logon type 2, a creation time create_age seconds ago and an expiry
        // one hour ahead.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
        long now = static_cast<long>(time(nullptr));
        for (const row& r : rows) {
            char sql[512];
            snprintf(sql, sizeof sql,
                "INSERT INTO UserInfo "
                "(user,domain,wrkst_ip,create_time,expire_time,logon_type,flags) "
                "VALUES ('%s','CORP','%s',%ld,%ld,2,%d);",
                r.user, r.ip, now - r.create_age, now + 3600, r.flags);
            ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK)
                << sqlite3_errmsg(db);
        }
        sqlite3_close(db);
    }
    std::vector<std::string> users_in_table()
    {
        // Reads user names in insertion (rowid) order through its own connection; a NULL user
        // becomes "".
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
        std::vector<std::string> out;
        sqlite3_exec(
            db, "SELECT user FROM UserInfo ORDER BY rowid;",
            [](void* arg, int, char** values, char**) {
                static_cast<std::vector<std::string>*>(arg)->push_back(values[0] ? values[0] : "");
                return 0;
            },
            &out, nullptr);
        sqlite3_close(db);
        return out;
    }
    static std::vector<std::string> names(const std::vector<userinfo_ptr>& q)
    {
        std::vector<std::string> v;
        for (const auto& r : q)
            v.push_back(r->user.value_or("?"));
        return v;
    }

    std::string db_path;
};

TEST_F(SsoServerTable, WorkstationPollQueuesTheUsersThereForTheAskerOnly)
{
    // eve's row carries flags 2 and the others 1. b is made active before a asks, so two
    // appliances are active at once.
    add_rows({ { "bob", "10.0.0.5", 0, 1 }, { "eve", "10.0.0.6", 0, 2 },
        { "carol", "10.0.0.7", 0, 1 } });
    start_client({ a.entry(), b.entry() });
    SSOclient_set_ferrow_state(nodes[1], FERROW_STATE_ACTIVE);

    EXPECT_EQ(handle(a, poll_request("10.0.0.5")), 1);
    EXPECT_EQ(states(), (std::vector<uint16_t> { 2, 2 })) << "the asking appliance becomes active";
    EXPECT_EQ(active_file(), "127.0.0.2\r\n127.0.0.3\r\n");
    EXPECT_EQ(handle(a, poll_request("10.0.0.6")), 1); // a row under check counts too
    auto q = take_queued();
    // Records come out in the order of the polls, each marked as a logon and addressed to a's
    // node.
    ASSERT_EQ(names(q), (std::vector<std::string> { "bob", "eve" }));
    for (auto& rec : q) {
        EXPECT_EQ(rec->flags, USERINFO_LOGON);
        EXPECT_EQ(rec->ferrow_node, nodes[0]);
        // Dispatch sends each record as an update datagram to its node's appliance, so a receives
        // exactly two.
        EXPECT_EQ(SSOclient_dispatch_userinfo(std::move(rec)), 1);
    }
    auto got = a.drain(100ms);
    ASSERT_EQ(got.size(), 2u);
    sso_update u;
    ASSERT_EQ(sso_message_decode_update(
                  reinterpret_cast<const uint8_t*>(got[0].data()), got[0].size(), &u),
        0);
    EXPECT_EQ(u.user, "bob");
    EXPECT_EQ(u.wrkst_ip, "10.0.0.5");
    // b was active too, but the records name a's node only.
    EXPECT_TRUE(b.drain(30ms).empty()) << "the other active appliance hears nothing";
}

TEST_F(SsoServerTable, WorkstationPollForAnUnknownAddressStartsPolling)
{
    authnet_entry ten { 0x0a000000, 0xff000000 };
    start_client({ a.entry({ ten }) });
    // Outside the appliance's networks: refused, but the appliance is active.
    EXPECT_EQ(SSO_server_handle_wrkstpoll_req("127.0.0.2", "192.168.1.1"), -1);
    EXPECT_EQ(states(), (std::vector<uint16_t> { 2 }));
    // No pool: the polling job cannot start and the request is freed.
    EXPECT_EQ(SSO_server_handle_wrkstpoll_req("127.0.0.2", "10.0.0.99"), -1);
    // With a one-thread pool the polling job can start, so the call succeeds.
    ASSERT_EQ(threadpool_init(1, 1), 0);
    EXPECT_EQ(SSO_server_handle_wrkstpoll_req("127.0.0.2", "10.0.0.99"), 0);
    // One pool thread runs jobs in order: once the next job has run, the
    // polling job (which owns the request) has ended.
    std::promise<void> done;
    ASSERT_EQ(
        threadpool_run([](void* p) { static_cast<std::promise<void>*>(p)->set_value(); }, &done, 1),
        0);
    EXPECT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
    // The job queues nothing for an address that has no rows in the table.
    EXPECT_TRUE(take_queued().empty());
    // The pool is destroyed within the test, so later tests start without one.
    threadpool_destroy();
}

TEST_F(SsoServerTable, GetAllAndRecentUsersGoToTheAskerOnly)
{
    // bob, old and carol carry flags 1 and eve flags 2; those with flags 1 were created 10, 1000
    // and 100 seconds ago.
    add_rows({ { "bob", "10.0.0.5", 10, 1 }, { "eve", "10.0.0.6", 10, 2 },
        { "old", "10.0.0.8", 1000, 1 }, { "carol", "10.0.0.7", 100, 1 } });
    start_client({ a.entry(), b.entry() });
    EXPECT_EQ(handle(b, request(SSO_MSG_GETALLUSERS)), 1);
    EXPECT_EQ(states(), (std::vector<uint16_t> { 0, 0 })) << "get-all leaves the state alone";
    auto q = take_queued();
    // Get-all returns the rows with flags 1 whatever their age, in insertion order, and all go to
    // the asker, b.
    EXPECT_EQ(names(q), (std::vector<std::string> { "bob", "old", "carol" }));
    for (const auto& rec : q)
        EXPECT_EQ(rec->ferrow_node, nodes[1]);

    // Called directly with a's node, it queues only rows created within 150 seconds: old, at 1000
    // seconds, drops out, and eve stays out as in get-all.
    EXPECT_EQ(SSO_server_handle_transit_time_user_req(nodes[0]), 0);
    q = take_queued();
    EXPECT_EQ(names(q), (std::vector<std::string> { "bob", "carol" }))
        << "created in the last 150 seconds";
    for (const auto& rec : q)
        EXPECT_EQ(rec->ferrow_node, nodes[0]);
}

TEST_F(SsoServerTable, IsActiveQueuesRecentUsersAfterTheDelay)
{
    add_rows({ { "bob", "10.0.0.5", 10, 1 }, { "old", "10.0.0.8", 1000, 1 } });
    // The second interval drops from 30000 to 50 for this test and is set back at the end, so
    // later tests see the usual values.
    SSOclient_set_intervals_ms(30000, 50, 10000);
    // The delayed job runs in the pool, so the pool must exist before the requests arrive.
    ASSERT_EQ(threadpool_init(4, 1), 0);
    start_client({ a.entry(), b.entry() });
    EXPECT_EQ(handle(a, request(SSO_MSG_IS_ACTIVE)), 1);
    EXPECT_EQ(handle(a, request(SSO_MSG_IS_ACTIVE)), 1); // one job covers both
    userinfo_ptr rec = ferrow_update_queue_dequeue(); // waits for the job
    // bob was created 10 seconds ago and is queued for a, the asker.
    EXPECT_EQ(rec->user, "bob");
    EXPECT_EQ(rec->ferrow_node, nodes[0]);
    // Once fini returns no job is left running, so an empty queue shows old was never queued.
    SSOclient_fini(); // waits for the jobs
    EXPECT_TRUE(take_queued().empty());
    threadpool_destroy();
    SSOclient_set_intervals_ms(30000, 30000, 10000);
}

TEST_F(SsoServerTable, LogoutRequestDeletesRowsWithoutUpdates)
{
    // carol's row carries flags 2, but the logout list deletes it all the same.
    add_rows({ { "bob", "10.0.0.5", 0, 1 }, { "eve", "10.0.0.6", 0, 1 },
        { "carol", "10.0.0.7", 0, 2 } });
    start_client({ a.entry() });
    SSOclient_set_ferrow_state(nodes[0], FERROW_STATE_ACTIVE);
    EXPECT_EQ(handle(a,
                  request(SSO_MSG_LOGOUT_REQ, SSO_ITEM_REQ_ADDRESS_LIST,
                      std::string("'10.0.0.5','10.0.0.7'\0", 22))),
        1);
    EXPECT_EQ(users_in_table(), (std::vector<std::string> { "eve" }));
    // A list that is not quoted addresses deletes nothing.
    EXPECT_EQ(
        handle(a, request(SSO_MSG_LOGOUT_REQ, SSO_ITEM_REQ_ADDRESS_LIST, "'x') OR 1=1 OR ('")), 1);
    // The table keeps eve after the rejected list.
    EXPECT_EQ(users_in_table(), (std::vector<std::string> { "eve" }));
    EXPECT_TRUE(take_queued().empty()) << "no logout updates";
    // The logout request draws no reply either.
    EXPECT_TRUE(a.drain(50ms).empty());
}

} // namespace
