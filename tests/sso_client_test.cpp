// The update client against UDP sockets on loopback addresses posing as
// appliances: who gets which update, heartbeats, states and the count, the
// active-appliance file, and the two loops with shortened intervals.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "service/appliance/ferrow_update_queue.h"
#include "service/appliance/sso_client.h"
#include "service/appliance/sso_message.h"
#include "service/core/threadpool.h"
#include "tests/test_util.h"
#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// A UDP socket on addr:<free port>, as an appliance listens.
class appliance {
public:
    explicit appliance(const char* addr)
        : addr_(addr)
    {
        sock_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, addr, &a.sin_addr);
        EXPECT_EQ(bind(sock_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        getsockname(sock_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~appliance() { close(sock_); }
    appliance(const appliance&) = delete;
    appliance& operator=(const appliance&) = delete;

    const std::string& addr() const { return addr_; }
    uint16_t port() const { return port_; }
    // The name carries the dotted address, which is what the client resolves the node from.
    ferrow_entry entry(std::vector<authnet_entry> subnets = {}) const
    {
        ferrow_entry e;
        e.name = addr_;
        e.port = port_;
        e.subnets = std::move(subnets);
        return e;
    }

    std::optional<std::string> recv(std::chrono::milliseconds wait)
    {
        // Splits the wait into seconds and microseconds, for example 30 ms gives {0, 30000} and 2
        // s gives {2, 0}; the timeout is set again on every call because drain and recv use
        // different waits.
        timeval tv { static_cast<time_t>(wait.count() / 1000),
            static_cast<suseconds_t>(wait.count() % 1000 * 1000) };
        setsockopt(sock_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[4096];
        ssize_t n = ::recv(sock_, buf, sizeof buf, 0);
        // A timeout makes recv fail, which ends drain's loop.
        if (n < 0)
            return std::nullopt;
        return std::string(buf, static_cast<size_t>(n));
    }
    // Everything that arrives until the socket has been quiet for a while.
    std::vector<std::string> drain(std::chrono::milliseconds quiet = 100ms)
    {
        std::vector<std::string> out;
        while (auto d = recv(quiet))
            out.push_back(*d);
        return out;
    }

private:
    std::string addr_;
    int sock_ = -1;
    uint16_t port_ = 0;
};

authnet_entry net(const char* subnet, uint32_t mask)
{
    uint32_t a = ntohl(inet_addr(subnet));
    return authnet_entry { a & mask, mask };
}

// Fills every field the encoder reads, with domain "CORP" and logon type 2 fixed, so only user,
// address and flags vary between tests.
userinfo_ptr logon(const char* user, std::optional<std::string> ip, int32_t flags = USERINFO_LOGON)
{
    userinfo_ptr rec = userdb_allocate_userinfo();
    rec->user = user;
    rec->domain = "CORP";
    rec->wrkst_ip = std::move(ip);
    rec->logon_type = 2;
    rec->flags = flags;
    return rec;
}

// A decode failure is reported, and the partly filled update is still returned so the caller's
// checks run.
sso_update decode(const std::string& d)
{
    sso_update u;
    EXPECT_EQ(
        sso_message_decode_update(reinterpret_cast<const uint8_t*>(d.data()), d.size(), &u), 0);
    return u;
}

std::vector<ferrow_node*> nodes()
{
    std::vector<ferrow_node*> v;
    // Walks the list through next, which keeps the order given to SSOclient_init.
    for (ferrow_node* n = SSOclient_first_ferrownode(); n != nullptr; n = n->next)
        v.push_back(n);
    return v;
}

class SsoClient : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(ferrow_update_queue_init(), 0); }
    // The client is stopped before the update queue is torn down, and the intervals are put back
    // because several tests shorten them and the setting outlasts a test.
    void TearDown() override
    {
        SSOclient_fini();
        ferrow_update_queue_fini();
        SSOclient_set_intervals_ms(30000, 30000, 10000);
    }
    std::string active_file() const { return read_file(dir.file("active-appliance.log")); }

    temp_dir dir;
    // Three listeners with their own ports are built for every test, before SetUp.
    appliance a { "127.0.0.2" };
    appliance b { "127.0.0.3" };
    appliance c { "127.0.0.4" };
};

TEST_F(SsoClient, InitKeepsListOrderAndSkipsBadEndpoints)
{
    ferrow_entry bad_name;
    bad_name.name = "appliance.example";
    ferrow_entry no_name;
    ferrow_entry default_port = b.entry();
    default_port.port = 0;
    // bad_name is not a numeric address and no_name is empty, so both are skipped; port 0 becomes
    // FERROW_DEFAULT_PORT.
    ASSERT_EQ(SSOclient_init({ a.entry(), bad_name, no_name, default_port }, dir.path()), 0);
    auto v = nodes();
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0]->address, "127.0.0.2");
    EXPECT_EQ(v[0]->port, a.port());
    EXPECT_EQ(v[1]->port, FERROW_DEFAULT_PORT);
    EXPECT_EQ(SSOclient_find_ferrownode("127.0.0.3"), v[1]);
    EXPECT_EQ(SSOclient_find_ferrownode("127.0.0.9"), nullptr);
    EXPECT_EQ(SSOclient_init({ a.entry() }, dir.path()), -1) << "a second init is refused";
    // Nodes start in a state that adds nothing to the active count.
    EXPECT_EQ(SSOclient_get_active_collector(), 0);
}

TEST_F(SsoClient, UpdatesFollowStatesNetworksAndAddressee)
{
    ASSERT_EQ(SSOclient_init(
                  { a.entry(), b.entry({ net("10.0.0.0", 0xff000000) }), c.entry() }, dir.path()),
        0);
    auto v = nodes();
    ASSERT_EQ(v.size(), 3u);

    // Nobody accepts the service yet: nothing goes out.
    EXPECT_EQ(SSOclient_dispatch_userinfo(logon("bob", "10.0.0.5")), 0);

    // c stays in its initial state, which receives nothing even when addressed directly.
    SSOclient_set_ferrow_state(v[0], FERROW_STATE_ACTIVE);
    SSOclient_set_ferrow_state(v[1], FERROW_STATE_PASSIVE);
    struct {
        const char* what;
        std::optional<std::string> ip;
        int addressee; // node index, -1 for every node
        int32_t flags;
        std::set<std::string> receivers;
    } cases[] = {
        { "inside B's network", "10.0.0.5", -1, USERINFO_LOGON, { "a", "b" } },
        { "outside B's network", "192.168.1.1", -1, USERINFO_LOGON, { "a" } },
        { "unparsable address", "not.an.ip", -1, USERINFO_LOGON, { "a" } },
        { "no address", std::nullopt, -1, USERINFO_LOGON, { "a" } },
        { "logout", "10.9.9.9", -1, USERINFO_LOGOUT, { "a", "b" } },
        { "to B", "10.1.2.3", 1, USERINFO_LOGON, { "b" } },
        { "to B, outside its network", "192.168.1.1", 1, USERINFO_LOGON, {} },
        { "to C, which does not accept us", "10.0.0.5", 2, USERINFO_LOGON, {} },
        { "not an update", "10.0.0.5", -1, USERINFO_VALID, {} },
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.what);
        userinfo_ptr rec = logon("bob", cs.ip, cs.flags);
        if (cs.addressee >= 0)
            rec->ferrow_node = v[static_cast<size_t>(cs.addressee)];
        EXPECT_EQ(
            SSOclient_dispatch_userinfo(std::move(rec)), static_cast<int>(cs.receivers.size()));
        std::set<std::string> got;
        for (auto [name, app] :
            { std::pair<const char*, appliance*> { "a", &a }, { "b", &b }, { "c", &c } }) {
            // Each appliance is drained for 30 ms, so messages cannot carry over into the next
            // case.
            for (const std::string& d : app->drain(30ms)) {
                got.insert(name);
                sso_update u = decode(d);
                EXPECT_EQ(u.code, cs.flags == USERINFO_LOGOUT ? SSO_MSG_LOGOUT : SSO_MSG_LOGON);
                EXPECT_EQ(u.user, "bob");
                EXPECT_EQ(u.wrkst_ip, cs.ip);
            }
        }
        EXPECT_EQ(got, cs.receivers);
    }
}

TEST_F(SsoClient, RecordsTheEncoderRefusesSendNothing)
{
    ASSERT_EQ(SSOclient_init({ a.entry() }, dir.path()), 0);
    SSOclient_set_ferrow_state(SSOclient_first_ferrownode(), FERROW_STATE_ACTIVE);

    // A logon type of 10000 or 300-character fields make encoding fail, so dispatch counts no
    // receivers and nothing is sent.
    userinfo_ptr big_type = logon("bob", "10.0.0.5");
    big_type->logon_type = 10000;
    EXPECT_EQ(SSOclient_dispatch_userinfo(std::move(big_type)), 0);

    userinfo_ptr too_long = logon(std::string(300, 'u').c_str(), std::string(300, '1'));
    too_long->domain = std::string(300, 'd');
    too_long->usergroup = std::string(300, 'g');
    EXPECT_EQ(SSOclient_dispatch_userinfo(std::move(too_long)), 0);
    EXPECT_TRUE(a.drain(50ms).empty());

    // The longest block that fits goes out whole.
    userinfo_ptr longest = logon(std::string(254, 'u').c_str(), std::nullopt);
    longest->domain = std::string(251, 'd');
    EXPECT_EQ(SSOclient_dispatch_userinfo(std::move(longest)), 1);
    auto got = a.drain(50ms);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].size(), SSO_UPDATE_MAX);
}

TEST_F(SsoClient, SubnetFilter)
{
    ASSERT_EQ(
        SSOclient_init(
            { a.entry(), b.entry({ net("10.1.0.0", 0xffff0000), net("192.168.7.0", 0xffffff00) }) },
            dir.path()),
        0);
    auto v = nodes();
    struct {
        int node;
        const char* ip;
        int result;
    } cases[] = {
        { 0, "1.2.3.4", 1 },
        { 0, "garbage", 1 },
        { 0, nullptr, 1 },
        { 1, "10.1.255.1", 1 },
        { 1, "192.168.7.200", 1 },
        { 1, "10.2.0.1", 0 },
        { 1, "192.168.8.1", 0 },
        { 1, "10.1.0", -1 },
        { 1, nullptr, -1 },
        { 1, " 10.1.0.1", -1 },
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.ip ? cs.ip : "(null)");
        EXPECT_EQ(
            SSOclient_filter_Ferrow_subnet(v[static_cast<size_t>(cs.node)], cs.ip), cs.result);
    }
}

TEST_F(SsoClient, StatesCountHeartbeatsAndActiveFile)
{
    ASSERT_EQ(SSOclient_init({ a.entry(), b.entry(), c.entry() }, dir.path()), 0);
    auto v = nodes();
    struct {
        int node;
        uint16_t state;
        uint16_t count;
        const char* file;
    } steps[] = {
        { 0, FERROW_STATE_ACTIVE, 2, "127.0.0.2\r\n" },
        { 1, FERROW_STATE_PASSIVE, 3, "127.0.0.2\r\n127.0.0.3\r\n" },
        { 1, FERROW_STATE_PASSIVE, 3, "127.0.0.2\r\n127.0.0.3\r\n" },
        { 2, FERROW_STATE_ACTIVE, 5, "127.0.0.2\r\n127.0.0.3\r\n127.0.0.4\r\n" },
        { 0, FERROW_STATE_NONE, 3, "127.0.0.3\r\n127.0.0.4\r\n" },
        { 2, FERROW_STATE_PASSIVE, 2, "127.0.0.3\r\n127.0.0.4\r\n" },
    };
    for (const auto& s : steps) {
        SSOclient_set_ferrow_state(v[static_cast<size_t>(s.node)], s.state);
        EXPECT_EQ(SSOclient_get_active_collector(), s.count);
        SSOclient_queue_active_ferrow_file_update(); // no pool here: rewritten at once
        EXPECT_EQ(active_file(), s.file);
    }

    // States now: a 0, b 1, c 1. Heartbeats only to the active.
    SSOclient_set_ferrow_state(v[0], FERROW_STATE_ACTIVE);
    // Returns the number of heartbeats sent: only a is active, so 1.
    EXPECT_EQ(SSO_client_send_heartbeats(), 1);
    auto got = a.drain(50ms);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0],
        std::string("\x67"
                    "11\0\0\x07\x04"
                    "6677",
            11))
        << "request port 6677 while no server runs";
    EXPECT_TRUE(b.drain(20ms).empty());
    EXPECT_TRUE(c.drain(20ms).empty());
}

TEST_F(SsoClient, LoopsRunWithShortIntervals)
{
    // The first and third intervals drop to 20 ms; the second stays long because this test does
    // not use it.
    SSOclient_set_intervals_ms(20, 30000, 20);
    ASSERT_EQ(SSOclient_init({ a.entry(), b.entry(), c.entry() }, dir.path()), 0);
    auto v = nodes();
    SSOclient_set_ferrow_state(v[0], FERROW_STATE_ACTIVE);
    SSOclient_set_ferrow_state(v[1], FERROW_STATE_PASSIVE);
    std::thread sender(SSOclient_thread, nullptr);
    std::thread heartbeat(SSO_client_update_heartbeat, nullptr);

    int heartbeats = 0;
    // Up to 100 receives of 200 ms each, stopping at the third heartbeat; other message types are
    // ignored.
    for (int i = 0; i < 100 && heartbeats < 3; i++) {
        if (auto d = a.recv(200ms); d && static_cast<uint8_t>((*d)[0]) == SSO_MSG_HEARTBEAT)
            heartbeats++;
    }
    EXPECT_GE(heartbeats, 3);
    EXPECT_EQ(active_file(), "127.0.0.2\r\n127.0.0.3\r\n") << "written when the heartbeat starts";

    for (const char* user : { "u1", "u2", "u3" }) {
        userinfo_ptr rec = logon(user, "10.0.0.5");
        // Records go onto the shared update queue, which the sender loop started above takes them
        // from.
        ASSERT_EQ(ferrow_update_queue_enqueue(rec), 0);
    }
    std::vector<std::string> users;
    while (users.size() < 3) {
        // Each update must arrive within 2 s, and the order received must match the order queued.
        auto d = b.recv(2s);
        ASSERT_TRUE(d) << "passive appliance gets every update";
        sso_update u = decode(*d);
        users.push_back(*u.user);
    }
    EXPECT_EQ(users, (std::vector<std::string> { "u1", "u2", "u3" }));
    for (const std::string& d : b.drain(100ms))
        EXPECT_NE(static_cast<uint8_t>(d[0]), SSO_MSG_HEARTBEAT)
            << "no heartbeat to a passive appliance";
    EXPECT_TRUE(c.drain(20ms).empty());

    SSOclient_fini(); // ends both loops
    sender.join();
    heartbeat.join();
}

TEST_F(SsoClient, RecentUsersJobIsQueuedOncePerAppliance)
{
    // Only the second interval is cut to 100 ms, the delay before a queued transit job runs.
    SSOclient_set_intervals_ms(30000, 100, 10000);
    ASSERT_EQ(threadpool_init(4, 1), 0);
    ASSERT_EQ(SSOclient_init({ a.entry() }, dir.path()), 0);
    ferrow_node* n = SSOclient_first_ferrownode();
    SSOclient_set_ferrow_state(n, FERROW_STATE_ACTIVE);

    EXPECT_EQ(SSOclient_queue_transit_time_job(n), 0);
    EXPECT_TRUE(n->transit_pending.load());
    // While one job is waiting, a second request adds none and still reports success.
    EXPECT_EQ(SSOclient_queue_transit_time_job(n), 0); // covered by the waiting one
    // Polls for up to 200 × 10 ms = 2 s for the pending flag to clear.
    for (int i = 0; i < 200 && n->transit_pending.load(); i++)
        std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(n->transit_pending.load()) << "the job ran after its delay";

    // A job still waiting when the client stops ends at once.
    SSOclient_set_intervals_ms(30000, 60000, 10000);
    // With a 60 s delay this job is still waiting when the client stops; fini must return well
    // before that delay ends.
    EXPECT_EQ(SSOclient_queue_transit_time_job(n), 0);
    auto t0 = std::chrono::steady_clock::now();
    SSOclient_fini();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    // The pool is destroyed only after the client has stopped.
    threadpool_destroy();
}

} // namespace
