/*
 * Checks the logging API by opening the main and events logs in a temporary directory and reading
 * them back as UTF-16LE text. SetUp resets the settings the tests change, and open_logs must run
 * before a test writes; TearDown closes the logs. Headers are matched by regex and bodies by plain
 * find. The tests cover banners, the level filter, size limits, rotation and truncation, event
 * entries, concurrent writers and deferred entries.
 */
#include "service/core/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/test_util.h"

namespace {

class LogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Level, overflow action and both size limits are shared settings that tests change. Each
        // test therefore starts at debug level, with rotation on overflow and a 2^30-byte limit
        // that no test reaches unless it lowers it.
        log_set_loglevel(LOG_DEBUG);
        log_set_overflow_action(2);
        log_set_logfile_maxsize(1073741824u);
        log_set_loggingfile_maxsize(1073741824u);
        main_ = dir_.file("zirk.log");
        events_ = dir_.file("logging_events.log");
    }
    void TearDown() override { log_close(); }

    void open_logs()
    {
        ASSERT_EQ(log_int(main_.c_str(), (main_ + "1").c_str(), events_.c_str(),
                          (events_ + "1").c_str()),
                  0);
    }
    std::string main_text() const { return read_utf16le_file(main_); }
    std::string events_text() const { return read_utf16le_file(events_); }

    temp_dir dir_;
    std::string main_;
    std::string events_;
};

// Rule lines of 68 dashes frame the opening banners; the rotation markers use 66.
const std::string DASH68(68, '-');
const std::string DASH66(66, '-');

TEST_F(LogTest, FilesAreUtf16WithBannersAndHeaders)
{
    open_logs();
    // The body carries multibyte UTF-8, and the find below expects the same bytes back after the
    // UTF-16 round trip.
    log_message(LOG_ERROR, "unit: value %d and \xc3\xa9t\xc3\xa9\n", 42);
    log_close();

    std::string raw = read_file(main_);
    // UTF-16LE without a byte-order mark: the first entry opens with CR LF.
    ASSERT_GE(raw.size(), 4u);
    // CR and then LF, each a little-endian 16-bit unit with a zero high byte.
    EXPECT_EQ(raw.substr(0, 4), std::string("\r\0\n\0", 4));

    std::string text = main_text();
    // A header is CR LF, the level name, a tab, a bracketed hex number, one word and a hh:mm:ss
    // time, followed by " : " before the body.
    std::regex header(R"(\r\nMSG\t\[0x[0-9a-f]+\] \S+ \d\d:\d\d:\d\d : )");
    EXPECT_TRUE(std::regex_search(text, header)) << text;
    EXPECT_NE(text.find(": " + DASH68 + "\n"), std::string::npos);
    EXPECT_NE(text.find(": ----------- Velquor TESSAVANE --------------\n"), std::string::npos);
    EXPECT_NE(text.find(": -------------------------- Logging Events --------------------------\n"),
              std::string::npos);
    // The main banner comes before the events banner, which both files get.
    EXPECT_LT(text.find("TESSAVANE"), text.find("Logging Events"));
    EXPECT_NE(events_text().find("Logging Events"), std::string::npos);
    EXPECT_EQ(events_text().find("TESSAVANE"), std::string::npos);

    EXPECT_NE(text.find("\r\nERROR\t[0x"), std::string::npos);
    EXPECT_NE(text.find(" : unit: value 42 and \xc3\xa9t\xc3\xa9\n"), std::string::npos);
}

TEST_F(LogTest, LevelFilter)
{
    open_logs();
    struct {
        unsigned set;
        int set_result;
        int level;
        bool written;
    } cases[] = {
        {5, 0, LOG_DEBUG, true},
        {5, 0, LOG_MAX, false},
        {6, 0, LOG_MAX, true},
        {2, 0, LOG_NOTICE, false},
        {2, 0, LOG_ERROR, true},
        {7, -1, LOG_NOTICE, false},  // refused: the level stays 2
        {0, 0, LOG_CRIT, false},
        {0, 0, LOG_MSG, true},
    };
    // Each case sets a level and writes a fresh marker, which is expected only if that level
    // admits the entry. Level 5 admits LOG_DEBUG but not LOG_MAX, which needs 6; at 0 only LOG_MSG
    // passes.
    int n = 0;
    for (const auto& c : cases) {
        EXPECT_EQ(log_set_loglevel(c.set), c.set_result);
        std::string marker = "marker-" + std::to_string(n++);
        log_message(c.level, "%s\n", marker.c_str());
        EXPECT_EQ(main_text().find(marker) != std::string::npos, c.written) << marker;
    }
}

TEST_F(LogTest, OversizedEntryIsDroppedWholeAndNextIsWritten)
{
    open_logs();
    std::string huge(10240, 'x');
    // A too-long entry returns a negative value and is not cut short: none of its x's reach the
    // file, and the next entry is still written.
    EXPECT_LT(log_message(LOG_MSG, "%s\n", huge.c_str()), 0);
    // Just under the limit, counting the header, still fits.
    std::string fits(9000, 'y');
    EXPECT_EQ(log_message(LOG_MSG, "%s\n", fits.c_str()), 0);
    log_message(LOG_MSG, "after\n");
    std::string text = main_text();
    EXPECT_EQ(text.find("xxxx"), std::string::npos);
    EXPECT_NE(text.find(fits), std::string::npos);
    EXPECT_NE(text.find(" : after\n"), std::string::npos);

    std::string narrow(5200, 'z');
    // The narrow variant already rejects 5200 bytes of body. Its header has a different layout: LF
    // before CR, then level, tab, two words, the hex number and a colon.
    EXPECT_LT(log_message_narrow(LOG_MSG, "%s", narrow.c_str()), 0);
    EXPECT_EQ(log_message_narrow(LOG_MSG, "narrow %d\n", 7), 0);
    text = main_text();
    EXPECT_EQ(text.find("zzzz"), std::string::npos);
    std::regex narrow_header(R"(\n\rMSG\t\S+ \S+ \[0x[0-9a-f]+\]: narrow 7\n)");
    EXPECT_TRUE(std::regex_search(text, narrow_header));
}

TEST_F(LogTest, RotationAtMaximumSize)
{
    // A file already under the rotated name must be replaced, not appended to.
    write_file(main_ + "1", "stale rotated file");
    open_logs();
    // One entry after the banners takes the file past 1000 bytes, so the next log_maintain
    // rotates.
    log_set_logfile_maxsize(1000);
    log_message(LOG_MSG, "old content line\n");
    ASSERT_GE(read_file(main_).size(), 1000u);
    log_maintain();
    log_message(LOG_MSG, "new content line\n");

    std::string rotated = read_utf16le_file(main_ + "1");
    EXPECT_EQ(rotated.find("stale"), std::string::npos);
    EXPECT_NE(rotated.find("TESSAVANE"), std::string::npos);
    // The rotated file keeps the opening banner and the old entries, closed by this marker between
    // two 66-dash lines.
    size_t rotating = rotated.find("----------------------- ROTATING LOG FILE ------------------------\n");
    ASSERT_NE(rotating, std::string::npos);
    EXPECT_LT(rotated.rfind("old content line"), rotating);
    EXPECT_EQ(count_of(rotated, ": " + DASH66 + "\n"), 2u);
    EXPECT_EQ(rotated.find("ROTATED"), std::string::npos);

    std::string fresh = main_text();
    // The new file begins with the three ROTATED lines.
    std::regex start(R"(^\r\nDEBUG\t[^\n]* : -{66}\n\r\nDEBUG\t[^\n]* : -{24} LOG FILE ROTATED -{24}\n\r\nDEBUG\t[^\n]* : -{66}\n)");
    EXPECT_TRUE(std::regex_search(fresh, start)) << fresh.substr(0, 300);
    EXPECT_EQ(fresh.find("old content line"), std::string::npos);
    EXPECT_NE(fresh.find("new content line"), std::string::npos);

    // Below the maximum nothing happens.
    log_maintain();
    EXPECT_NE(main_text().find("new content line"), std::string::npos);
}

TEST_F(LogTest, TruncationAndEventsRotation)
{
    open_logs();
    // Overflow action 1 truncates: entries and banner are dropped and the file restarts with a
    // truncation marker.
    log_set_overflow_action(1);
    log_set_logfile_maxsize(200);
    log_message(LOG_MSG, "to be truncated\n");
    log_maintain();
    std::string text = main_text();
    EXPECT_EQ(text.find("to be truncated"), std::string::npos);
    EXPECT_EQ(text.find("TESSAVANE"), std::string::npos);
    EXPECT_NE(text.find("LOG FILE TRUNCATED"), std::string::npos);

    // Main limit and action are restored, so only the 100-byte events limit is passed by the event
    // below.
    log_set_logfile_maxsize(1073741824u);
    log_set_overflow_action(2);
    log_set_loggingfile_maxsize(100);
    log_event(LOG_INFO, "event one\n");
    log_maintain();

    std::string events_rotated = read_utf16le_file(events_ + "1");
    EXPECT_NE(events_rotated.find("event one"), std::string::npos);
    EXPECT_NE(events_rotated.find("ROTATING LOGGING EVENTS FILE"), std::string::npos);
    std::string events_now = events_text();
    EXPECT_EQ(events_now.find("event one"), std::string::npos);
    EXPECT_NE(events_now.find("LOGGING EVENTS FILE ROTATED"), std::string::npos);
    // The main log shows the events rotation too.
    EXPECT_GE(count_of(main_text(), "ROTATING LOGGING EVENTS FILE"), 2u);
}

TEST_F(LogTest, SettersRefuseOutOfRangeValues)
{
    // 3 is refused as an overflow action and 7 as a level. Byte truncation lets 261 (256 + 5) set
    // level 5, which the getter reports as LOG_DEBUG.
    EXPECT_EQ(log_set_overflow_action(3), -1);
    EXPECT_EQ(log_set_overflow_action(256), 0);  // low 8 bits: 0
    EXPECT_EQ(log_set_loglevel(7), -1);
    EXPECT_EQ(log_set_loglevel(261), 0);  // low 8 bits: 5
    EXPECT_EQ(log_get_loglevel(), LOG_DEBUG);
}

TEST_F(LogTest, EventEntriesGoToBothFilesAndOpenLogsAreNotReopened)
{
    open_logs();
    // With the logs already open, a second log_int fails and leaves them as they are.
    EXPECT_EQ(log_int(main_.c_str(), nullptr, events_.c_str(), nullptr), -1);
    log_set_loglevel(LOG_MSG);
    // The level only names an event entry; it is never filtered.
    log_event(LOG_INFO, "seen in both\n");
    EXPECT_NE(events_text().find("\r\nINFO\t[0x"), std::string::npos);
    EXPECT_NE(events_text().find("seen in both"), std::string::npos);
    EXPECT_NE(main_text().find("seen in both"), std::string::npos);
}

TEST_F(LogTest, ConcurrentEntriesNeverInterleave)
{
    open_logs();
    constexpr int threads = 8;
    constexpr int per_thread = 200;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([t] {
            std::string body(100, static_cast<char>('a' + t));
            for (int i = 0; i < per_thread; ++i)
                log_message(LOG_INFO, "T%d %s end\n", t, body.c_str());
        });
    }
    for (auto& w : workers)
        w.join();
    std::string text = main_text();
    // The backreference requires the 99 letters after the first to equal it, so an entry mixed
    // with another thread's bytes fails to match and the count falls below 1600 (8 × 200).
    std::regex entry(R"(\r\nINFO\t\[0x[0-9a-f]+\] \S+ \d\d:\d\d:\d\d : T(\d) ([a-h])\2{99} end\n)");
    size_t matched = 0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), entry); it != std::sregex_iterator(); ++it)
        ++matched;
    EXPECT_EQ(matched, static_cast<size_t>(threads * per_thread));
}

TEST_F(LogTest, RotationWhileThreadsWriteKeepsEveryEntryWhole)
{
    open_logs();
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t) {
        workers.emplace_back([t] {
            std::string body(60, static_cast<char>('a' + t));
            for (int i = 0; i < 500; ++i)
                log_message(LOG_INFO, "R%d %s end\n", t, body.c_str());
        });
    }
    for (int i = 0; i < 20; ++i) {
        log_rotate_logfile();
        std::this_thread::yield();
    }
    for (auto& w : workers)
        w.join();
    // Both files are nothing but whole entries: an entry written into a file
    // being replaced, or cut, would leave bytes behind.
    std::regex any_entry(R"(\r\n[A-Z]+\t\[0x[0-9a-f]+\] \S+ \d\d:\d\d:\d\d : [^\r]*?\n)");
    // Only the live file and the latest rotated file are checked, since each rotation replaces the
    // "1" file.
    for (const std::string& path : {main_, main_ + "1"}) {
        std::string text = read_utf16le_file(path);
        EXPECT_EQ(std::regex_replace(text, any_entry, ""), "") << path;
    }
}

TEST_F(LogTest, DeferredEntriesAreWrittenTogetherInOrder)
{
    open_logs();
    log_defer_begin();
    log_message(LOG_INFO, "held one\n");
    log_event(LOG_DEBUG, "held two\n");
    // Another thread's entries are not held.
    std::thread([] { log_message(LOG_INFO, "other thread\n"); }).join();
    EXPECT_EQ(main_text().find("held one"), std::string::npos);
    EXPECT_EQ(events_text().find("held two"), std::string::npos);
    EXPECT_NE(main_text().find("other thread"), std::string::npos);
    // log_defer_flush writes the held entries after what other threads wrote meanwhile, but it
    // leaves the deferral open. The begin below therefore nests inside the first one, and two ends
    // are needed.
    log_defer_flush();
    std::string text = main_text();
    ASSERT_NE(text.find("held two"), std::string::npos);
    EXPECT_LT(text.find("other thread"), text.find("held one"));
    EXPECT_LT(text.find("held one"), text.find("held two"));
    EXPECT_NE(events_text().find("held two"), std::string::npos);

    // Nested: only the outermost end writes.
    log_defer_begin();
    log_message(LOG_INFO, "held three\n");
    log_defer_end();
    EXPECT_EQ(main_text().find("held three"), std::string::npos);
    log_defer_end();
    EXPECT_NE(main_text().find("held three"), std::string::npos);

    // A large collection goes out on its own before the end.
    {
        // The scope begins a deferral and ends it when the block closes. The held bulk grows past
        // the size that forces an early write, so bulk 000 is already out while bulk 399 is still
        // held.
        log_defer_scope scope;
        for (int i = 0; i < 400; ++i)
            log_message(LOG_INFO, "bulk %03d %s\n", i, std::string(100, 'x').c_str());
        EXPECT_NE(main_text().find("bulk 000"), std::string::npos);
        EXPECT_EQ(main_text().find("bulk 399"), std::string::npos);
    }
    EXPECT_NE(main_text().find("bulk 399"), std::string::npos);
    // After the end, entries are written at once again.
    log_message(LOG_INFO, "direct\n");
    EXPECT_NE(main_text().find("direct"), std::string::npos);
}

}  // namespace
