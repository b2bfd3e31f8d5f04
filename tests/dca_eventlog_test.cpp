/*
 * Checks the event-log agent at two levels: the userinfo initializers on single Kerberos and NTLM
 * events, and the dca_eventlog thread reading a record file and feeding the real pipeline. For the
 * initializer tests, each event is built in memory, serialized with eventlog_build_record and
 * parsed back, so the initializers see the same record view the agent reads. The run tests append
 * events only after the agent reports it is initialized. They then recover completed records from
 * the dca_log_userinfo lines of the main log. Expected addresses for loopback clients depend on
 * outward(), so some expectations change with whether the machine has a route.
 */
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/eventlog/eventlog.h"
#include "platform/iphelper/iphelper.h"
#include "service/agent/dca_eventlog.h"
#include "service/agent/dca_lists.h"
#include "service/core/config.h"
#include "service/core/log.h"
#include "service/core/threadpool.h"
#include "tests/test_util.h"
#include <gtest/gtest.h>

namespace {

// Time stamp of every built event; the tests expect it back as create_time and, plus the detection
// interval, as expire_time.
constexpr uint32_t WHEN = 1797090467; // 2026-12-12 15:47:47 UTC

// A Kerberos event with the given client address text at string 9.
eventlog_event kerberos(
    const std::string& user, const std::string& address, uint32_t id = 4768, uint16_t type = 8)
{
    // Starts from the helper's event and overrides string 9, the ID and the type, so one call
    // gives the address, the form (4768 or 672) and the audit type a case needs. String 9 is where
    // init_userinfo_kerberos looks for the client address.
    eventlog_event ev = eventlog_make_kerberos_event(user, "EXAMPLE", "", WHEN);
    ev.strings[9] = address;
    ev.event_id = id;
    ev.event_type = type;
    return ev;
}

eventlog_event ntlm(const std::string& user, const std::string& workstation, uint32_t id = 4776)
{
    eventlog_event ev = eventlog_make_ntlm_event(user, workstation, WHEN);
    ev.event_id = id;
    return ev;
}

eventlog_record_view parsed(const eventlog_event& ev)
{
    // Round trip through the record format with record number 1. A parse failure is reported but
    // is not fatal, so the caller then checks a default view.
    std::vector<uint8_t> rec = eventlog_build_record(ev, 1);
    eventlog_record_view v;
    EXPECT_EQ(0, eventlog_parse_record(rec.data(), rec.size(), &v));
    return v;
}

// This machine's outward address as the agent should find it ("" when the
// machine has no route to the Internet).
std::string outward()
{
    // Asks which local address routes toward a public Internet address; the agent is expected to
    // report that address in place of a loopback client address.
    std::string ip;
    if (iphelper_route_source("8.8.8.8", &ip) != 0)
        ip.clear();
    return ip;
}

bool wait_until(const std::function<bool()>& done, int ms = 5000)
{
    // Polls every 10 ms until done() holds or ms milliseconds pass. The last call after the
    // deadline means a condition that turns true just at the end still counts.
    for (auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
         std::chrono::steady_clock::now() < end;) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

class EventlogAgentTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // DEBUG level is needed because every expectation below looks for debug lines in the two
        // logs, which log_int places in the test's temporary directory along with their rotation
        // files.
        log_set_loglevel(LOG_DEBUG);
        ASSERT_EQ(0,
            log_int(
                main_.c_str(), (main_ + "1").c_str(), events_.c_str(), (events_ + "1").c_str()));
        // Interval 600 makes expire_time equal create_time plus 600, as the run tests check.
        config_get().detection_interval = 600;
        config_get().log_slim = 0;
        // These settings are process-wide, so they are reset both here and in TearDown to keep
        // tests from seeing each other's values.
        dca_eventlog_set_monitor_ntlm(0);
    }
    void TearDown() override
    {
        log_close();
        dca_eventlog_set_monitor_ntlm(0);
        config_get().log_slim = 0;
    }

    std::string events_text() const { return read_utf16le_file(events_); }
    std::string main_text() const { return read_utf16le_file(main_); }

    // dir_ must stay declared before main_ and events_: their initializers call dir_.file, so the
    // directory member has to be constructed first.
    temp_dir dir_;
    std::string main_ = dir_.file("zirk.log");
    std::string events_ = dir_.file("logging_events.log");
};

// ================================================================ one event

TEST_F(EventlogAgentTest, KerberosEventsGiveUserDomainAndAddress)
{
    // Read once so every loopback case expects the same address, or no address at all when the
    // machine has no route.
    const std::string out = outward();
    struct want {
        const char* what;
        eventlog_event ev;
        std::optional<std::string> ip;
    };
    // An IPv4-mapped IPv6 address loses its prefix, and a plain IPv4 address is kept. Loopback
    // clients in either form take the outward address. A computer account name ending in $ is not
    // filtered at this stage.
    const want wants[] = {
        { "IPv4-mapped", kerberos("alice", "::ffff:10.1.2.3"), "10.1.2.3" },
        { "IPv6 loopback", kerberos("alice", "::1"),
            out.empty() ? std::nullopt : std::optional(out) },
        { "no colon", kerberos("alice", "10.9.9.9"), "10.9.9.9" },
        { "672 address", kerberos("alice", "10.0.0.5", 672), "10.0.0.5" },
        { "672 loopback", kerberos("alice", "127.0.0.1", 672),
            out.empty() ? std::nullopt : std::optional(out) },
        { "computer account as written", kerberos("WS7$", "::ffff:10.1.2.3"), "10.1.2.3" },
    };
    for (const want& w : wants) {
        userinfo rec;
        init_userinfo_kerberos(parsed(w.ev), rec);
        EXPECT_EQ(w.ev.strings[0], rec.user) << w.what;
        EXPECT_EQ(std::optional<std::string>("EXAMPLE"), rec.domain) << w.what;
        EXPECT_EQ(w.ip, rec.wrkst_ip) << w.what;
        EXPECT_FALSE(rec.wrkst_name) << w.what;
    }

    // Too few strings: no address; string 8 only counts on Windows 2000.
    eventlog_event few = kerberos("bob", "::ffff:10.1.2.3");
    // Nine strings leave string 9 out, while string 8 holds an address; both IDs must still give
    // no address.
    few.strings.resize(9);
    few.strings[8] = "10.5.5.5";
    for (uint32_t id : { 4768u, 672u }) {
        few.event_id = id;
        userinfo rec;
        init_userinfo_kerberos(parsed(few), rec);
        EXPECT_EQ(std::optional<std::string>("bob"), rec.user);
        EXPECT_FALSE(rec.wrkst_ip) << id;
    }

    // The line endings are part of what is checked: the two loopback messages end in \r\n, the
    // others in \n.
    std::string log = events_text();
    EXPECT_NE(std::string::npos,
        log.find(": init_userinfo_kerberos: IPv6 WorkstationIP: ::ffff:10.1.2.3\n"));
    EXPECT_NE(
        std::string::npos, log.find(": init_userinfo_kerberos: IPv4 WorkstationIP: 10.1.2.3\n"));
    EXPECT_NE(std::string::npos,
        log.find(": init_userinfo_kerberos: localhost ip given from AD(127.0.0.1)\r\n"));
    // With no route, out is empty and this looks for the line with nothing after 'ip '.
    EXPECT_NE(std::string::npos,
        log.find(": init_userinfo_kerberos: interface found with ip " + out + "\r\n"));
    EXPECT_NE(std::string::npos, log.find(": init_userinfo_kerberos: interface found\n"));
    EXPECT_NE(std::string::npos, log.find(": init_userinfo_kerberos: WorkstationIP: 10.0.0.5\n"));
    // The agent writes to both logs.
    EXPECT_NE(std::string::npos, main_text().find(": init_userinfo_kerberos: UserName: alice\n"));
}

TEST_F(EventlogAgentTest, NtlmEventAndCommonFields)
{
    userinfo rec;
    eventlog_record_view v = parsed(ntlm("bob", "WS042"));
    init_userinfo_ntlm(v, rec);
    // Changed between the two calls: the expected WHEN plus 900 shows init_userinfo_common reads
    // the interval when it runs, not the 600 set in SetUp.
    config_get().detection_interval = 900;
    init_userinfo_common(v, rec);
    EXPECT_EQ(std::optional<std::string>("bob"), rec.user);
    EXPECT_EQ(std::optional<std::string>("WS042"), rec.wrkst_name);
    EXPECT_FALSE(rec.domain);
    EXPECT_FALSE(rec.wrkst_ip);
    EXPECT_EQ(static_cast<int32_t>(WHEN), rec.create_time);
    EXPECT_EQ(static_cast<int32_t>(WHEN + 900), rec.expire_time);
    EXPECT_EQ(2u, rec.logon_type);

    // An event type with no known name is traced as (null); rec is reused because only the trace
    // line is checked.
    eventlog_event odd = ntlm("x", "y");
    odd.event_type = 32;
    init_userinfo_common(parsed(odd), rec);
    std::string log = events_text();
    EXPECT_NE(std::string::npos, log.find(": init_userinfo_ntlm: WorkstationName: WS042\n"));
    EXPECT_NE(std::string::npos, log.find(": init_userinfo_common: Event ID: 4776\n"));
    EXPECT_NE(std::string::npos, log.find(": init_userinfo_common: EventType: AuditSuccess\n"));
    EXPECT_NE(std::string::npos, log.find(": init_userinfo_common: EventType: (null)\n"));
    EXPECT_NE(std::string::npos,
        log.find(": init_userinfo_common: ExpireTime: " + std::to_string(WHEN + 900) + "\n"));
    EXPECT_NE(std::string::npos, log.find(": init_userinfo_common: LogonType: 2\n"));
}

// ================================================================ whole agent

// What reached the pipeline: its log of every record it completes.
struct seen_record {
    // Every field is kept as the text logged; a field whose line never appeared stays empty, as
    // WrkstName does for Kerberos logons.
    std::string user, domain, ip, name, create, expire, logon_type;
};

// The agent on a record file, feeding the real pipeline on a one-thread
// pool (so records are completed in order). The collector is remote and
// not connected, so completed records are only logged.
class EventlogAgentRunTest : public EventlogAgentTest {
protected:
    void SetUp() override
    {
        EventlogAgentTest::SetUp();
        // Points the agent at a record file in the temp directory instead of a system event log.
        ASSERT_EQ(0, setenv("ZIRK_EVENTLOG", ("recordfile:" + path_).c_str(), 1));
        dca_lists_reset();
        // The pipeline replaces the record's domain with the host's FQDN, which the run tests
        // expect as example.test.
        dca_set_hostdomain(std::string("EXAMPLE"), std::string("example.test"));
        ASSERT_EQ(0, dca_addnet_authnetlist("0.0.0.0/0"));
        // With the collector remote and unconnected, completed records are forwarded and refused
        // rather than stored.
        dca_clear_local_cidmgr();
        ASSERT_EQ(0, threadpool_init(1, 1));
    }
    void TearDown() override
    {
        // The agent enqueues onto the pool, so it is stopped and joined before the pool is
        // destroyed.
        stop_agent();
        threadpool_destroy();
        dca_lists_reset();
        unsetenv("ZIRK_EVENTLOG");
        EventlogAgentTest::TearDown();
    }

    void start_agent()
    {
        // dca_eventlog takes a non-const char*. Waiting for the initialized line makes sure later
        // appends count as new events, unlike those already in the file.
        agent_ = std::thread(dca_eventlog, const_cast<char*>("security"));
        ASSERT_TRUE(wait_until([this] {
            return events_text().find("dca_eventlog: EventLog DCA initialized\n")
                != std::string::npos;
        }));
    }
    void stop_agent()
    {
        // The joinable check lets TearDown run when a test never started the agent thread.
        if (agent_.joinable()) {
            dca_eventlog_stop();
            agent_.join();
        }
    }
    void append(const eventlog_event& ev) { ASSERT_NE(0u, eventlog_recordfile_append(path_, ev)); }

    std::vector<seen_record> pipeline_records() const
    {
        std::vector<seen_record> out;
        const std::string log = main_text();
        const std::string key = ": dca_log_userinfo: ";
        for (size_t pos = log.find(key); pos != std::string::npos; pos = log.find(key, pos + 1)) {
            size_t start = pos + key.size();
            size_t colon = log.find(": ", start);
            size_t end = log.find('\n', start);
            if (colon == std::string::npos || end == std::string::npos || colon > end)
                continue;
            std::string field = log.substr(start, colon - start);
            std::string value = log.substr(colon + 2, end - colon - 2);
            // A User line opens a new entry and later fields fill it, so fields logged before any
            // User line are skipped.
            if (field == "User") {
                out.emplace_back();
                out.back().user = value;
            }
            if (out.empty())
                continue;
            seen_record& r = out.back();
            const std::pair<const char*, std::string*> slots[] = {
                { "Domain", &r.domain },
                { "WrkstIP", &r.ip },
                { "WrkstName", &r.name },
                { "CreateTime", &r.create },
                { "ExpireTime", &r.expire },
                { "LogonType", &r.logon_type },
            };
            for (const auto& [name, slot] : slots) {
                if (field == name)
                    *slot = value;
            }
        }
        return out;
    }
    // Waits until the record of `user` has gone all the way through the
    // pipeline (completed and dropped at the unconnected collector client).
    std::vector<seen_record> records_until(const std::string& user)
    {
        std::vector<seen_record> seen;
        EXPECT_TRUE(wait_until([&] {
            seen = pipeline_records();
            size_t forwarded = count_of(main_text(), "DCA Client is not Initialized");
            // Done when the last record is the wanted user and the unconnected client has logged
            // its refusal at least once per record, so every record has gone through.
            return !seen.empty() && seen.back().user == user && forwarded >= seen.size();
        })) << "no record for "
            << user;
        return seen;
    }
    static std::vector<std::string> users(const std::vector<seen_record>& records)
    {
        std::vector<std::string> out;
        for (const auto& r : records)
            out.push_back(r.user);
        return out;
    }

    std::string path_ = dir_.file("security.evt");
    std::thread agent_;
};

TEST_F(EventlogAgentRunTest, ReportsNewKerberosLogonsOnly)
{
    append(kerberos("before", "::ffff:10.1.2.3"));
    start_agent();
    append(kerberos("mapped", "::ffff:10.1.2.3"));
    append(kerberos("loopback", "::1"));
    append(kerberos("old672", "127.0.0.1", 672));
    append(kerberos("failed", "::ffff:10.1.2.4", 4768, 16));
    append(kerberos("failed672", "10.1.2.4", 672, 16));
    // NTLM monitoring is off from SetUp, so neither NTLM ID is reported.
    append(ntlm("ntlmoff", "localhost"));
    append(ntlm("ntlmoff680", "localhost", 680));
    eventlog_event other = kerberos("other", "::ffff:10.1.2.5");
    other.event_id = 4769; // service ticket: not a logon
    append(other);
    append(kerberos("last", "::ffff:10.9.9.9"));

    // With one pool thread, records complete in order, so once last has gone through every earlier
    // event has too.
    std::vector<seen_record> seen = records_until("last");
    const std::string out = outward();
    // Loopback clients only yield a record when the machine has an outward address. Otherwise they
    // are enqueued but dropped in the pipeline, as the count of four enqueued lines below shows.
    std::vector<std::string> want_users = { "mapped" };
    if (!out.empty())
        want_users.insert(want_users.end(), { "loopback", "old672" });
    want_users.push_back("last");
    ASSERT_EQ(want_users, users(seen));

    EXPECT_EQ("10.1.2.3", seen[0].ip);
    EXPECT_EQ("example.test", seen[0].domain);
    EXPECT_EQ(std::to_string(WHEN), seen[0].create);
    EXPECT_EQ(std::to_string(WHEN + 600), seen[0].expire);
    EXPECT_EQ("2", seen[0].logon_type);
    EXPECT_EQ("", seen[0].name);
    if (!out.empty()) {
        EXPECT_EQ(out, seen[1].ip);
        EXPECT_EQ(out, seen[2].ip);
    }

    std::string trace = events_text();
    // Skipped events are dropped before any initializer logs their user name.
    for (const char* user : { "before", "failed", "failed672", "ntlmoff", "ntlmoff680", "other" })
        EXPECT_EQ(std::string::npos, trace.find(std::string("UserName: ") + user + "\n")) << user;
    EXPECT_EQ(4u, count_of(trace, "dca_eventlog: got Kerberos authentication event\n"));
    EXPECT_EQ(4u, count_of(trace, "dca_eventlog: userinfo enqueued to dca processor\n"));
    // The NTLM event is still traced as a security event, with its ID and type, while monitoring
    // is off.
    EXPECT_NE(
        std::string::npos, trace.find("dca_eventlog: got security event: ID: 4776 <-> Type: 8\n"));
    EXPECT_NE(std::string::npos, trace.find("open_eventlog: number of event logs: 1\n"));
}

TEST_F(EventlogAgentRunTest, NtlmLogonsWhenMonitoringIsOn)
{
    dca_eventlog_set_monitor_ntlm(1);
    config_get().log_slim = 1;
    start_agent();
    append(ntlm("nuser", "localhost"));
    append(ntlm("olduser", "localhost", 680));
    eventlog_event failed = ntlm("failed", "localhost");
    failed.event_type = 16;
    append(failed);
    append(kerberos("last", "::ffff:10.9.9.9"));

    std::vector<seen_record> seen = records_until("last");
    ASSERT_EQ((std::vector<std::string> { "nuser", "olduser", "last" }), users(seen));
    // The pipeline resolved the workstation name and set the host domain.
    EXPECT_EQ("localhost", seen[0].name);
    EXPECT_EQ("127.0.0.1", seen[0].ip);
    EXPECT_EQ("example.test", seen[0].domain);

    std::string trace = events_text();
    EXPECT_EQ(2u, count_of(trace, "dca_eventlog: got NTLM authentication event\n"));
    // LOG-SLIM leaves out the per-notification and per-event lines only.
    EXPECT_EQ(std::string::npos, trace.find("waiting for event log notification"));
    EXPECT_EQ(std::string::npos, trace.find("got security event"));
}

TEST_F(EventlogAgentRunTest, RecordLargerThanTheBufferIsReadAtOnce)
{
    start_agent();
    eventlog_event big = kerberos("big", "::ffff:10.1.2.3");
    // Large enough that the record no longer fits the agent's read buffer, so the first read fails
    // and reports the size it needs.
    big.strings[13] = std::string(3000, 'x'); // 6000 bytes of UTF-16
    append(big);
    // Nothing else is written: the grown buffer is used right away, not
    // only when some later event comes.
    std::vector<seen_record> seen = records_until("big");
    ASSERT_EQ(1u, seen.size());
    // The required size the agent reports must equal the size of the serialized record.
    std::string needed = std::to_string(eventlog_build_record(big, 1).size());
    EXPECT_NE(std::string::npos,
        events_text().find("dca_eventlog: ReadEventLog failed: Insufficient Buffer. Required "
                           "Buffer size:"
            + needed + " bytes\n"));
    append(kerberos("after", "::ffff:10.1.2.4"));
    EXPECT_EQ((std::vector<std::string> { "big", "after" }), users(records_until("after")));
}

TEST_F(EventlogAgentRunTest, ReplacedLogIsReopenedAtItsEnd)
{
    append(kerberos("before", "::ffff:10.1.2.3"));
    start_agent();
    append(kerberos("first", "::ffff:10.1.2.3"));
    // Waiting here makes sure first was read from the old file before it is replaced.
    records_until("first");

    // The log is replaced (cleared); the agent notices at its next read.
    std::string fresh = dir_.file("fresh.evt");
    ASSERT_NE(0u, eventlog_recordfile_append(fresh, kerberos("gone", "::ffff:10.1.2.6")));
    // rename swaps the file in one step. The event gone is already in the new file, and the agent
    // reopens at its end, so gone is never reported.
    ASSERT_EQ(0, rename(fresh.c_str(), path_.c_str()));
    ASSERT_TRUE(wait_until([this] {
        return events_text().find("dca_eventlog: EventLog DCA re-opened\n") != std::string::npos;
    }));
    append(kerberos("second", "::ffff:10.1.2.7"));
    EXPECT_EQ((std::vector<std::string> { "first", "second" }), users(records_until("second")));
    std::string trace = events_text();
    EXPECT_NE(std::string::npos,
        trace.find("dca_eventlog: ReadEventLog failed: " + std::to_string(ESTALE) + "\n"));
    EXPECT_NE(std::string::npos, trace.find("dca_eventlog: Re-opening EventLog\n"));
}

TEST_F(EventlogAgentRunTest, LogThatCannotBeOpenedEndsTheAgent)
{
    ASSERT_EQ(0, setenv("ZIRK_EVENTLOG", "bogus:/nowhere", 1));
    // Run on the test thread: with this ZIRK_EVENTLOG value the agent cannot open the log and
    // returns, so agent_ is never started.
    dca_eventlog(const_cast<char*>("security"));
    std::string trace = events_text();
    EXPECT_NE(std::string::npos,
        trace.find("open_eventlog: EventLog for Source security couldn't open\n"));
    EXPECT_NE(std::string::npos, trace.find("dca_eventlog: EventLog DCA initialization failed\n"));
}

} // namespace
