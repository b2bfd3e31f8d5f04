// The real zirk (collector role) from a temporary install directory, with
// the appliance simulator posing as appliances on 127.0.0.x: what an
// appliance sees for its requests, byte for byte.
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "service/appliance/sso_message.h"
#include "tests/e2e/e2e_util.h"
#include "tests/e2e/zirk_process.h"
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#ifndef APPLIANCE_SIM
#error "APPLIANCE_SIM must name the simulator executable"
#endif

namespace {

using namespace std::chrono_literals;

// zirk writes this log line when start-up is done; start() waits for it before any test sends a
// request.
const std::string FINISHED = "zirk_init: Initialization Finished\n";

// bob, CORP, 10.0.0.5, logon type 2, as the encoder must send it; computed
// by the independent cipher of tests/fixtures/gen_pc1_kat.py.
const std::string BOB_LOGON = std::string("Q159\0", 5)
    + "5918302746125243123191092240015027065005107223041159038123022155030162021156201"
      "108226093130193151118107218099021220251118191156003167252016157247155171090";

// Both bind the simulator path from APPLIANCE_SIM: run_sim returns the finished result, and
// start_sim returns a future so the simulator can listen while the test goes on.
sim_result run_sim(const std::string& args) { return ::run_sim(APPLIANCE_SIM, args); }

std::future<sim_result> start_sim(const std::string& args) { return ::start_sim(APPLIANCE_SIM, args); }

// One pre-filled table row; the domain, times, logon type and flags are fixed in fill_table.
struct user_row {
    const char* user;
    const char* ip;
};

class ApplianceE2E : public ::testing::Test {
protected:
    // Ports are chosen per test: the service port must have four digits, and each simulated
    // appliance gets a free port on its own loopback address.
    void SetUp() override
    {
        service_port = free_four_digit_port();
        a_port = free_port_on("127.0.0.2");
        b_port = free_port_on("127.0.0.3");
    }

    // Lays out the install directory, pre-fills the user table, starts zirk.
    void start(const std::vector<user_row>& rows)
    {
        uint16_t dca_port = free_four_digit_port();
        // The minimal configuration with the collector role switched on.
        std::string ini = MINIMAL_INI;
        // The collector is switched on by replacing this exact section text; the assert stops
        // start() if the minimal configuration lacks it.
        const std::string off = "[ZIR-COLLECTOR]\nENABLED=FALSE\n";
        size_t at = ini.find(off);
        ASSERT_NE(at, std::string::npos);
        ini.replace(at, off.size(), "[ZIR-COLLECTOR]\nENABLED=TRUE\n");
        ini += "TSSO-SERVER-PORT=" + std::to_string(service_port) + "\n";
        ini += "DCASERVER-PORT=" + std::to_string(dca_port) + "\n";
        ini += "[LOGOFF-DETECTION]\nENABLED=FALSE\n";
        z.write("zirk.ini", ini);
        z.write("ferrow-list.ini",
            "127.0.0.2:" + std::to_string(a_port) + "\n127.0.0.3:" + std::to_string(b_port) + "\n");
        // The rows are written before zirk starts, so they exist when the first request arrives.
        fill_table(rows);
        z.start();
        ASSERT_TRUE(z.wait_for_log(FINISHED)) << z.log() << z.console_err();
    }

    void fill_table(const std::vector<user_row>& rows)
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(z.file("zirk.db3").c_str(), &db), SQLITE_OK);
        // IF NOT EXISTS lets the table be created on a fresh install directory without failing if
        // it is already there.
        ASSERT_EQ(
            sqlite3_exec(db,
                "CREATE TABLE IF NOT EXISTS UserInfo (rowid INTEGER PRIMARY KEY AUTOINCREMENT, "
                "user "
                "TEXT DEFAULT NULL, domain TEXT DEFAULT NULL, usergroup TEXT DEFAULT NULL, "
                "wrkst_name "
                "TEXT DEFAULT NULL, wrkst_ip TEXT DEFAULT NULL, create_time NUMERIC, expire_time "
                "NUMERIC, logon_type INTEGER, flags INTEGER);",
                nullptr, nullptr, nullptr),
            SQLITE_OK);
        // Each row was created an hour ago and expires ten hours from now, so none is expired
        // during a test.
        long now = static_cast<long>(time(nullptr));
        for (const user_row& r : rows) {
            char sql[512];
            snprintf(sql, sizeof sql,
                "INSERT INTO UserInfo "
                "(user,domain,wrkst_ip,create_time,expire_time,logon_type,flags) "
                "VALUES ('%s','CORP','%s',%ld,%ld,2,1);",
                r.user, r.ip, now - 3600, now + 36000);
            ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
        }
        sqlite3_close(db);
    }

    std::vector<std::string> table_users()
    {
        sqlite3* db = nullptr;
        std::vector<std::string> out;
        if (sqlite3_open(z.file("zirk.db3").c_str(), &db) != SQLITE_OK)
            return out;
        // zirk may hold the database while running; the busy timeout retries for up to two seconds
        // instead of failing at once.
        sqlite3_busy_timeout(db, 2000);
        sqlite3_exec(
            db, "SELECT user FROM UserInfo ORDER BY rowid;",
            [](void* arg, int, char** v, char**) {
                // A NULL user is read as an empty string so the callback never pushes a null
                // pointer.
                static_cast<std::vector<std::string>*>(arg)->push_back(v[0] ? v[0] : "");
                return 0;
            },
            &out, nullptr);
        sqlite3_close(db);
        return out;
    }

    // Waits until the active-appliance file holds want.
    bool active_file_is(const std::string& want)
    {
        // Polls up to 100 times at 20 ms, about two seconds, since zirk writes the file
        // asynchronously.
        for (int i = 0; i < 100; i++) {
            if (read_file(z.file("active-appliance.log")) == want)
                return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    // Binds the simulator to the appliance's own address and port, and points it at the service on
    // 127.0.0.1.
    std::string sim_args(const char* addr, uint16_t port) const
    {
        return std::string("--bind ") + addr + " --port " + std::to_string(port)
            + " --service 127.0.0.1:" + std::to_string(service_port);
    }

    zirk_process z;
    uint16_t service_port = 0;
    uint16_t a_port = 0;
    uint16_t b_port = 0;
};

TEST_F(ApplianceE2E, IsActiveGetsTheActiveReplyAndIsListed)
{
    start({});
    EXPECT_TRUE(active_file_is("")) << "written empty at start";

    sim_result r
        = run_sim(sim_args("127.0.0.2", a_port) + " --send is-active --count 1 --timeout 5");
    ASSERT_EQ(r.status, 0);
    ASSERT_EQ(r.lines.size(), 1u);
    uint8_t expect[16];
    // The expected reply is built with the service's own encoder and compared with the received
    // bytes as hex.
    int n = sso_message_encode_active_reply(service_port, expect, sizeof expect);
    ASSERT_EQ(n, 12);
    EXPECT_EQ(field(r.lines[0], "code"), "106");
    EXPECT_EQ(field(r.lines[0], "length_field"), "12");
    EXPECT_EQ(field(r.lines[0], "port"), std::to_string(service_port));
    EXPECT_EQ(field(r.lines[0], "hex"), hex(std::string(reinterpret_cast<char*>(expect), 12)));
    EXPECT_TRUE(active_file_is("127.0.0.2\r\n"));
    EXPECT_NE(z.log().find("update_active_status: g_is_active_collector:2\n"), std::string::npos);
}

TEST_F(ApplianceE2E, WorkstationPollDeliversTheLogonToTheAskerOnly)
{
    start({ { "bob", "10.0.0.5" }, { "alice", "10.0.0.6" } });

    // B is active and listens throughout; it must see only its own reply.
    auto b = start_sim(sim_args("127.0.0.3", b_port) + " --send is-active --count 2 --timeout 2.5");
    ASSERT_TRUE(active_file_is("127.0.0.3\r\n"));

    sim_result a
        = run_sim(sim_args("127.0.0.2", a_port) + " --send poll:10.0.0.5 --count 1 --timeout 5");
    ASSERT_EQ(a.status, 0);
    ASSERT_EQ(a.lines.size(), 1u);
    EXPECT_EQ(field(a.lines[0], "code"), "81");
    EXPECT_EQ(field(a.lines[0], "bytes"), "159");
    EXPECT_EQ(field(a.lines[0], "block_length"), "48");
    EXPECT_EQ(field(a.lines[0], "hex"), hex(BOB_LOGON));
    EXPECT_TRUE(active_file_is("127.0.0.2\r\n127.0.0.3\r\n")) << "the poll made A active";

    sim_result rb = b.get();
    EXPECT_EQ(rb.status, 2) << "B got fewer than 2 datagrams";
    ASSERT_EQ(rb.lines.size(), 1u);
    EXPECT_EQ(field(rb.lines[0], "code"), "106");
}

TEST_F(ApplianceE2E, PassiveApplianceGetsAllUsers)
{
    start({ { "bob", "10.0.0.5" }, { "alice", "10.0.0.6" } });
    // Get-all does not change the state: while A does not accept the
    // service, nothing is sent.
    sim_result none
        = run_sim(sim_args("127.0.0.2", a_port) + " --send get-all --count 1 --timeout 1");
    // Status 2 with no lines means the simulator's timeout passed without any datagram arriving.
    EXPECT_EQ(none.status, 2);
    EXPECT_TRUE(none.lines.empty());

    sim_result r = run_sim(
        sim_args("127.0.0.2", a_port) + " --send live-off --send get-all --count 2 --timeout 5");
    ASSERT_EQ(r.status, 0);
    ASSERT_EQ(r.lines.size(), 2u);
    EXPECT_EQ(field(r.lines[0], "user"), "bob");
    EXPECT_EQ(field(r.lines[1], "user"), "alice");
    for (const std::string& l : r.lines) {
        EXPECT_EQ(field(l, "code"), "81");
        EXPECT_EQ(field(l, "domain"), "CORP");
    }
    EXPECT_TRUE(active_file_is("127.0.0.2\r\n"));
    EXPECT_NE(z.log().find("update_active_status: g_is_active_collector:1\n"), std::string::npos);
}

TEST_F(ApplianceE2E, UnregisteredAddressesAndBadCodesChangeNothing)
{
    start({ { "bob", "10.0.0.5" } });
    uint16_t stranger_port = free_port_on("127.0.0.9");
    // Every request from an unlisted address is dropped: no reply arrives and the table keeps its
    // row.
    sim_result r = run_sim(sim_args("127.0.0.9", stranger_port)
        + " --send is-active --send poll:10.0.0.5 --send get-all --send logout:10.0.0.5"
          " --count 1 --timeout 1");
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.lines.empty());
    EXPECT_TRUE(z.wait_for_log("SSO_server_RecvReqFerrow: Ferrow '127.0.0.9' is not Registered\n"));
    EXPECT_EQ(table_users(), (std::vector<std::string> { "bob" }));

    // A heartbeat sent to the service is not a request.
    sim_result h = run_sim(sim_args("127.0.0.2", a_port) + " --send 103 --count 1 --timeout 1");
    EXPECT_EQ(h.status, 2);
    // Code 103 is rejected as an invalid request code, and neither the active file nor the active
    // state changes.
    EXPECT_TRUE(z.wait_for_log("SSO_server_RecvReqFerrow: Invalid Request Message Code: 103\n"));
    EXPECT_TRUE(active_file_is(""));
    EXPECT_EQ(z.log().find("g_is_active_collector"), std::string::npos) << "no state changed";
}

TEST_F(ApplianceE2E, LogoutRequestDeletesRowsSilently)
{
    start({ { "bob", "10.0.0.5" }, { "alice", "10.0.0.6" }, { "carol", "10.0.0.7" } });
    sim_result r = run_sim(sim_args("127.0.0.2", a_port)
        + " --send is-active --send logout:10.0.0.5,10.0.0.7 --count 2 --timeout 1.5");
    EXPECT_EQ(r.status, 2);
    ASSERT_EQ(r.lines.size(), 1u) << "only the active reply, no logout updates";
    EXPECT_EQ(field(r.lines[0], "code"), "106");
    EXPECT_EQ(table_users(), (std::vector<std::string> { "alice" }));
}

} // namespace
