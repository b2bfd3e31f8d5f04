// The real zirk binary, started from a temporary install directory.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "tests/e2e/e2e_util.h"
#include "tests/e2e/zirk_process.h"

namespace {

using namespace std::chrono_literals;

// FINISHED ends a successful start-up. SHUTDOWN is printed once for each shutdown pass, so
// counting it tells how many passes ran.
const std::string FINISHED = "zirk_init: Initialization Finished\n";
const std::string SHUTDOWN = "Velquor Tessavane is Shutdown\n";

TEST(ServiceE2E, StartsLogsAndStopsCleanly)
{
    zirk_process z;
    z.write("zirk.ini", MINIMAL_INI);
    z.start();
    ASSERT_TRUE(z.wait_for_log(FINISHED)) << z.log() << z.console_err();
    // Maintenance ticks about once a second, so 1.2 seconds is enough for the maintenance message
    // checked on the console below.
    std::this_thread::sleep_for(1200ms);  // one maintenance tick

    // An interrogation leaves it running; a stop ends it with status 0.
    z.signal(SIGHUP);
    // Gives the service time to handle the interrogation before running() is checked.
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(z.running());
    z.signal(SIGTERM);
    EXPECT_EQ(z.wait_exit(), 0);

    // Read as raw bytes to check the file's encoding, since z.log() returns the text already
    // decoded.
    std::string raw = read_file(z.file("zirk.log"));
    ASSERT_GE(raw.size(), 2u);
    // The first two bytes are the carriage return of the first entry in UTF-16LE, so nothing comes
    // before it.
    EXPECT_EQ(raw.substr(0, 2), std::string("\r\0", 2)) << "UTF-16LE without byte-order mark";
    std::string log = z.log();
    EXPECT_EQ(log.find("\r\nMSG\t[0x"), 0u);
    EXPECT_NE(log.find("----------- Velquor TESSAVANE --------------\n"), std::string::npos);
    // The banner has to appear before configuration parsing starts.
    EXPECT_LT(log.find("TESSAVANE"), log.find("parse_configfile: SectionName: SETTINGS\n"));
    EXPECT_NE(log.find("zirk_init: configuration file parsed successfully\n"), std::string::npos);
    EXPECT_NE(log.find("zirk_init: ThreadPool Size: 16\n"), std::string::npos);
    EXPECT_NE(log.find("dca_clear_local_cidmgr: Central ID Manager is REMOTE to DC Agent\n"),
              std::string::npos);
    EXPECT_EQ(count_of(log, SHUTDOWN), 1u);
    EXPECT_LT(log.find(FINISHED), log.find(SHUTDOWN));
    // MINIMAL_INI disables the collector, so the user database is never mentioned.
    EXPECT_EQ(log.find("Userinfo Database"), std::string::npos) << "collector modules stay down";

    std::string events = z.events_log();
    EXPECT_EQ(events.find("\r\nMSG\t[0x"), 0u);
    EXPECT_NE(events.find("-------------------------- Logging Events --------------------------\n"),
              std::string::npos);

    std::string out = z.console_out();
    EXPECT_NE(out.find("zirk_init: base directory filepath initialized to '" + z.dir() + "'\n"),
              std::string::npos);
    EXPECT_NE(out.find("zirk_init: log file initialized\n"), std::string::npos);
    EXPECT_NE(out.find("Doing Maintainance Work\n"), std::string::npos);

    // The states in the order the service manager sees them.
    std::string err = z.console_err();
    // Each line is searched for from the end of the previous match, so a missing or out-of-order
    // state fails the assert.
    std::vector<std::string> order = {
        "SetTheServiceStatus(), SERVICE_START_PENDING\n", "SetTheServiceStatus(), SERVICE_RUNNING.\n",
        "SetTheServiceStatus(), Service_Ctrl() function\n", "SetTheServiceStatus(), SERVICE_STOPPED.\n",
        "StartServiceCtrlDispatcher() returned!\n"};
    size_t pos = 0;
    for (const auto& line : order) {
        size_t found = err.find(line, pos);
        ASSERT_NE(found, std::string::npos) << line << " in:\n" << err;
        pos = found + line.size();
    }
}

TEST(ServiceE2E, ConfigurationErrorsStopTheStartUp)
{
    // Each case pairs a bad configuration with the log line expected for it: a misspelled section,
    // an unknown key in a known section, and a file with no HOST-DOMAIN.
    struct {
        std::string ini;
        std::string message;
    } cases[] = {
        {std::string(MINIMAL_INI) + "[SETTING]\nTHREADPOOL-SIZE=4\n",
         "parse_keyvalue: Invalid SectionName: SETTING\n"},
        {std::string(MINIMAL_INI) + "[HA-SETTING]\nSERVER=1\n", "parse_keyvalue_ha_setting: Invalid Key: SERVER\n"},
        {"[ZIR-AGENT]\nENABLED=FALSE\n", "config_postinit: Unknown HOST-DOMAIN\n"},
    };
    for (const auto& c : cases) {
        zirk_process z;
        z.write("zirk.ini", c.ini);
        z.start();
        // -1 is taken to mean the service did not exit by itself, so a start-up that hangs fails
        // the second check.
        int status = z.wait_exit();
        EXPECT_NE(status, 0);
        EXPECT_NE(status, -1) << "the service must stop by itself";
        std::string log = z.log();
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
        EXPECT_NE(log.find("zirk_init: configuration file parsing failed\n"), std::string::npos);
        // Parsing failures end without the shutdown step of zirk_init: one
        // banner, from the normal stop path.
        EXPECT_EQ(count_of(log, SHUTDOWN), 1u);
        // None of these failures gets as far as finishing initialization.
        EXPECT_EQ(log.find(FINISHED), std::string::npos);
        EXPECT_NE(z.console_err().find("API = zirk_init(), error code = "), std::string::npos);
    }
}

TEST(ServiceE2E, FailedModuleStepRunsShutdownTwice)
{
    zirk_process z;
    // The collector role with a user database that cannot be a file.
    z.write("zirk.ini",
            "[SETTINGS]\nHOST-DOMAIN=65'0'\nHOST-DOMAIN-FQDN=65'0'\n[ZIR-AGENT]\nENABLED=FALSE\n");
    // A directory at the database path makes user database initialization fail. The failed module
    // step runs zirk_init's own shutdown and then the normal stop path, giving two banners.
    ASSERT_EQ(mkdir(z.file("zirk.db3").c_str(), 0755), 0);
    z.start();
    int status = z.wait_exit();
    EXPECT_NE(status, 0);
    EXPECT_NE(status, -1);
    std::string log = z.log();
    EXPECT_NE(log.find("zirk_init: Userinfo Database Initialization failed\n"), std::string::npos) << log;
    EXPECT_EQ(count_of(log, SHUTDOWN), 2u);
}

TEST(ServiceE2E, UnusableLogStopsBeforeAnyLogLine)
{
    zirk_process z;
    z.write("zirk.ini", MINIMAL_INI);
    // With zirk.log a directory, the log cannot be opened, so the failure can only be read on
    // stderr.
    ASSERT_EQ(mkdir(z.file("zirk.log").c_str(), 0755), 0);
    z.start();
    int status = z.wait_exit();
    EXPECT_NE(status, 0);
    EXPECT_NE(status, -1);
    std::string err = z.console_err();
    EXPECT_NE(err.find("log_open_loggingfile: Loggingfile '" + z.file("zirk.log") + "' couldn't open: "),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("zirk_init: log file initialization failed\n"), std::string::npos);
}

TEST(ServiceE2E, MaintenanceRotatesTheLog)
{
    zirk_process z;
    // A small BUFFER-SIZE with OVERFLOW-ACTION=ROTATE makes the log rotate within a few
    // maintenance ticks.
    z.write("zirk.ini", std::string(MINIMAL_INI) + "[LOGGING]\nBUFFER-SIZE=2000\nOVERFLOW-ACTION=ROTATE\n");
    z.start();
    ASSERT_TRUE(z.wait_for_log(FINISHED));
    ASSERT_TRUE(z.wait_for_log("LOG FILE ROTATED", 5s)) << "no rotation within 5 maintenance ticks";
    z.signal(SIGPWR);  // a system shutdown stops it like a stop request
    EXPECT_EQ(z.wait_exit(), 0);
    // The rotated content is in zirk.log1, and it must contain the rotation banner.
    std::string rotated = read_utf16le_file(z.file("zirk.log1"));
    EXPECT_NE(rotated.find("----------------------- ROTATING LOG FILE ------------------------\n"),
              std::string::npos);
}

// Receives the service's systemd notifications on a socket of our own.
TEST(ServiceE2E, TellsSystemdItsStates)
{
    zirk_process z;
    z.write("zirk.ini", MINIMAL_INI);
    std::string path = z.file("notify.sock");
    // Plays systemd's part: a Unix datagram socket bound at the path that the service receives in
    // NOTIFY_SOCKET. The path must fit in sun_path together with its NUL, hence the size check.
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The 5-second receive timeout makes next() return an empty string instead of blocking when a
    // notification never comes.
    timeval tv {5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    z.start("NOTIFY_SOCKET=" + path);
    // Each recv returns one whole datagram, so the notifications are compared exactly, in the
    // order they were sent.
    auto next = [fd] {
        char buf[512];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    };
    EXPECT_EQ(next(), "STATUS=Starting");
    EXPECT_EQ(next(), "READY=1\nSTATUS=Running");
    z.signal(SIGTERM);
    EXPECT_EQ(next(), "STOPPING=1\nSTATUS=Stopping");
    EXPECT_EQ(next(), "STOPPING=1\nSTATUS=Stopped");
    EXPECT_EQ(z.wait_exit(), 0);
    close(fd);
}

}  // namespace

namespace {

// Runs one SQL statement on a database file; returns the first column of
// the first row.
std::string sql_value(const std::string& db_path, const std::string& sql)
{
    sqlite3* db = nullptr;
    std::string out;
    if (sqlite3_open(db_path.c_str(), &db) != SQLITE_OK)
        return out;
    // Waits up to 5 seconds when the database is locked instead of failing at once.
    sqlite3_busy_timeout(db, 5000);
    // The callback keeps the first non-null first-column value it sees and ignores the rest.
    // Statements with no rows, and errors, leave the result empty.
    sqlite3_exec(
        db, sql.c_str(),
        [](void* arg, int n, char** v, char**) {
            auto* s = static_cast<std::string*>(arg);
            if (s->empty() && n > 0 && v[0] != nullptr)
                *s = v[0];
            return 0;
        },
        &out, nullptr);
    sqlite3_close(db);
    return out;
}

TEST(ServiceE2E, StoredUsersSurviveARestartAndAreCheckedAgain)
{
    zirk_process z;
    std::string ini = MINIMAL_INI;
    const std::string off = "[ZIR-COLLECTOR]\nENABLED=FALSE\n";
    // Replaces MINIMAL_INI's disabled collector section with an enabled one on free ports. The
    // first run then creates zirk.db3 and its UserInfo table.
    ini.replace(ini.find(off), off.size(),
                "[ZIR-COLLECTOR]\nENABLED=TRUE\nTSSO-SERVER-PORT=" + std::to_string(free_four_digit_port()) +
                    "\nDCASERVER-PORT=" + std::to_string(free_tcp_port()) + "\n");
    z.write("zirk.ini", ini);
    z.start();
    ASSERT_TRUE(z.wait_for_log(FINISHED)) << z.log();
    z.signal(SIGTERM);
    ASSERT_EQ(z.wait_exit(), 0);

    // A user left under check by the previous run.
    std::string db = z.file("zirk.db3");
    // Inserted while the service is stopped, with flags 2 and times 1 and 2, long past.
    sql_value(db, "INSERT INTO UserInfo (user,domain,wrkst_ip,create_time,expire_time,logon_type,flags) "
                  "VALUES ('bob','CORP','10.0.0.5',1,2,2,2);");
    ASSERT_EQ(sql_value(db, "SELECT flags FROM UserInfo WHERE user='bob';"), "2");

    z.start();
    // The log goes on from the first run: wait for the second start.
    ASSERT_TRUE(eventually([&] { return count_of(z.log(), FINISHED) == 2; })) << z.log();
    EXPECT_EQ(count_of(z.log(), "zirk_init: Userinfo Database Validated\n"), 2u);
    // Validation at the second start-up set bob's flags from 2 back to 1 and kept the row.
    EXPECT_EQ(sql_value(db, "SELECT flags FROM UserInfo WHERE user='bob';"), "1");
    z.signal(SIGTERM);
    EXPECT_EQ(z.wait_exit(), 0);
    // The row survives the second shutdown, and afterwards the database passes SQLite's integrity
    // check.
    EXPECT_EQ(sql_value(db, "SELECT wrkst_ip FROM UserInfo WHERE user='bob';"), "10.0.0.5");
    EXPECT_EQ(sql_value(db, "PRAGMA integrity_check;"), "ok");
}

}  // namespace
