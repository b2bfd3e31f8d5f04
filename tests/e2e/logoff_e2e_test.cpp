// Logoff detection by ping with the real zirk binary. The service, the
// test's appliance socket and the workstations all live in a network
// namespace pair that the test builds: 127.0.0.1 answers pings there, and
// 10.204.2.77 is an unassigned address on the namespace's own link, so it
// does not answer. Skipped where network namespaces are not available.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <thread>

#include "service/appliance/sso_message.h"
#include "tests/e2e/e2e_util.h"
#include "tests/e2e/zirk_process.h"
#include "tests/netns_util.h"

namespace {

using namespace std::chrono_literals;

// Fixed ports work because everything runs inside the test's own namespace. REQUEST_PORT must
// equal TSSO-SERVER-PORT in INI, APPLIANCE_PORT the ferrow-list entry, and INTERVAL
// DETECTION-INTERVAL.
constexpr uint16_t APPLIANCE_PORT = 6060;
constexpr uint16_t REQUEST_PORT = 6677;
constexpr int INTERVAL = 3;

// Agent off and collector on, with ping-based logoff detection every 3 seconds, 3 retries and a
// 1000 ms ping timeout.
const char* const INI =
    "[SETTINGS]\n"
    "HOST-DOMAIN=69'0'88'0'65'0'77'0'80'0'76'0'69'0'\n"
    "HOST-DOMAIN-FQDN=101'0'120'0'97'0'109'0'112'0'108'0'101'0'46'0'116'0'101'0'115'0'116'0'\n"
    "[ZIR-AGENT]\n"
    "ENABLED=FALSE\n"
    "[ZIR-COLLECTOR]\n"
    "ENABLED=TRUE\n"
    "TSSO-SERVER-PORT=6677\n"
    "[LOGOFF-DETECTION]\n"
    "ENABLED=TRUE\n"
    "DETECTION-MODE=PING\n"
    "DETECTION-INTERVAL=3\n"
    "DETECTION-RETRY=3\n"
    "PING-TIMEOUT=1000\n";

struct stored_user {
    const char* user;
    const char* ip;
};

// The table as the service creates it, with users whose expiry has passed.
bool preinsert(const std::string& path, const std::vector<stored_user>& users, int64_t expire)
{
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK)
        return false;
    // CREATE TABLE IF NOT EXISTS leaves an existing table alone. Each user gets create_time one
    // hour before expire_time, logon_type 2 and flags 1. With expire = start - 60, create_time is
    // start - 3660.
    std::string sql =
        "PRAGMA encoding='UTF-16le';"
        "CREATE TABLE IF NOT EXISTS UserInfo (rowid INTEGER PRIMARY KEY AUTOINCREMENT, user TEXT DEFAULT NULL, "
        "domain TEXT DEFAULT NULL, usergroup TEXT DEFAULT NULL, wrkst_name TEXT DEFAULT NULL, wrkst_ip TEXT "
        "DEFAULT NULL, create_time NUMERIC, expire_time NUMERIC, logon_type INTEGER, flags INTEGER);";
    for (const stored_user& u : users)
        sql += std::string("INSERT INTO UserInfo (user,domain,wrkst_ip,create_time,expire_time,logon_type,flags) "
                           "VALUES ('") +
               u.user + "','example.test','" + u.ip + "'," + std::to_string(expire - 3600) + "," +
               std::to_string(expire) + ",2,1);";
    // sqlite3_exec runs each statement in the string in turn and stops at the first error,
    // returning false here.
    bool ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

// flags and expire_time of the user's row; false when there is none.
bool row_of(const std::string& path, const char* user, int* flags, int64_t* expire)
{
    sqlite3* db = nullptr;
    // Opened read-only with a 2-second busy timeout, because the service is still running and may
    // hold the database.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
        return false;
    sqlite3_busy_timeout(db, 2000);
    sqlite3_stmt* st = nullptr;
    bool found = false;
    if (sqlite3_prepare_v2(db, "SELECT flags, expire_time FROM UserInfo WHERE user=?1;", -1, &st, nullptr) ==
        SQLITE_OK) {
        // Only the first matching row is read. SQLITE_STATIC needs user to outlive the statement,
        // which holds because the statement is finalized before returning.
        sqlite3_bind_text(st, 1, user, -1, SQLITE_STATIC);
        if (sqlite3_step(st) == SQLITE_ROW) {
            *flags = sqlite3_column_int(st, 0);
            *expire = sqlite3_column_int64(st, 1);
            found = true;
        }
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return found;
}

// Every ASSERT in this function ends only run_detection, not the thread that joins it.
void run_detection(const netns_pair& ns)
{
    ASSERT_TRUE(ns.enter_a());  // the service inherits the namespace
    zirk_process z;
    z.write("zirk.ini", INI);
    z.write("ferrow-list.ini", "127.0.0.1:6060\n");
    const int64_t start = time(nullptr);
    ASSERT_TRUE(preinsert(z.file("zirk.db3"), {{"alice", "127.0.0.1"}, {"bob", "10.204.2.77"}}, start - 60));

    appliance_socket appliance("127.0.0.1", APPLIANCE_PORT);
    ASSERT_TRUE(appliance.bound());
    z.start();
    ASSERT_TRUE(z.wait_for_log("zirk_init: Initialization Finished\n")) << z.log() << z.console_err();

    // The detector checks nobody until an appliance accepts the service.
    ASSERT_TRUE(appliance.send_request(SSO_MSG_IS_ACTIVE, REQUEST_PORT));

    bool logged_out_bob = false;
    bool other_update = false;
    // 40 seconds leaves room for several 3-second intervals with three 1-second ping tries.
    // Datagrams other than logon or logout updates are skipped.
    const auto deadline = std::chrono::steady_clock::now() + 40s;
    while (!logged_out_bob && std::chrono::steady_clock::now() < deadline) {
        std::vector<uint8_t> d;
        if (!appliance.receive(&d, 200ms) || d.empty() || (d[0] != SSO_MSG_LOGON && d[0] != SSO_MSG_LOGOUT))
            continue;
        sso_update u;
        ASSERT_EQ(0, sso_message_decode_update(d.data(), d.size(), &u));
        // bob's logout is the only update allowed. Any other logon or logout, alice's included,
        // sets other_update.
        if (d[0] == SSO_MSG_LOGOUT && u.user == "bob" && u.wrkst_ip == "10.204.2.77")
            logged_out_bob = true;
        else
            other_update = true;
    }
    EXPECT_TRUE(logged_out_bob) << z.log();
    EXPECT_FALSE(other_update);

    int flags = 0;
    int64_t expire = 0;
    // bob's row is removed by the logout. alice's row keeps flags 1, and her expiry is pushed to
    // at least start + 3 seconds.
    EXPECT_FALSE(row_of(z.file("zirk.db3"), "bob", &flags, &expire));
    ASSERT_TRUE(row_of(z.file("zirk.db3"), "alice", &flags, &expire));
    EXPECT_EQ(1, flags);
    EXPECT_GE(expire, start + INTERVAL) << "a confirmed user's expiry moves on";

    std::string log = z.log();
    EXPECT_NE(log.find("wrkstping_workerthread: Workstation '127.0.0.1' is Reachable\n"), std::string::npos);
    EXPECT_NE(log.find("wrkstping_workerthread: Workstation '10.204.2.77' is Unreachable\n"), std::string::npos);
    EXPECT_NE(log.find("wrkstping_ping: Ping Error: "), std::string::npos);
    EXPECT_NE(log.find("wrkstpoll_handle_logoff_req: user 'example.test\\bob' removed\n"), std::string::npos);
    EXPECT_NE(log.find("logoff_detector: Passive Collector skipping logoff 0\n"), std::string::npos);

    z.signal(SIGTERM);
    EXPECT_EQ(0, z.wait_exit());
}

TEST(LogoffE2E, PingConfirmsAnsweringUserAndLogsOffSilentOne)
{
    netns_pair ns;
    std::string why;
    if (!ns.create(&why))
        GTEST_SKIP() << "network namespaces not available: " << why;
    // Namespace membership is per thread on Linux. Doing the work on a separate thread that is
    // joined at once leaves the main test thread's namespace unchanged.
    std::thread t([&] { run_detection(ns); });
    t.join();
}

}  // namespace
