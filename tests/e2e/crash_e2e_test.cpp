// Crash consistency: the real zirk (agent and collector in one) takes
// logons from its record-file Security log and from an agent played by the
// test over TCP, and is killed with SIGKILL at a random moment, again and
// again. After every kill the user table must pass SQLite's integrity check
// and hold every logon whose update had reached the appliance; after every
// restart the service must listen again on its request port and its agent
// port.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/eventlog/eventlog.h"
#include "service/agent/dca_frame.h"
#include "service/appliance/sso_message.h"
#include "service/core/crypto.h"
#include "tests/e2e/e2e_util.h"
#include "tests/e2e/zirk_process.h"
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <sqlite3.h>

namespace {

using namespace std::chrono_literals;

// ZIRK_CRASH_ROUNDS runs the long form; ZIRK_CRASH_SEED replays a failure.
constexpr int DEFAULT_ROUNDS = 60;

unsigned env_number(const char* name, unsigned fallback)
{
    const char* v = getenv(name);
    if (v == nullptr || *v == '\0')
        return fallback;
    char* end = nullptr;
    unsigned long n = strtoul(v, &end, 10);
    return *end == '\0' ? static_cast<unsigned>(n) : fallback;
}
const std::string FINISHED = "zirk_init: Initialization Finished\n";
const std::string AGENT_READY = "dca_eventlog: EventLog DCA initialized\n";
const char* const APPLIANCE_ADDR = "127.0.0.2";

// The appliance: collects the users of the logon updates it receives.
class appliance {
public:
    appliance() { EXPECT_TRUE(sock_.bound()); }

    uint16_t port() const { return sock_.port(); }

    // Asks for the active reply until it comes: the request server listens.
    bool make_active(uint16_t service_port)
    {
        for (int i = 0; i < 50; ++i) {
            sock_.send_request(SSO_MSG_IS_ACTIVE, service_port);
            auto deadline = std::chrono::steady_clock::now() + 200ms;
            while (std::chrono::steady_clock::now() < deadline) {
                if (drain(20) && active_seen_)
                    return true;
            }
        }
        return false;
    }

    // Reads what is there (waiting up to wait_ms for the first datagram).
    // True when something arrived.
    bool drain(int wait_ms)
    {
        bool any = false;
        std::vector<uint8_t> d;
        while (sock_.receive(&d, std::chrono::milliseconds(any ? 0 : wait_ms))) {
            if (d.empty())
                break;
            any = true;
            if (d[0] == SSO_MSG_ACTIVE_REPLY)
                active_seen_ = true;
            sso_update u;
            if (d[0] == SSO_MSG_LOGON && sso_message_decode_update(d.data(), d.size(), &u) == 0
                && u.user) {
                std::lock_guard<std::mutex> lk(mu_);
                acked_.insert(*u.user);
            }
        }
        return any;
    }

    void forget_active() { active_seen_ = false; }

    std::set<std::string> acked()
    {
        std::lock_guard<std::mutex> lk(mu_);
        return acked_;
    }

private:
    appliance_socket sock_ { APPLIANCE_ADDR, 0, 8 << 20 };
    bool active_seen_ = false;
    std::mutex mu_;
    std::set<std::string> acked_;
};

// Logon n: its own user and workstation address.
std::string user_of(char source, int n)
{
    char buf[32];
    snprintf(buf, sizeof buf, "%c%d", source, n);
    return buf;
}

std::string address_of(int n)
{
    char buf[32];
    snprintf(buf, sizeof buf, "10.%d.%d.%d", (n >> 16) & 255, (n >> 8) & 255, n & 255);
    return buf;
}

// An agent over TCP: handshake, then one DATA message per logon.
class agent_link {
public:
    bool open(uint16_t port)
    {
        crypto_.reset(crypto_open());
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            return false;
        uint8_t hs[DCA_HEADER_LEN];
        dca_frame_encode_handshake(DCA_MSG_REQUEST, DCA_ENC_RC4, hs);
        if (send(fd_, hs, sizeof hs, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof hs))
            return false;
        pollfd p { fd_, POLLIN, 0 };
        if (poll(&p, 1, 5000) <= 0
            || recv(fd_, hs, sizeof hs, MSG_WAITALL) != static_cast<ssize_t>(sizeof hs))
            return false;
        return dca_frame_decode_handshake(hs).msg_type == DCA_MSG_RESPONSE;
    }

    bool send_logon(const std::string& user, const std::string& ip)
    {
        userinfo rec;
        rec.user = user;
        rec.domain = "example.test";
        rec.wrkst_ip = ip;
        rec.create_time = static_cast<int32_t>(time(nullptr));
        rec.logon_type = 2;
        uint8_t msg[DCA_HEADER_LEN + DCA_DATA_MAX];
        int n = dca_frame_encode_data(rec, msg + DCA_HEADER_LEN, DCA_DATA_MAX, nullptr);
        auto len = static_cast<uint32_t>(n);
        if (n < 0 || crypto_encrypt_data(crypto_.get(), msg + DCA_HEADER_LEN, &len) != 0)
            return false;
        dca_frame_encode_data_header(DCA_ENC_RC4, len, msg);
        size_t total = DCA_HEADER_LEN + len;
        return send(fd_, msg, total, MSG_NOSIGNAL) == static_cast<ssize_t>(total);
    }

    ~agent_link()
    {
        if (fd_ >= 0)
            close(fd_);
    }

private:
    int fd_ = -1;
    crypto_handle_ptr crypto_;
};

// The table as the restarted service will find it, through a read-only
// connection of our own (the service is dead: nobody else has it open).
struct table_check {
    std::string integrity;
    std::set<std::string> users;
};

table_check check_table(const std::string& path)
{
    table_check out;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        out.integrity = std::string("open failed: ") + (db != nullptr ? sqlite3_errmsg(db) : "");
        sqlite3_close(db);
        return out;
    }
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check;", -1, &st, nullptr) == SQLITE_OK) {
        while (sqlite3_step(st) == SQLITE_ROW)
            out.integrity += reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    } else {
        out.integrity = sqlite3_errmsg(db);
    }
    sqlite3_finalize(st);
    if (sqlite3_prepare_v2(db, "SELECT user FROM UserInfo;", -1, &st, nullptr) == SQLITE_OK) {
        while (sqlite3_step(st) == SQLITE_ROW) {
            const unsigned char* u = sqlite3_column_text(st, 0);
            if (u != nullptr)
                out.users.insert(reinterpret_cast<const char*>(u));
        }
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

TEST(CrashE2E, KilledAtRandomTheServiceKeepsEveryAnnouncedLogonAndComesBack)
{
    const int ROUNDS = static_cast<int>(env_number("ZIRK_CRASH_ROUNDS", DEFAULT_ROUNDS));
    unsigned seed = env_number("ZIRK_CRASH_SEED", std::random_device {}());
    printf("crash test seed %u\n", seed);
    RecordProperty("seed", static_cast<int>(seed));
    std::mt19937 rng(seed);

    zirk_process z;
    appliance app;
    uint16_t service_port = free_four_digit_port();
    uint16_t agent_port = free_tcp_port();
    z.write("zirk.ini",
        "[SETTINGS]\n"
        "HOST-DOMAIN=69'0'88'0'65'0'77'0'80'0'76'0'69'0'\n"
        "HOST-DOMAIN-FQDN=101'0'120'0'97'0'109'0'112'0'108'0'101'0'46'0'116'0'101'0'115'0'116'0'\n"
        "[ZIR-AGENT]\nENABLED=TRUE\nDCA-MODE=EVENTLOG\n"
        "[ZIR-COLLECTOR]\nENABLED=TRUE\nTSSO-SERVER-PORT="
            + std::to_string(service_port) + "\nDCASERVER-PORT=" + std::to_string(agent_port)
            + "\n");
    z.write(
        "ferrow-list.ini", std::string(APPLIANCE_ADDR) + ":" + std::to_string(app.port()) + "\n");
    z.write("authnet-list.ini", "10.0.0.0/8\n");
    const std::string evt = z.file("security.evt");
    const std::string db = z.file("zirk.db3");
    int next_user = 1;

    for (int round = 1; round <= ROUNDS; ++round) {
        SCOPED_TRACE("round " + std::to_string(round) + ", seed " + std::to_string(seed));
        // Each run starts its logs afresh, so that waiting for a line never
        // finds the one of an earlier run.
        unlink(z.file("zirk.log").c_str());
        unlink(z.file("logging_events.log").c_str());
        z.start("ZIRK_EVENTLOG=recordfile:" + evt);
        ASSERT_TRUE(z.wait_for_log(FINISHED, 20s)) << z.log() << z.console_err();
        ASSERT_TRUE(z.wait_for_log(AGENT_READY, 10s)) << z.log();
        app.forget_active();
        ASSERT_TRUE(app.make_active(service_port)) << "the request server does not answer\n"
                                                   << z.log();
        agent_link agent;
        ASSERT_TRUE(agent.open(agent_port)) << "the agent port does not answer\n" << z.log();

        // Logons flow from both sources until the kill.
        std::atomic<bool> stop { false };
        std::thread events([&] {
            while (!stop.load()) {
                int n = next_user++;
                eventlog_event ev
                    = eventlog_make_kerberos_event(user_of('e', n), "EXAMPLE", address_of(n), 0);
                eventlog_recordfile_append(evt, ev);
                int m = next_user++;
                if (!agent.send_logon(user_of('f', m), address_of(m)))
                    break;
                std::this_thread::sleep_for(200us);
            }
        });
        std::thread reader([&] {
            while (!stop.load())
                app.drain(20);
        });
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::uniform_int_distribution<int>(30, 900)(rng)));
        z.signal(SIGKILL);
        EXPECT_EQ(z.wait_exit(5s), 128 + SIGKILL);
        stop = true;
        events.join();
        reader.join();
        app.drain(100); // updates sent before the kill

        table_check t = check_table(db);
        ASSERT_EQ(t.integrity, "ok");
        std::set<std::string> acked = app.acked();
        std::vector<std::string> missing;
        for (const std::string& u : acked) {
            if (t.users.count(u) == 0)
                missing.push_back(u);
        }
        ASSERT_TRUE(missing.empty())
            << missing.size() << " announced logons are not in the table, e.g. " << missing.front();
        if (round == ROUNDS)
            printf("crash test: %d rounds, %zu logons announced, %zu rows\n", ROUNDS, acked.size(),
                t.users.size());
    }

    // One more start: it comes back, keeps the rows and stops cleanly.
    unlink(z.file("zirk.log").c_str());
    z.start("ZIRK_EVENTLOG=recordfile:" + evt);
    ASSERT_TRUE(z.wait_for_log(FINISHED, 20s)) << z.log();
    app.forget_active();
    EXPECT_TRUE(app.make_active(service_port));
    z.signal(SIGTERM);
    EXPECT_EQ(z.wait_exit(), 0);
    table_check t = check_table(db);
    EXPECT_EQ(t.integrity, "ok");
    for (const std::string& u : app.acked())
        EXPECT_EQ(t.users.count(u), 1u) << u;
}

} // namespace
