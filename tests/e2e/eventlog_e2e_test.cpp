// The whole road of one logon on one machine: the real zirk (agent and
// collector in one, DCA-MODE=EVENTLOG) reads a record-file Security log,
// the appliance simulator at 127.0.0.2 sees the logon updates.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_util.h"
#include "tests/e2e/zirk_process.h"

#ifndef APPLIANCE_SIM
#error "APPLIANCE_SIM must name the simulator executable"
#endif
#ifndef EVENTLOG_WRITER
#error "EVENTLOG_WRITER must name the event writer executable"
#endif

namespace {

using namespace std::chrono_literals;

// FINISHED marks the end of start-up. ACTIVE is logged once the simulator's is-active request
// makes the service the active collector.
const std::string FINISHED = "zirk_init: Initialization Finished\n";
const std::string ACTIVE = "update_active_status: g_is_active_collector:2\n";

class EventlogE2E : public ::testing::Test {
protected:
    // Picks fresh ports, writes the three configuration files and puts one logon into the record
    // file before zirk starts. It then requires both start-up and the event-log module to report
    // ready.
    void start(bool monitor_ntlm)
    {
        service_port_ = free_four_digit_port();
        appliance_port_ = free_port_on("127.0.0.2");
        std::string ini =
            "[SETTINGS]\n"
            "HOST-DOMAIN=69'0'88'0'65'0'77'0'80'0'76'0'69'0'\n"
            "HOST-DOMAIN-FQDN=101'0'120'0'97'0'109'0'112'0'108'0'101'0'46'0'116'0'101'0'115'0'116'0'\n"
            "[ZIR-AGENT]\nENABLED=TRUE\nDCA-MODE=EVENTLOG\n";
        ini += std::string("EVENTLOG-MONITOR-NTLM=") + (monitor_ntlm ? "TRUE" : "FALSE") + "\n";
        ini += "[ZIR-COLLECTOR]\nENABLED=TRUE\n";
        ini += "TSSO-SERVER-PORT=" + std::to_string(service_port_) + "\n";
        // Chosen free so the service can bind it; no test here connects to it.
        ini += "DCASERVER-PORT=" + std::to_string(free_tcp_port()) + "\n";
        z_.write("zirk.ini", ini);
        z_.write("ferrow-list.ini", "127.0.0.2:" + std::to_string(appliance_port_) + "\n");
        z_.write("authnet-list.ini", "10.0.0.0/8\n127.0.0.0/8\n");
        // Already in the log before the service starts: never reported.
        write_events("--kerberos olduser EXAMPLE 10.9.9.9");
        // The environment variable points the event source at the record file, which already holds
        // the olduser event.
        z_.start(std::vector<std::string> {"ZIRK_EVENTLOG=recordfile:" + log_path()});
        // An ASSERT in this void helper returns only from start, so the calling test goes on after
        // a failure here.
        ASSERT_TRUE(z_.wait_for_log(FINISHED)) << z_.log() << z_.console_err();
        ASSERT_TRUE(z_.wait_for_log("dca_eventlog: EventLog DCA initialized\n")) << z_.log();
    }

    std::string log_path() const { return z_.file("security.evt"); }

    void write_events(const std::string& args)
    {
        std::string cmd = std::string(EVENTLOG_WRITER) + " --file " + log_path() + " " + args +
                          " >/dev/null";
        // system returns 0 only when the writer exits normally with code 0.
        ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
    }

    // Starts the simulator, makes the service its active source, and returns
    // what it received after `expect` datagrams or the time-out.
    std::future<sim_result> listen(int expect, double seconds)
    {
        // The simulator sends is-active and exits after `expect` datagrams or the timeout. The
        // service's reply to is-active counts as one of them.
        auto f = start_sim(APPLIANCE_SIM, "--bind 127.0.0.2 --port " + std::to_string(appliance_port_) +
                                              " --service 127.0.0.1:" + std::to_string(service_port_) +
                                              " --send is-active --count " + std::to_string(expect) +
                                              " --timeout " + std::to_string(seconds));
        // Returns only once the service reports the active state, so events the test writes
        // afterwards find an active appliance.
        EXPECT_TRUE(z_.wait_for_log(ACTIVE)) << "the appliance never became active";
        return f;
    }

    static std::vector<std::string> logons(const sim_result& r)
    {
        std::vector<std::string> out;
        for (const auto& line : r.lines) {
            if (field(line, "code") == "81")
                out.push_back(field(line, "user") + "@" + field(line, "wrkst_ip") + "/" + field(line, "domain"));
        }
        return out;
    }

    zirk_process z_;
    uint16_t service_port_ = 0;
    uint16_t appliance_port_ = 0;
};

TEST_F(EventlogE2E, KerberosLogonsReachTheApplianceAndTheRestIsFiltered)
{
    start(false);
    // Five events follow, but only alice and bob may be reported. mallory's is a failure audit,
    // WS01$ is a workstation account, and carol's is NTLM while NTLM monitoring is off.
    auto sim = listen(3, 15);  // the active reply and two logons
    write_events("--type failure --kerberos mallory EXAMPLE 10.1.2.9");
    write_events("--kerberos WS01$ EXAMPLE 10.1.2.8");
    write_events("--ntlm carol localhost");
    write_events("--kerberos alice EXAMPLE 10.1.2.3");
    // A record far larger than the agent's first 4096-byte buffer.
    write_events("--computer " + std::string(6000, 'c') + " --kerberos bob EXAMPLE 10.1.2.4");

    // Blocks until the simulator exits, after three datagrams or 15 seconds.
    sim_result r = sim.get();
    EXPECT_EQ(r.status, 0) << z_.log();
    std::vector<std::string> seen = logons(r);
    EXPECT_EQ(seen, (std::vector<std::string> {"alice@10.1.2.3/example.test", "bob@10.1.2.4/example.test"}))
        << z_.log();

    std::string log = z_.log();
    // Filtered names must not appear anywhere in the service log. The one exception is WS01$,
    // which appears only in its filter message.
    EXPECT_EQ(log.find("olduser"), std::string::npos) << "events from before the start are not reported";
    EXPECT_EQ(log.find("mallory"), std::string::npos) << "failure audits are ignored";
    EXPECT_NE(log.find("dca_filter_wellknown: User 'WS01$' represent Workstation, so Filtered-Out\n"),
              std::string::npos);
    EXPECT_EQ(log.find("carol"), std::string::npos) << "NTLM is off";
    // bob's record, with a 6000-character computer name, overflows the first read buffer. This
    // line shows the retry ran, and bob's arrival above shows it worked.
    EXPECT_NE(log.find("dca_eventlog: ReadEventLog failed: Insufficient Buffer. Required Buffer size:"),
              std::string::npos);
    // The authentication-event message is written to the separate events log, not to the main log.
    EXPECT_NE(z_.events_log().find("dca_eventlog: got Kerberos authentication event\n"), std::string::npos);

    // SIGTERM is the normal stop, and exit status 0 means the shutdown completed.
    z_.signal(SIGTERM);
    EXPECT_EQ(z_.wait_exit(), 0);
}

TEST_F(EventlogE2E, NtlmLogonsWhenMonitored)
{
    // With NTLM monitoring on, carol is now expected. The count of 2 is the active reply plus her
    // logon.
    start(true);
    auto sim = listen(2, 15);
    // The workstation name resolves locally: localhost is 127.0.0.1.
    write_events("--ntlm carol localhost");
    sim_result r = sim.get();
    EXPECT_EQ(r.status, 0) << z_.log();
    EXPECT_EQ(logons(r), (std::vector<std::string> {"carol@127.0.0.1/example.test"})) << z_.log();
    z_.signal(SIGTERM);
    EXPECT_EQ(z_.wait_exit(), 0);
}

}  // namespace
