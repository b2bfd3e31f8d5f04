// Agent and collector as two real zirk processes, each in its own install
// directory, on loopback: a Kerberos logon written into the agent's
// Security log reaches an appliance (a UDP socket of the test) through the
// collector, also after the collector was restarted; a logoff report sent
// to the collector by an agent played by the test becomes a logout update.
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "service/agent/dca_frame.h"
#include "service/appliance/sso_message.h"
#include "service/core/crypto.h"
#include "tests/e2e/e2e_util.h"
#include "tests/e2e/zirk_process.h"
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#ifndef EVENTLOG_WRITER
#error "EVENTLOG_WRITER must name the event-log writer executable"
#endif

namespace {

using namespace std::chrono_literals;

const std::string FINISHED = "zirk_init: Initialization Finished\n";
const std::string CONNECTED
    = "monitor_dcaserver_workerthread: collector  connected again 127.0.0.1\n";
const std::string WATCHING = "dca_eventlog: waiting for event log notification\n";
const char* const APPLIANCE_ADDR = "127.0.0.2";
const char* const TEST_AGENT_ADDR = "127.0.0.5";

bool port_free(int type, uint16_t port)
{
    int s = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    bool ok = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

// A port free for TCP and UDP on every address, away from the defaults and
// below the ephemeral range (where client sockets would get in the way).
uint16_t free_port()
{
    static std::mt19937 rng(static_cast<unsigned>(getpid()) ^ static_cast<unsigned>(time(nullptr)));
    for (;;) {
        auto p = static_cast<uint16_t>(20000 + rng() % 12000);
        if (port_free(SOCK_STREAM, p) && port_free(SOCK_DGRAM, p))
            return p;
    }
}

// The appliance: a UDP socket on 127.0.0.2 that asks the collector to make
// it its active source and then reads the updates.
class appliance {
public:
    appliance() { EXPECT_TRUE(sock_.bound()); }

    uint16_t port() const { return sock_.port(); }

    // Sends is-active until the active reply comes (the request server may
    // not be reading yet right after start-up).
    bool make_active(uint16_t service_port)
    {
        for (int i = 0; i < 20; ++i) {
            sock_.send_request(SSO_MSG_IS_ACTIVE, service_port);
            std::vector<uint8_t> d;
            while (sock_.receive(&d, 500ms)) {
                if (!d.empty() && d[0] == SSO_MSG_ACTIVE_REPLY)
                    return true;
            }
        }
        return false;
    }

    // The next logon or logout update, skipping heartbeats and replies.
    bool next_update(sso_update* u, std::chrono::milliseconds timeout = 10s)
    {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        std::vector<uint8_t> d;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left <= 0ms || !sock_.receive(&d, left))
                return false;
            if (!d.empty() && (d[0] == SSO_MSG_LOGON || d[0] == SSO_MSG_LOGOUT))
                return sso_message_decode_update(d.data(), d.size(), u) == 0;
        }
    }

private:
    appliance_socket sock_ { APPLIANCE_ADDR };
};

// The ini of MINIMAL_INI with one role switched on and extra lines for its
// section.
std::string ini_with(const std::string& section, const std::string& lines)
{
    std::string ini = MINIMAL_INI;
    const std::string off = "[" + section + "]\nENABLED=FALSE\n";
    size_t at = ini.find(off);
    ini.replace(at, off.size(), "[" + section + "]\nENABLED=TRUE\n" + lines);
    return ini;
}

class CollectorE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        dca_port = free_port();
        tsso_port = free_port();
        collector.write("zirk.ini",
            ini_with("ZIR-COLLECTOR",
                "DCASERVER-PORT=" + std::to_string(dca_port) + "\n"
                    + "TSSO-SERVER-PORT=" + std::to_string(tsso_port) + "\n")
                + "[LOGOFF-DETECTION]\nENABLED=FALSE\n");
        collector.write("ferrow-list.ini",
            std::string(APPLIANCE_ADDR) + ":" + std::to_string(app.port()) + "\n");

        agent.write("zirk.ini", ini_with("ZIR-AGENT", "DCA-MODE=EVENTLOG\n"));
        agent.write("coll-list.ini", "127.0.0.1:" + std::to_string(dca_port) + "\n");
        agent.write("authnet-list.ini", "10.204.0.0/16\n");
    }

    void start_collector()
    {
        collector.start({ "ZIRK_REGISTRY_DIR=" + collector.file("registry") });
        ASSERT_TRUE(collector.wait_for_log(FINISHED)) << collector.log() << collector.console_err();
        ASSERT_TRUE(app.make_active(tsso_port)) << collector.log();
    }

    void stop_collector()
    {
        collector.signal(SIGTERM);
        ASSERT_EQ(collector.wait_exit(), 0) << collector.log();
    }

    void start_agent()
    {
        agent.start({ "ZIRK_REGISTRY_DIR=" + agent.file("registry"),
            "ZIRK_EVENTLOG=recordfile:" + agent.file("security.evt") });
        ASSERT_TRUE(agent.wait_for_log(FINISHED)) << agent.log() << agent.console_err();
        ASSERT_TRUE(agent.wait_for_log(WATCHING)) << agent.log();
    }

    // A Kerberos logon (4768) in the agent's Security log.
    void logon(const std::string& user, const std::string& ip)
    {
        std::string cmd = std::string(EVENTLOG_WRITER) + " --file " + agent.file("security.evt")
            + " --kerberos " + user + " EXAMPLE " + ip + " >/dev/null";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    void expect_update(uint8_t code, const std::string& user, const std::string& ip)
    {
        sso_update u;
        ASSERT_TRUE(app.next_update(&u)) << "no update for " << user << "\n"
                                         << collector.log() << agent.log();
        EXPECT_EQ(u.code, code);
        EXPECT_EQ(u.user, user);
        EXPECT_EQ(u.wrkst_ip, ip);
        EXPECT_EQ(u.domain, "example.test");
    }

    std::vector<std::string> stored_users()
    {
        std::vector<std::string> out;
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(collector.file("zirk.db3").c_str(), &db, SQLITE_OPEN_READONLY, nullptr)
            != SQLITE_OK)
            return out;
        sqlite3_busy_timeout(db, 2000);
        sqlite3_exec(
            db, "SELECT user FROM UserInfo ORDER BY rowid;",
            [](void* arg, int, char** v, char**) {
                static_cast<std::vector<std::string>*>(arg)->push_back(v[0] ? v[0] : "");
                return 0;
            },
            &out, nullptr);
        sqlite3_close(db);
        return out;
    }

    // Connects to the collector as another agent would and sends one record.
    void send_as_agent(const std::string& user, const std::string& ip, int32_t flags)
    {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, TEST_AGENT_ADDR, &a.sin_addr);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        sockaddr_in to {};
        to.sin_family = AF_INET;
        to.sin_port = htons(dca_port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);

        uint8_t hdr[DCA_HEADER_LEN];
        dca_frame_encode_handshake(DCA_MSG_REQUEST, DCA_ENC_RC4, hdr);
        ASSERT_EQ(send(fd, hdr, sizeof hdr, MSG_NOSIGNAL), 12);
        uint8_t resp[DCA_HEADER_LEN];
        ASSERT_EQ(recv(fd, resp, sizeof resp, MSG_WAITALL), 12);
        ASSERT_EQ(dca_frame_decode_handshake(resp).msg_type, DCA_MSG_RESPONSE);

        userinfo rec;
        rec.user = user;
        rec.domain = "example.test";
        rec.wrkst_ip = ip;
        rec.create_time = static_cast<int32_t>(time(nullptr));
        rec.logon_type = 2;
        rec.flags = flags;
        std::vector<uint8_t> p(DCA_DATA_MAX);
        int n = dca_frame_encode_data(rec, p.data(), p.size(), nullptr);
        ASSERT_GT(n, 0);
        auto len = static_cast<uint32_t>(n);
        crypto_handle_ptr c(crypto_open());
        ASSERT_EQ(crypto_encrypt_data(c.get(), p.data(), &len), 0);
        dca_frame_encode_data_header(DCA_ENC_RC4, len, hdr);
        ASSERT_EQ(send(fd, hdr, sizeof hdr, MSG_NOSIGNAL), 12);
        ASSERT_EQ(send(fd, p.data(), len, MSG_NOSIGNAL), static_cast<ssize_t>(len));
        close(fd);
    }

    appliance app;
    zirk_process collector;
    zirk_process agent;
    uint16_t dca_port = 0;
    uint16_t tsso_port = 0;
};

TEST_F(CollectorE2E, LogonsArriveAcrossACollectorRestartAndLogoffsLogOut)
{
    ASSERT_NO_FATAL_FAILURE(start_collector());
    ASSERT_NO_FATAL_FAILURE(start_agent());
    ASSERT_TRUE(agent.wait_for_log(CONNECTED)) << agent.log();

    ASSERT_NO_FATAL_FAILURE(logon("alice", "10.204.0.1"));
    ASSERT_NO_FATAL_FAILURE(expect_update(SSO_MSG_LOGON, "alice", "10.204.0.1"));

    // The collector restarts between two logons: the agent finds its
    // connection closed, reconnects at once and the next logon arrives.
    ASSERT_NO_FATAL_FAILURE(stop_collector());
    ASSERT_NO_FATAL_FAILURE(start_collector());
    ASSERT_NO_FATAL_FAILURE(logon("bob", "10.204.0.2"));
    ASSERT_NO_FATAL_FAILURE(expect_update(SSO_MSG_LOGON, "bob", "10.204.0.2"));
    EXPECT_NE(agent.log().find("dcaclient_send_data: collector has closed the connection\n"),
        std::string::npos);
    EXPECT_EQ(stored_users(), (std::vector<std::string> { "alice", "bob" }));

    // A logoff report for a user the collector holds: a logout update for
    // the stored address.
    ASSERT_NO_FATAL_FAILURE(send_as_agent("alice", "10.204.0.99", USERINFO_LOGOFF_REPORT));
    ASSERT_NO_FATAL_FAILURE(expect_update(SSO_MSG_LOGOUT, "alice", "10.204.0.1"));
    EXPECT_EQ(stored_users(), (std::vector<std::string> { "bob" }));

    // For a user it does not hold: nothing.
    ASSERT_NO_FATAL_FAILURE(send_as_agent("nobody", "10.204.0.3", USERINFO_LOGOFF_REPORT));
    ASSERT_TRUE(collector.wait_for_log("dcaserver_extract_data: Offset: 0 ; User: nobody\n"));
    sso_update u;
    EXPECT_FALSE(app.next_update(&u, 1s)) << "unexpected update for " << u.user.value_or("");
    EXPECT_EQ(stored_users(), (std::vector<std::string> { "bob" }));

    // The agent's connection was not disturbed by the test's.
    ASSERT_NO_FATAL_FAILURE(logon("carol", "10.204.0.4"));
    ASSERT_NO_FATAL_FAILURE(expect_update(SSO_MSG_LOGON, "carol", "10.204.0.4"));
}

// A collector that is down when a logon is forwarded is given up by the
// agent; its monitor connects again within its 60-second pause.
TEST_F(CollectorE2E, MonitorReconnectsACollectorThatWasDown)
{
    ASSERT_NO_FATAL_FAILURE(start_collector());
    ASSERT_NO_FATAL_FAILURE(start_agent());
    ASSERT_TRUE(agent.wait_for_log(CONNECTED)) << agent.log();
    auto first_pass = std::chrono::steady_clock::now();

    ASSERT_NO_FATAL_FAILURE(stop_collector());
    ASSERT_NO_FATAL_FAILURE(logon("lost", "10.204.0.5"));
    ASSERT_TRUE(agent.wait_for_log("net_open: server couldnt connected: 111\n")) << agent.log();

    ASSERT_NO_FATAL_FAILURE(start_collector());
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        first_pass + 65s - std::chrono::steady_clock::now());
    auto reconnected = [&] {
        std::string log = agent.log();
        return log.find(CONNECTED) != log.rfind(CONNECTED);
    };
    auto deadline = std::chrono::steady_clock::now() + left;
    while (!reconnected() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(reconnected()) << agent.log();

    ASSERT_NO_FATAL_FAILURE(logon("dave", "10.204.0.6"));
    ASSERT_NO_FATAL_FAILURE(expect_update(SSO_MSG_LOGON, "dave", "10.204.0.6"));
    EXPECT_EQ(stored_users(), (std::vector<std::string> { "dave" }))
        << "what was forwarded while the collector was down is lost";
}

} // namespace
