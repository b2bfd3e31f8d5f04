/*
 * Tests the event log layer: building and parsing records, the JSON reader, mapping Samba audit
 * lines to logon events, and the two back ends opened from a spec. One back end is a record file
 * filled by eventlog_recordfile_append or the writer tool; the other is a followed samba-json
 * file. The helpers wrap the C-style API: handle_ptr closes handles, read_once does one
 * eventlog_read and parses every record it returns, read_rest reads sequentially until
 * EVENTLOG_ERROR_HANDLE_EOF, and run executes a program and captures its output. Each handle keeps
 * a sequential position between reads, and several tests rely on it.
 */
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/event/event.h"
#include "platform/eventlog/eventlog.h"
#include "platform/eventlog/eventlog_json.h"
#include "tests/test_util.h"
#include <gtest/gtest.h>

namespace {

// Lets unique_ptr call eventlog_close when a handle goes out of scope, including on the early
// return of a failed ASSERT.
struct handle_deleter {
    void operator()(eventlog_handle* h) const { eventlog_close(h); }
};
using handle_ptr = std::unique_ptr<eventlog_handle, handle_deleter>;

// Assembles a little-endian 32-bit value byte by byte, so the result depends neither on host byte
// order nor on alignment.
uint32_t le32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8)
        | (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Writes v little-endian at offset at; the caller must make sure at + 4 lies within rec.
void put32(std::vector<uint8_t>& rec, size_t at, uint32_t v)
{
    for (int k = 0; k < 4; ++k)
        rec[at + k] = static_cast<uint8_t>(v >> (8 * k));
}

std::vector<uint8_t> from_hex(const std::string& hex)
{
    std::vector<uint8_t> out;
    // Spaces and line feeds between pairs are skipped, so a dump laid out in rows can be pasted as
    // it is; the loop stops when fewer than two characters remain, so a lone final digit is
    // dropped.
    for (size_t i = 0; i + 1 < hex.size();) {
        if (hex[i] == ' ' || hex[i] == '\n') {
            ++i;
            continue;
        }
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

eventlog_event user_event(const std::string& user, uint32_t time = 1797090467)
{
    // Domain and address are fixed, so only the user and the time differ between events built
    // here.
    eventlog_event ev = eventlog_make_kerberos_event(user, "EXAMPLE", "10.1.2.3", time);
    ev.computer = "DC1";
    return ev;
}

// "u3" and the like (written with append: GCC 12 warns wrongly about
// "u" + std::to_string(i) at -O3).
std::string numbered(const char* prefix, int n)
{
    std::string s(prefix);
    s.append(std::to_string(n));
    return s;
}

// rc is eventlog_read's return value, error and needed are its out values, and records holds the
// parsed views of a successful read.
struct read_result {
    int rc = 0;
    uint32_t error = 0;
    uint32_t needed = 0;
    std::vector<eventlog_record_view> records;
};

// One read; every record in the bytes returned must parse.
read_result read_once(eventlog_handle* h, uint32_t flags, uint32_t number, uint32_t size = 65536)
{
    read_result r;
    std::vector<uint8_t> buf(size);
    uint32_t got = 0;
    // EVENTLOG_FORWARDS_READ is always added, so callers pass only the seek or sequential flag.
    r.rc = eventlog_read(
        h, flags | EVENTLOG_FORWARDS_READ, number, buf.data(), size, &got, &r.needed, &r.error);
    for (uint32_t off = 0; r.rc == 0 && off < got;) {
        eventlog_record_view v;
        EXPECT_EQ(0, eventlog_parse_record(buf.data() + off, got - off, &v)) << "at " << off;
        // A zero length would leave off where it is and loop forever.
        if (v.length == 0)
            break;
        off += v.length;
        r.records.push_back(std::move(v));
    }
    return r;
}

// Everything from the current sequential position to the end.
std::vector<eventlog_record_view> read_rest(eventlog_handle* h)
{
    std::vector<eventlog_record_view> all;
    for (;;) {
        read_result r = read_once(h, EVENTLOG_SEQUENTIAL_READ, 0);
        // The loop ends at the first failed read, which must be end of file; any other error fails
        // the test but still returns what was read.
        if (r.rc != 0) {
            EXPECT_EQ(EVENTLOG_ERROR_HANDLE_EOF, r.error);
            return all;
        }
        for (auto& v : r.records)
            all.push_back(std::move(v));
    }
}

std::vector<std::string> users_of(const std::vector<eventlog_record_view>& records, size_t index)
{
    std::vector<std::string> out;
    for (const auto& v : records)
        out.push_back(index < v.strings.size() ? v.strings[index] : "<none>");
    return out;
}

// Runs a program, returns its exit status (or -1) and its standard output.
int run(const std::vector<std::string>& args, std::string* out = nullptr)
{
    int pipefd[2];
    if (pipe(pipefd) != 0)
        return -1;
    // The child sends its stdout into the pipe and closes both pipe ends, so the parent sees end
    // of file once the child exits.
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pipefd[1], 1);
        close(pipefd[0]);
        close(pipefd[1]);
        std::vector<char*> argv;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // execv takes a path and does not search PATH, so args[0] must name the program file; 127
        // tells the caller that exec failed.
        execv(argv[0], argv.data());
        _exit(127);
    }
    // The parent must close its write end first, or read would never return 0.
    close(pipefd[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    // Output is drained before waitpid, so a child writing more than the pipe holds cannot block
    // for ever.
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    close(pipefd[0]);
    int status = 0;
    // A fork failure is noticed only here, after the read found end of file at once; a death by
    // signal also returns -1 and leaves out unset.
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    if (out != nullptr)
        *out = text;
    return WEXITSTATUS(status);
}

// ================================================================ records

TEST(EventlogRecord, BuildAndParseRoundTrip)
{
    eventlog_event ev;
    ev.event_id = 0x40001210; // qualifier bits above the id survive
    ev.event_type = 16;
    ev.time_generated = 1797090467;
    ev.computer = "DC1";
    // The strings cover an empty one, multi-byte UTF-8 including a four-byte sequence, an embedded
    // NUL, an invalid byte and an IPv6 text.
    ev.strings = { "alice", "",
        "\xc3\x9cnic\xc3\xb8"
        "de \xf0\x9d\x84\x9e",
        std::string("ab\0cd", 5), "bad \xff byte", "::ffff:10.1.2.3" };
    std::vector<uint8_t> rec = eventlog_build_record(ev, 42);

    ASSERT_GE(rec.size(), EVENTLOG_RECORD_HEAD_SIZE + 4u);
    // A record is padded to a multiple of four bytes and carries its length both in its first and
    // in its last four bytes.
    EXPECT_EQ(0u, rec.size() % 4);
    EXPECT_EQ(rec.size(), le32(rec.data()));
    EXPECT_EQ(rec.size(), le32(rec.data() + rec.size() - 4));
    EXPECT_EQ(0u, le32(rec.data() + 36) % 4); // StringOffset

    eventlog_record_view v;
    ASSERT_EQ(0, eventlog_parse_record(rec.data(), rec.size(), &v));
    EXPECT_EQ(rec.size(), v.length);
    EXPECT_EQ(42u, v.record_number);
    EXPECT_EQ(1797090467u, v.time_generated);
    EXPECT_EQ(0x40001210u, v.event_id);
    EXPECT_EQ(16, v.event_type);
    EXPECT_EQ(6, v.num_strings);
    // After the round trip the embedded NUL ends its string at "ab", and the invalid byte becomes
    // the UTF-8 replacement character.
    std::vector<std::string> want = { "alice", "",
        "\xc3\x9cnic\xc3\xb8"
        "de \xf0\x9d\x84\x9e",
        "ab", "bad \xef\xbf\xbd byte", "::ffff:10.1.2.3" };
    EXPECT_EQ(want, v.strings);

    // A record followed by more bytes parses as itself.
    std::vector<uint8_t> two = rec;
    two.insert(two.end(), rec.begin(), rec.end());
    // Parsing follows the length field, not the buffer size, so two records back to back yield
    // only the first.
    ASSERT_EQ(0, eventlog_parse_record(two.data(), two.size(), &v));
    EXPECT_EQ(rec.size(), v.length);

    // Time 0 means now.
    ev.time_generated = 0;
    uint32_t before = static_cast<uint32_t>(time(nullptr));
    // rec.size() serves as the length because only the time differs, so the new record is just as
    // long; its time must fall within five seconds after the reading taken before.
    ASSERT_EQ(0, eventlog_parse_record(eventlog_build_record(ev, 1).data(), rec.size(), &v));
    EXPECT_GE(v.time_generated, before);
    EXPECT_LE(v.time_generated, before + 5);
}

// The worked example of doc/eventlog.md, byte for byte (except TimeWritten,
// which is the time of writing).
TEST(EventlogRecord, WorkedExampleOfTheDocumentation)
{
    const std::vector<uint8_t> doc = from_hex(R"(
30 01 00 00 4c 66 4c 65 07 00 00 00 a3 6c 1d 6b 7c 7b 1d 6b a0 12 00 00 08 00 0e 00 00 00 00 00
00 00 00 00 88 00 00 00 00 00 00 00 88 00 00 00 00 00 00 00 2c 01 00 00 4d 00 69 00 63 00 72 00
6f 00 73 00 6f 00 66 00 74 00 2d 00 57 00 69 00 6e 00 64 00 6f 00 77 00 73 00 2d 00 53 00 65 00
63 00 75 00 72 00 69 00 74 00 79 00 2d 00 41 00 75 00 64 00 69 00 74 00 69 00 6e 00 67 00 00 00
44 00 43 00 31 00 00 00 61 00 6c 00 69 00 63 00 65 00 00 00 45 00 58 00 41 00 4d 00 50 00 4c 00
45 00 00 00 53 00 2d 00 31 00 2d 00 30 00 2d 00 30 00 00 00 6b 00 72 00 62 00 74 00 67 00 74 00
00 00 53 00 2d 00 31 00 2d 00 30 00 2d 00 30 00 00 00 30 00 78 00 34 00 30 00 38 00 31 00 30 00
30 00 31 00 30 00 00 00 30 00 78 00 30 00 00 00 30 00 78 00 31 00 32 00 00 00 32 00 00 00 3a 00
3a 00 66 00 66 00 66 00 66 00 3a 00 31 00 30 00 2e 00 32 00 30 00 34 00 2e 00 30 00 2e 00 31 00
00 00 30 00 00 00 00 00 00 00 00 00 30 01 00 00)");
    eventlog_event ev = eventlog_make_kerberos_event("alice", "EXAMPLE", "10.204.0.1", 1797090467);
    ev.computer = "DC1";
    std::vector<uint8_t> rec = eventlog_build_record(ev, 7);
    ASSERT_EQ(doc.size(), rec.size());
    // Bytes 16 to 19 hold the time of writing; they are copied from the expected bytes so that
    // only they escape the comparison.
    for (size_t i = 16; i < 20; ++i)
        rec[i] = doc[i];
    EXPECT_EQ(doc, rec);

    eventlog_record_view v;
    ASSERT_EQ(0, eventlog_parse_record(doc.data(), doc.size(), &v));
    // A Kerberos event from eventlog_make_kerberos_event has 14 strings, with the address as
    // string 9 in mapped IPv6 form.
    ASSERT_EQ(14u, v.strings.size());
    EXPECT_EQ("::ffff:10.204.0.1", v.strings[9]);
}

TEST(EventlogRecord, OversizedEventIsRefused)
{
    eventlog_event ev;
    ev.event_id = 4768;
    // Strings are stored at two bytes per character, as the worked example shows, so half of
    // EVENTLOG_MAX_RECORD_SIZE characters alone fill the maximum before the head is added, while a
    // quarter fill half of it; refusal is an empty vector.
    ev.strings = { std::string(EVENTLOG_MAX_RECORD_SIZE / 2, 'x') };
    EXPECT_TRUE(eventlog_build_record(ev, 1).empty());
    ev.strings = { std::string(EVENTLOG_MAX_RECORD_SIZE / 4, 'x') };
    EXPECT_FALSE(eventlog_build_record(ev, 1).empty());
}

TEST(EventlogRecord, MalformedRecordsAreRejected)
{
    eventlog_event ev;
    ev.event_id = 4776;
    ev.event_type = 8;
    ev.strings = { "pkg", "bob", "WS1", "0x0" };
    const std::vector<uint8_t> good = eventlog_build_record(ev, 3);
    // n and strings_at come from the good record, so each damage is placed relative to its real
    // layout.
    const uint32_t n = static_cast<uint32_t>(good.size());
    const uint32_t strings_at = le32(good.data() + 36);
    eventlog_record_view v;
    ASSERT_EQ(0, eventlog_parse_record(good.data(), good.size(), &v));

    struct damage {
        const char* what;
        void (*apply)(std::vector<uint8_t>& r, uint32_t n, uint32_t strings_at);
    };
    // Each case changes one thing in a copy of the good record, and every one must make the parser
    // return -1.
    const damage cases[] = {
        { "cut below the head", [](auto& r, uint32_t, uint32_t) { r.resize(40); } },
        { "cut inside the record", [](auto& r, uint32_t n, uint32_t) { r.resize(n - 8); } },
        { "length zero", [](auto& r, uint32_t, uint32_t) { put32(r, 0, 0); } },
        { "length below head", [](auto& r, uint32_t, uint32_t) { put32(r, 0, 56); } },
        { "length beyond the bytes", [](auto& r, uint32_t n, uint32_t) { put32(r, 0, n + 4); } },
        { "length not aligned", [](auto& r, uint32_t n, uint32_t) { put32(r, 0, n - 2); } },
        { "length huge", [](auto& r, uint32_t, uint32_t) { put32(r, 0, 0xFFFFFFF0u); } },
        { "signature", [](auto& r, uint32_t, uint32_t) { r[4] ^= 1; } },
        { "trailing length", [](auto& r, uint32_t n, uint32_t) { put32(r, n - 4, n - 4); } },
        { "string offset inside head", [](auto& r, uint32_t, uint32_t) { put32(r, 36, 8); } },
        { "string offset past end", [](auto& r, uint32_t n, uint32_t) { put32(r, 36, n + 100); } },
        { "string offset huge", [](auto& r, uint32_t, uint32_t) { put32(r, 36, 0xFFFFFFFEu); } },
        { "too many strings",
            [](auto& r, uint32_t, uint32_t) {
                // Bytes 26 and 27 become 0xFFFF, a string count the record cannot hold.
                r[26] = 0xFF;
                r[27] = 0xFF;
            } },
        { "string never ends",
            [](auto& r, uint32_t n, uint32_t at) {
                // Every byte from the first string up to the trailing length becomes 'A', which
                // removes every terminator.
                for (uint32_t i = at; i < n - 4; ++i)
                    r[i] = 'A';
            } },
        { "sid beyond end",
            [](auto& r, uint32_t n, uint32_t) {
                // Offsets 40 and 44 are set as sid length and offset: 8 bytes starting at n lie
                // wholly past the record.
                put32(r, 40, 8);
                put32(r, 44, n);
            } },
        { "sid length wraps",
            [](auto& r, uint32_t, uint32_t) {
                // Length 0xFFFFFFF0 at offset 64 makes offset plus length overflow 32 bits, and
                // the parser must still refuse it.
                put32(r, 40, 0xFFFFFFF0u);
                put32(r, 44, 64);
            } },
        { "data beyond end", [](auto& r, uint32_t, uint32_t) { put32(r, 48, 0x1000); } },
    };
    for (const damage& d : cases) {
        std::vector<uint8_t> bad = good;
        d.apply(bad, n, strings_at);
        // An exact-size heap copy, so that a read past it is caught.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[bad.size()]);
        memcpy(exact.get(), bad.data(), bad.size());
        EXPECT_EQ(-1, eventlog_parse_record(exact.get(), bad.size(), &v)) << d.what;
    }
    // A null buffer is refused whatever size comes with it.
    EXPECT_EQ(-1, eventlog_parse_record(nullptr, 100, &v));
}

// Random damage: never a read outside the bytes given (the sanitizer build
// checks), and whatever parses is consistent.
TEST(EventlogRecord, RandomDamageIsHandled)
{
    std::mt19937 rng(12345);
    const std::vector<uint8_t> good = eventlog_build_record(user_event("alice"), 9);
    for (int round = 0; round < 5000; ++round) {
        std::vector<uint8_t> bad = good;
        // One to six bytes get random values, and in about a third of the rounds the record is
        // also cut to a random shorter length, possibly zero.
        int flips = 1 + static_cast<int>(rng() % 6);
        for (int k = 0; k < flips; ++k)
            bad[rng() % bad.size()] = static_cast<uint8_t>(rng());
        if (rng() % 3 == 0)
            bad.resize(rng() % bad.size());
        std::unique_ptr<uint8_t[]> exact(new uint8_t[bad.size() + 1]);
        memcpy(exact.get(), bad.data(), bad.size());
        eventlog_record_view v;
        if (eventlog_parse_record(exact.get(), bad.size(), &v) == 0) {
            // Whatever was damaged, an accepted record claims no more bytes than it was given and
            // holds as many strings as it reports.
            EXPECT_LE(v.length, bad.size());
            EXPECT_EQ(v.num_strings, v.strings.size());
        }
    }
}

// ================================================================ JSON

TEST(EventlogJson, ReadsValues)
{
    json_value v;
    // The input has spaces around it, a duplicate key "a", an escaped surrogate pair and each kind
    // of escape.
    ASSERT_EQ(0,
        json_parse(R"(  {"a": [1, -2.5e3, true, false, null], "s": "x\u00e9\ud834\udd1e\n\"\\\/",
                                "a": "second", "o": {}}  )",
            &v));
    ASSERT_EQ(JSON_OBJECT, v.kind);
    const json_value* a = v.get("a");
    ASSERT_NE(nullptr, a);
    ASSERT_EQ(JSON_ARRAY, a->kind); // the first of duplicate keys
    ASSERT_EQ(5u, a->items.size());
    // Numbers keep their source text, so -2.5e3 is checked as written.
    EXPECT_EQ("-2.5e3", a->items[1].text);
    EXPECT_TRUE(a->items[2].boolean);
    EXPECT_EQ(JSON_NULL, a->items[4].kind);
    ASSERT_NE(nullptr, json_string(v.get("s")));
    // The escaped surrogate pair becomes one four-byte UTF-8 sequence, and \/ becomes a plain
    // slash.
    EXPECT_EQ("x\xc3\xa9\xf0\x9d\x84\x9e\n\"\\/", *json_string(v.get("s")));
    EXPECT_EQ(nullptr, json_string(v.get("missing")));
    // json_string returns null both for a missing key and for a value that is not a string.
    EXPECT_EQ(nullptr, json_string(&a->items[4]));

    uint32_t n = 0;
    json_value num;
    // json_uint32 takes only plain non-negative integers up to 4294967295 (2^32 − 1); one more, a
    // minus sign, a fraction or an exponent fails, although each of them parses as JSON.
    for (auto [text, ok, want] : { std::tuple { "4768", true, 4768u },
             { "4294967295", true, 4294967295u }, { "4294967296", false, 0u }, { "-1", false, 0u },
             { "1.5", false, 0u }, { "1e3", false, 0u } }) {
        ASSERT_EQ(0, json_parse(text, &num)) << text;
        EXPECT_EQ(ok, json_uint32(&num, &n)) << text;
        if (ok) {
            EXPECT_EQ(want, n);
        }
    }
}

TEST(EventlogJson, RejectsWhatItDoesNotUnderstand)
{
    // JSON_MAX_DEPTH nested arrays are the deepest accepted; one level more is in the bad list.
    const std::string deep_ok = std::string(JSON_MAX_DEPTH, '[') + std::string(JSON_MAX_DEPTH, ']');
    json_value v;
    EXPECT_EQ(0, json_parse(deep_ok, &v));
    // The list covers empty and unfinished values, leading zeros, bad escapes, lone or misordered
    // surrogates, a raw tab in a string, invalid and overlong UTF-8, an encoded surrogate, text
    // after the value, nesting one level too deep, and 100000 unclosed brackets or braces.
    const std::string bad[] = {
        "",
        "   ",
        "{",
        "{\"a\":}",
        "{\"a\" 1}",
        "{a: 1}",
        "[1,]",
        "[1 2]",
        "01",
        "1.",
        "-",
        "tru",
        "nul",
        "\"open",
        "\"\\x\"",
        "\"\\u12\"",
        "\"\\ud800\"",
        "\"\\ud800\\u0041\"",
        "\"\\udc00\"",
        "\"tab\there\"",
        "\"\xff\"",
        "\"\xc0\xaf\"",
        "\"\xed\xa0\x80\"",
        "{} x",
        "[] []",
        std::string(JSON_MAX_DEPTH + 1, '[') + std::string(JSON_MAX_DEPTH + 1, ']'),
        std::string(100000, '['),
        std::string(100000, '{'),
    };
    for (const std::string& text : bad)
        EXPECT_EQ(-1, json_parse(text, &v)) << text.substr(0, 40);
}

TEST(EventlogJson, WriterLineForm)
{
    eventlog_event ev;
    ASSERT_EQ(0,
        eventlog_event_from_json(R"({"event_id": 4768, "type": "failure", "time": 1700000000,
        "strings": ["alice", "EXAMPLE"], "computer": "DC1", "source": "Security"})",
            &ev));
    EXPECT_EQ(4768u, ev.event_id);
    // The type name "failure" becomes 16.
    EXPECT_EQ(16, ev.event_type);
    EXPECT_EQ(1700000000u, ev.time_generated);
    EXPECT_EQ((std::vector<std::string> { "alice", "EXAMPLE" }), ev.strings);
    EXPECT_EQ("DC1", ev.computer);
    EXPECT_EQ("Security", ev.source);

    // Only event_id and type are required; time stays 0, which a built record turns into the
    // current time.
    ASSERT_EQ(0, eventlog_event_from_json(R"({"event_id": 4776, "type": 8})", &ev));
    EXPECT_EQ(8, ev.event_type);
    EXPECT_EQ(0u, ev.time_generated);
    EXPECT_TRUE(ev.strings.empty());

    // Refused: no id, an id given as a string, an unknown type name, a numeric type too large, a
    // non-string entry or a non-array strings value, a negative time, a top-level array and text
    // that is no JSON.
    for (const char* bad : { R"({"type": 8})", R"({"event_id": "4768", "type": 8})",
             R"({"event_id": 4768, "type": "sucess"})", R"({"event_id": 4768, "type": 70000})",
             R"({"event_id": 4768, "type": 8, "strings": ["a", 1]})",
             R"({"event_id": 4768, "type": 8, "strings": "a"})",
             R"({"event_id": 4768, "type": 8, "time": -5})", R"([4768])", "not json" })
        EXPECT_EQ(-1, eventlog_event_from_json(bad, &ev)) << bad;
}

// ================================================================ opening

TEST(EventlogOpen, BackEndIsChosenByName)
{
    temp_dir dir;
    // A spec needs a known back-end name, a colon and a non-empty path; anything else fails with
    // EINVAL.
    for (const char* bad : { "", "recordfile", "recordfile:", "bogus:/tmp/x", ":x" }) {
        errno = 0;
        EXPECT_EQ(nullptr, eventlog_open_spec(bad)) << bad;
        EXPECT_EQ(EINVAL, errno) << bad;
    }
    // Log names that are empty, are ".." or contain a slash are refused with EINVAL.
    for (const char* bad : { "", "..", "a/b" }) {
        errno = 0;
        EXPECT_EQ(nullptr, eventlog_open(bad)) << bad;
        EXPECT_EQ(EINVAL, errno) << bad;
    }

    std::string path = dir.file("security.evt");
    ASSERT_EQ(1u, eventlog_recordfile_append(path, user_event("alice")));
    // ZIRK_EVENTLOG makes eventlog_open by name use the given spec; it is unset right after the
    // open so later opens by name are not redirected.
    ASSERT_EQ(0, setenv("ZIRK_EVENTLOG", ("recordfile:" + path).c_str(), 1));
    handle_ptr h(eventlog_open("security"));
    unsetenv("ZIRK_EVENTLOG");
    ASSERT_NE(nullptr, h);
    uint32_t count = 0;
    ASSERT_EQ(0, eventlog_get_count(h.get(), &count));
    EXPECT_EQ(1u, count);

    // A samba-json log in a directory that does not exist cannot be watched.
    errno = 0;
    // A missing file in an existing directory does open (see FollowsAppendsAndWaitsForWholeLines),
    // but a missing directory gives ENOENT.
    EXPECT_EQ(nullptr, eventlog_open_spec(("samba-json:" + dir.file("no/such/auth.log")).c_str()));
    EXPECT_EQ(ENOENT, errno);
}

// ================================================================ record file

class RecordFileTest : public ::testing::Test {
protected:
    handle_ptr open_log()
    {
        // A failed open is reported with strerror(errno); callers that go on check the handle
        // themselves.
        handle_ptr h(eventlog_open_spec(("recordfile:" + path).c_str()));
        EXPECT_NE(nullptr, h) << strerror(errno);
        return h;
    }
    void append_raw(const std::string& bytes)
    {
        // Opened without O_CREAT, so the file must already exist from an earlier append.
        int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(static_cast<ssize_t>(bytes.size()), write(fd, bytes.data(), bytes.size()));
        close(fd);
    }

    temp_dir dir;
    // Declared after dir, so dir is constructed first and the path can be built from it.
    std::string path = dir.file("security.evt");
};

TEST_F(RecordFileTest, CountsAndReadsBySeekAndSequentially)
{
    handle_ptr h = open_log(); // creates the empty log
    ASSERT_NE(nullptr, h);
    uint32_t oldest = 0;
    uint32_t count = 99;
    ASSERT_EQ(0, eventlog_get_oldest(h.get(), &oldest));
    ASSERT_EQ(0, eventlog_get_count(h.get(), &count));
    // Oldest is 1 even while the log is empty, so the first append is known to get number 1.
    EXPECT_EQ(1u, oldest);
    EXPECT_EQ(0u, count);
    EXPECT_EQ(EVENTLOG_ERROR_HANDLE_EOF, read_once(h.get(), EVENTLOG_SEQUENTIAL_READ, 0).error);

    // eventlog_recordfile_append returns the number the record got, 1 to 5 here; the handle opened
    // before sees them all.
    for (uint32_t i = 1; i <= 5; ++i)
        ASSERT_EQ(
            i, eventlog_recordfile_append(path, user_event(numbered("u", static_cast<int>(i)))));
    ASSERT_EQ(0, eventlog_get_oldest(h.get(), &oldest));
    ASSERT_EQ(0, eventlog_get_count(h.get(), &count));
    EXPECT_EQ(1u, oldest);
    EXPECT_EQ(5u, count);

    // Seeks near the start walk forwards, near the end backwards.
    read_result r = read_once(h.get(), EVENTLOG_SEEK_READ, 2);
    ASSERT_EQ(0, r.rc);
    EXPECT_EQ((std::vector<std::string> { "u2", "u3", "u4", "u5" }), users_of(r.records, 0));
    EXPECT_EQ(2u, r.records[0].record_number);
    r = read_once(h.get(), EVENTLOG_SEEK_READ, 5);
    ASSERT_EQ(0, r.rc);
    EXPECT_EQ((std::vector<std::string> { "u5" }), users_of(r.records, 0));

    // Sequential reading goes on after the last record read.
    EXPECT_EQ(EVENTLOG_ERROR_HANDLE_EOF, read_once(h.get(), EVENTLOG_SEQUENTIAL_READ, 0).error);
    ASSERT_EQ(6u, eventlog_recordfile_append(path, user_event("u6")));
    EXPECT_EQ((std::vector<std::string> { "u6" }), users_of(read_rest(h.get()), 0));

    // The next number is a valid seek with nothing to read; beyond it and
    // before the oldest are not.
    EXPECT_EQ(EVENTLOG_ERROR_HANDLE_EOF, read_once(h.get(), EVENTLOG_SEEK_READ, 7).error);
    EXPECT_EQ(EINVAL, read_once(h.get(), EVENTLOG_SEEK_READ, 8).error);
    EXPECT_EQ(EINVAL, read_once(h.get(), EVENTLOG_SEEK_READ, 0).error);
    // Seek and sequential flags together are refused with EINVAL.
    EXPECT_EQ(EINVAL, read_once(h.get(), EVENTLOG_SEEK_READ | EVENTLOG_SEQUENTIAL_READ, 1).error);
    ASSERT_EQ(7u, eventlog_recordfile_append(path, user_event("u7")));
    EXPECT_EQ((std::vector<std::string> { "u7" }), users_of(read_rest(h.get()), 0));

    // A fresh handle reads sequentially from the oldest.
    handle_ptr h2 = open_log();
    EXPECT_EQ(7u, read_rest(h2.get()).size());
}

TEST_F(RecordFileTest, SmallBufferGetsTheSizeNeeded)
{
    eventlog_event big = user_event("big");
    big.strings.push_back(std::string(5000, 'x'));
    ASSERT_EQ(1u, eventlog_recordfile_append(path, big));
    ASSERT_EQ(2u, eventlog_recordfile_append(path, user_event("small")));
    // Sizes come from building the same events, since the record number does not change a record's
    // length.
    uint32_t big_len = static_cast<uint32_t>(eventlog_build_record(big, 1).size());
    uint32_t small_len
        = static_cast<uint32_t>(eventlog_build_record(user_event("small"), 2).size());
    handle_ptr h = open_log();

    // 4096 bytes cannot hold a record carrying a 5000-character string at two bytes per character.
    read_result r = read_once(h.get(), EVENTLOG_SEEK_READ, 1, 4096);
    EXPECT_EQ(-1, r.rc);
    EXPECT_EQ(EVENTLOG_ERROR_INSUFFICIENT_BUFFER, r.error);
    // needed reports the size of the one record that did not fit.
    EXPECT_EQ(big_len, r.needed);
    // The position did not move: the big record comes with a big buffer,
    // alone when the next does not fit as well.
    r = read_once(h.get(), EVENTLOG_SEQUENTIAL_READ, 0, big_len + small_len - 4);
    ASSERT_EQ(0, r.rc);
    EXPECT_EQ((std::vector<std::string> { "big" }), users_of(r.records, 0));
    // Exactly small_len is enough: a record needs no slack beyond its own length.
    r = read_once(h.get(), EVENTLOG_SEQUENTIAL_READ, 0, small_len);
    ASSERT_EQ(0, r.rc);
    EXPECT_EQ((std::vector<std::string> { "small" }), users_of(r.records, 0));
}

TEST_F(RecordFileTest, AppendByAnotherProcessNotifiesAndIsReadable)
{
    handle_ptr h = open_log();
    platform_event_ptr ev = event_create(false, false);
    ASSERT_EQ(0, eventlog_notify_change(h.get(), ev.get()));
    // One signal right away, for anything written before the registration.
    EXPECT_EQ(EVENT_SIGNALLED, event_wait(ev.get(), 1000));
    // Without a new write no second signal comes within 100 ms.
    EXPECT_EQ(EVENT_TIMEOUT, event_wait(ev.get(), 100));

    std::string out;
    // EVENTLOG_WRITER appends from another process and prints the number it gave the record, here
    // 1.
    ASSERT_EQ(0,
        run({ EVENTLOG_WRITER, "--file", path, "--kerberos", "alice", "EXAMPLE", "10.1.2.3" },
            &out));
    EXPECT_EQ("1\n", out);
    EXPECT_EQ(EVENT_SIGNALLED, event_wait(ev.get(), 5000));

    read_result r = read_once(h.get(), EVENTLOG_SEEK_READ, 1);
    ASSERT_EQ(0, r.rc);
    ASSERT_EQ(1u, r.records.size());
    const eventlog_record_view& v = r.records[0];
    EXPECT_EQ(4768u, v.event_id);
    // 8 is the type the writer uses when no --type is given, as WriterShorthandsAndJson also
    // shows.
    EXPECT_EQ(8, v.event_type);
    ASSERT_EQ(14u, v.strings.size());
    EXPECT_EQ("alice", v.strings[0]);
    EXPECT_EQ("EXAMPLE", v.strings[1]);
    EXPECT_EQ("::ffff:10.1.2.3", v.strings[9]);

    // Closing stops the watch before the event goes away.
    h.reset();
    ev.reset();
}

TEST_F(RecordFileTest, ConcurrentWritersGetConsecutiveNumbers)
{
    // Four forked writers append 50 records each to one file at the same time; numbers must come
    // out 1 to 200 with no gap or duplicate.
    constexpr int WRITERS = 4;
    constexpr int EACH = 50;
    std::vector<pid_t> pids;
    for (int w = 0; w < WRITERS; ++w) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (int i = 0; i < EACH; ++i) {
                eventlog_event ev = user_event(numbered("w", w));
                // String 2 carries the writer's own running index so each writer's order can be
                // checked; string 0 is w0 to w3.
                ev.strings[2] = std::to_string(i);
                // A failed append returns 0, and the child then exits 1 so the parent notices.
                if (eventlog_recordfile_append(path, ev) == 0)
                    _exit(1);
            }
            _exit(0);
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    handle_ptr h = open_log();
    uint32_t count = 0;
    ASSERT_EQ(0, eventlog_get_count(h.get(), &count));
    // The count is read from a handle opened after every writer has exited.
    EXPECT_EQ(static_cast<uint32_t>(WRITERS * EACH), count);
    std::vector<eventlog_record_view> all = read_rest(h.get());
    ASSERT_EQ(static_cast<size_t>(WRITERS * EACH), all.size());
    std::vector<int> next(WRITERS, 0);
    for (size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(i + 1, all[i].record_number);
        // The digit after "w" names the writer, which holds only while WRITERS stays below 10.
        int w = all[i].strings[0][1] - '0';
        ASSERT_TRUE(w >= 0 && w < WRITERS);
        EXPECT_EQ(std::to_string(next[w]++), all[i].strings[2]); // each writer's order kept
    }
}

// A writer that died mid-record leaves a cut record, which readers do not
// return and the next writer removes; bytes that are no record at all are
// reported as damage until then.
TEST_F(RecordFileTest, DamagedTailIsCutByTheNextWriter)
{
    // A real record numbered 3 whose prefixes stand for an append cut off part way.
    const std::vector<uint8_t> third = eventlog_build_record(user_event("lost"), 3);
    struct tail_case {
        const char* what;
        std::string bytes;
        uint32_t read_error;
    };
    // Cut records read as a clean end of file, while text that cannot begin a record gives
    // EBADMSG.
    const tail_case cases[] = {
        { "half a record", std::string(third.begin(), third.begin() + 100),
            EVENTLOG_ERROR_HANDLE_EOF },
        { "a head only", std::string(third.begin(), third.begin() + 20),
            EVENTLOG_ERROR_HANDLE_EOF },
        { "garbage", "this is no record at all", EBADMSG },
    };
    for (const tail_case& c : cases) {
        // Each case starts from a new file so damage does not build up.
        unlink(path.c_str());
        ASSERT_EQ(1u, eventlog_recordfile_append(path, user_event("a")));
        ASSERT_EQ(2u, eventlog_recordfile_append(path, user_event("b")));
        // The file as it stood before the damage, to measure later what the next append keeps.
        std::string clean = read_file(path);
        append_raw(c.bytes);

        handle_ptr h = open_log();
        uint32_t count = 0;
        ASSERT_EQ(0, eventlog_get_count(h.get(), &count));
        // The tail counts as no record, whatever kind it is.
        EXPECT_EQ(2u, count) << c.what;
        read_result r = read_once(h.get(), EVENTLOG_SEEK_READ, 1);
        ASSERT_EQ(0, r.rc) << c.what;
        EXPECT_EQ((std::vector<std::string> { "a", "b" }), users_of(r.records, 0)) << c.what;
        // The seek read returned both records, so the sequential position now sits at the damaged
        // tail.
        EXPECT_EQ(c.read_error, read_once(h.get(), EVENTLOG_SEQUENTIAL_READ, 0).error) << c.what;

        ASSERT_EQ(3u, eventlog_recordfile_append(path, user_event("c"))) << c.what;
        // The size shows the damaged tail was removed: only the clean file and the new record
        // remain.
        EXPECT_EQ(
            clean.size() + eventlog_build_record(user_event("c"), 3).size(), read_file(path).size())
            << c.what;
        // The same handle, still at the old tail position, reads on to the new record.
        EXPECT_EQ((std::vector<std::string> { "c" }), users_of(read_rest(h.get()), 0)) << c.what;
    }
}

TEST_F(RecordFileTest, ReplacedFileIsReported)
{
    ASSERT_EQ(1u, eventlog_recordfile_append(path, user_event("a")));
    handle_ptr h = open_log();
    std::string other = dir.file("other.evt");
    ASSERT_EQ(1u, eventlog_recordfile_append(other, user_event("x")));
    // rename puts a different file at the path while the handle still has the first one open, and
    // its next read gives ESTALE.
    ASSERT_EQ(0, rename(other.c_str(), path.c_str()));
    EXPECT_EQ(ESTALE, read_once(h.get(), EVENTLOG_SEQUENTIAL_READ, 0).error);
    // A new handle reads the new file.
    EXPECT_EQ((std::vector<std::string> { "x" }), users_of(read_rest(open_log().get()), 0));
}

TEST_F(RecordFileTest, ForeignFileIsLeftAlone)
{
    // A longer text and one shorter than a record head are both refused at open with EBADMSG, and
    // append leaves them byte for byte as they were.
    for (const char* text : { "just some text that is not an event log\n", "short\n" }) {
        write_file(path, text);
        errno = 0;
        EXPECT_EQ(nullptr, eventlog_open_spec(("recordfile:" + path).c_str())) << text;
        EXPECT_EQ(EBADMSG, errno) << text;
        EXPECT_EQ(0u, eventlog_recordfile_append(path, user_event("a"))) << text;
        EXPECT_EQ(text, read_file(path));
    }
    // The start of our own head, left by a writer that died, is completed.
    write_file(path, "ZIRKEV");
    EXPECT_EQ(1u, eventlog_recordfile_append(path, user_event("a")));
    EXPECT_EQ((std::vector<std::string> { "a" }), users_of(read_rest(open_log().get()), 0));
}

// ================================================================ writer tool

TEST_F(RecordFileTest, WriterShorthandsAndJson)
{
    std::string json = dir.file("events.jsonl");
    // Two events as JSON lines with a blank line between them; the second has leading spaces and
    // no time.
    write_file(json,
        "{\"event_id\": 4624, \"type\": \"information\", \"time\": 1600000000, "
        "\"strings\": [\"x\", \"y\"], \"computer\": \"DC9\"}\n\n"
        "  {\"event_id\": 680, \"type\": 8, \"strings\": [\"p\", \"erin\", \"WS5\"]}\n");
    std::string out;
    // --type changes the events after it, so the NTLM event fails and the later ones succeed; the
    // --time given first sets the first event's time, while a JSON line keeps its own.
    ASSERT_EQ(0,
        run({ EVENTLOG_WRITER, "--file", path, "--time", "1700000000", "--computer", "DC2",
                "--kerberos", "alice", "EXAMPLE", "10.1.2.3", "--type", "failure", "--ntlm", "bob",
                "WS1", "--type", "success", "--kerberos-672", "carol", "EXAMPLE", "127.0.0.1",
                "--ntlm-680", "dave", "WS2", "--kerberos", "erin", "EX", "::1", "--event", "4769",
                "s0", "s1", "--json", json },
            &out));
    // The writer prints each record number on its own line, in writing order.
    EXPECT_EQ("1\n2\n3\n4\n5\n6\n7\n8\n", out);

    handle_ptr h = open_log();
    std::vector<eventlog_record_view> all = read_rest(h.get());
    ASSERT_EQ(8u, all.size());
    struct want {
        uint32_t id;
        uint16_t type;
        size_t index;
        const char* text;
    };
    // In writing order: six events from the command line, then the two JSON lines.
    const want wants[] = {
        { 4768, 8, 9, "::ffff:10.1.2.3" },
        { 4776, 16, 1, "bob" },
        { 672, 8, 9, "127.0.0.1" },
        { 680, 8, 2, "WS2" },
        { 4768, 8, 9, "::1" },
        { 4769, 8, 1, "s1" },
        { 4624, 4, 1, "y" },
        { 680, 8, 1, "erin" },
    };
    for (size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(wants[i].id, all[i].event_id) << i;
        EXPECT_EQ(wants[i].type, all[i].event_type) << i;
        ASSERT_LT(wants[i].index, all[i].strings.size()) << i;
        EXPECT_EQ(wants[i].text, all[i].strings[wants[i].index]) << i;
    }
    EXPECT_EQ(1700000000u, all[0].time_generated);
    EXPECT_EQ("0xc000006a", all[1].strings[3]); // a failure audit carries a failure status
    // The JSON line's own time is kept for it.
    EXPECT_EQ(1600000000u, all[6].time_generated);

    // Usage errors write nothing.
    std::string before = read_file(path);
    EXPECT_EQ(2, run({ EVENTLOG_WRITER, "--file", path, "--kerberos", "alice", "EXAMPLE" }));
    EXPECT_EQ(
        2, run({ EVENTLOG_WRITER, "--file", path, "--ntlm", "a", "b", "--type", "sometimes" }));
    EXPECT_EQ(2, run({ EVENTLOG_WRITER, "--file", path }));
    write_file(json, "{\"event_id\": 4768}\n{broken\n");
    EXPECT_EQ(2, run({ EVENTLOG_WRITER, "--file", path, "--json", json }));
    EXPECT_EQ(before, read_file(path));
    // A file that cannot be opened exits 1, which tells it apart from a usage error.
    EXPECT_EQ(
        1, run({ EVENTLOG_WRITER, "--file", dir.file("no/such/dir.evt"), "--ntlm", "a", "b" }));

    ASSERT_EQ(0, run({ EVENTLOG_WRITER, "--help" }, &out));
    // --help exits 0 and prints the usage text.
    EXPECT_NE(std::string::npos, out.find("--kerberos USER DOMAIN ADDRESS"));
}

// ================================================================ Samba

// Lines of a Samba 4.17 domain controller's auth_json_audit (realm
// EXAMPLE.TEST, DC 10.204.0.2, client 10.204.0.1).
const std::string LDAP_NTLM_OK
    = R"(  {"timestamp": "2026-12-12T15:47:42.515726+0000", "type": "Authentication", "Authentication": {"version": {"major": 1, "minor": 2}, "eventId": 4624, "logonId": "0", "logonType": 3, "status": "NT_STATUS_OK", "localAddress": "ipv4:10.204.0.2:389", "remoteAddress": "ipv4:10.204.0.2:55146", "serviceDescription": "LDAP", "authDescription": "NTLMSSP", "clientDomain": "EXAMPLE", "clientAccount": "Administrator", "workstation": "VM", "becameAccount": "Administrator", "becameDomain": "EXAMPLE", "becameSid": "S-1-5-21-1766401074-1903840523-496219770-500", "mappedAccount": "Administrator", "mappedDomain": "EXAMPLE", "netlogonComputer": null, "netlogonTrustAccount": null, "netlogonNegotiateFlags": "0x00000000", "netlogonSecureChannelType": 0, "netlogonTrustAccountSid": null, "passwordType": "NTLMv2", "duration": 15180}})";
const std::string KRB_OK
    = R"(  {"timestamp": "2026-12-12T15:47:47.762808+0000", "type": "Authentication", "Authentication": {"version": {"major": 1, "minor": 2}, "eventId": 4624, "logonId": "76187b44ac375d56", "logonType": 3, "status": "NT_STATUS_OK", "localAddress": null, "remoteAddress": "ipv4:10.204.0.1:53336", "serviceDescription": "Kerberos KDC", "authDescription": "ENC-TS Pre-authentication", "clientDomain": null, "clientAccount": "alice@EXAMPLE.TEST", "workstation": null, "becameAccount": "alice", "becameDomain": "EXAMPLE", "becameSid": "S-1-5-21-1766401074-1903840523-496219770-1102", "mappedAccount": "alice", "mappedDomain": "EXAMPLE", "netlogonComputer": null, "netlogonTrustAccount": null, "netlogonNegotiateFlags": "0x00000000", "netlogonSecureChannelType": 0, "netlogonTrustAccountSid": null, "passwordType": "aes256-cts-hmac-sha1-96", "duration": 12107}})";
// Same account and client as KRB_OK, about 9 ms later, which the file back end merges with it.
const std::string KRB_OK_RETRY
    = R"(  {"timestamp": "2026-12-12T15:47:47.771540+0000", "type": "Authentication", "Authentication": {"version": {"major": 1, "minor": 2}, "eventId": 4624, "logonId": "a09e1457ae0a2528", "logonType": 3, "status": "NT_STATUS_OK", "localAddress": null, "remoteAddress": "ipv4:10.204.0.1:36730", "serviceDescription": "Kerberos KDC", "authDescription": "ENC-TS Pre-authentication", "clientDomain": null, "clientAccount": "alice@EXAMPLE.TEST", "workstation": null, "becameAccount": "alice", "becameDomain": "EXAMPLE", "becameSid": "S-1-5-21-1766401074-1903840523-496219770-1102", "mappedAccount": "alice", "mappedDomain": "EXAMPLE", "netlogonComputer": null, "netlogonTrustAccount": null, "netlogonNegotiateFlags": "0x00000000", "netlogonSecureChannelType": 0, "netlogonTrustAccountSid": null, "passwordType": "aes256-cts-hmac-sha1-96", "duration": 7017}})";
const std::string KRB_WRONG_PASSWORD
    = R"(  {"timestamp": "2026-12-12T15:47:47.796741+0000", "type": "Authentication", "Authentication": {"version": {"major": 1, "minor": 2}, "eventId": 4625, "logonId": "808b3337297e81d7", "logonType": 3, "status": "NT_STATUS_WRONG_PASSWORD", "localAddress": null, "remoteAddress": "ipv4:10.204.0.1:44463", "serviceDescription": "Kerberos KDC", "authDescription": "ENC-TS Pre-authentication", "clientDomain": null, "clientAccount": "alice@EXAMPLE.TEST", "workstation": null, "becameAccount": "alice", "becameDomain": "EXAMPLE", "becameSid": "S-1-5-21-1766401074-1903840523-496219770-1102", "mappedAccount": "alice", "mappedDomain": "EXAMPLE", "netlogonComputer": null, "netlogonTrustAccount": null, "netlogonNegotiateFlags": "0x00000000", "netlogonSecureChannelType": 0, "netlogonTrustAccountSid": null, "passwordType": "aes256-cts-hmac-sha1-96", "duration": 2794}})";
// About eight seconds after KRB_OK, so it counts as a logon of its own.
const std::string KRB_OK_LATER
    = R"(  {"timestamp": "2026-12-12T15:47:55.967827+0000", "type": "Authentication", "Authentication": {"version": {"major": 1, "minor": 2}, "eventId": 4624, "logonId": "96496f8b7d0e6242", "logonType": 3, "status": "NT_STATUS_OK", "localAddress": null, "remoteAddress": "ipv4:10.204.0.1:45304", "serviceDescription": "Kerberos KDC", "authDescription": "ENC-TS Pre-authentication", "clientDomain": null, "clientAccount": "alice@EXAMPLE.TEST", "workstation": null, "becameAccount": "alice", "becameDomain": "EXAMPLE", "becameSid": "S-1-5-21-1766401074-1903840523-496219770-1102", "mappedAccount": "alice", "mappedDomain": "EXAMPLE", "netlogonComputer": null, "netlogonTrustAccount": null, "netlogonNegotiateFlags": "0x00000000", "netlogonSecureChannelType": 0, "netlogonTrustAccountSid": null, "passwordType": "aes256-cts-hmac-sha1-96", "duration": 4589}})";
const std::string SMB_NTLM_OK
    = R"(  {"timestamp": "2026-12-12T15:48:04.315257+0000", "type": "Authentication", "Authentication": {"version": {"major": 1, "minor": 2}, "eventId": 4624, "logonId": "0", "logonType": 3, "status": "NT_STATUS_OK", "localAddress": "ipv4:10.204.0.2:445", "remoteAddress": "ipv4:10.204.0.1:53170", "serviceDescription": "SMB2", "authDescription": "NTLMSSP", "clientDomain": "EXAMPLE", "clientAccount": "alice", "workstation": "VM", "becameAccount": "alice", "becameDomain": "EXAMPLE", "becameSid": "S-1-5-21-1766401074-1903840523-496219770-1102", "mappedAccount": "alice", "mappedDomain": "EXAMPLE", "netlogonComputer": null, "netlogonTrustAccount": null, "netlogonNegotiateFlags": "0x00000000", "netlogonSecureChannelType": 0, "netlogonTrustAccountSid": null, "passwordType": "NTLMv2", "duration": 3443}})";
const std::string AUTHORIZATION
    = R"(  {"timestamp": "2026-12-12T15:49:37.262690+0000", "type": "Authorization", "Authorization": {"version": {"major": 1, "minor": 1}, "localAddress": "ipv4:10.204.0.2:445", "remoteAddress": "ipv4:10.204.0.1:58590", "serviceDescription": "SMB2", "authType": "krb5", "domain": "EXAMPLE", "account": "alice", "sid": "S-1-5-21-1766401074-1903840523-496219770-1102", "sessionId": "717fa978-7849-4efa-9b24-2682f740141e", "logonServer": "DC1", "transportProtection": "SMB", "accountFlags": "0x00000010"}})";
const std::string SMB_NTLM_WRONG_PASSWORD
    = R"(  {"timestamp": "2026-12-12T15:49:43.694891+0000", "type": "Authentication", "Authentication": {"version": {"major": 1, "minor": 2}, "eventId": 4625, "logonId": "0", "logonType": 3, "status": "NT_STATUS_WRONG_PASSWORD", "localAddress": "ipv4:10.204.0.2:445", "remoteAddress": "ipv4:10.204.0.1:38232", "serviceDescription": "SMB2", "authDescription": "NTLMSSP", "clientDomain": "EXAMPLE", "clientAccount": "alice", "workstation": "VM", "becameAccount": null, "becameDomain": null, "becameSid": null, "mappedAccount": "alice", "mappedDomain": "EXAMPLE", "netlogonComputer": null, "netlogonTrustAccount": null, "netlogonNegotiateFlags": "0x00000000", "netlogonSecureChannelType": 0, "netlogonTrustAccountSid": null, "passwordType": "NTLMv2", "duration": 3692}})";
const std::string WINBIND_OK
    = R"(  {"timestamp": "2026-12-12T15:49:47.840861+0000", "type": "Authentication", "Authentication": {"version": {"major": 1, "minor": 2}, "eventId": 4624, "logonId": "4103928f1f2abbde", "logonType": 2, "status": "NT_STATUS_OK", "localAddress": "unix:", "remoteAddress": "unix:", "serviceDescription": "winbind", "authDescription": "PASSDB, ntlm_auth, 12516", "clientDomain": "EXAMPLE", "clientAccount": "alice", "workstation": "DC1", "becameAccount": "alice", "becameDomain": "EXAMPLE", "becameSid": "S-1-5-21-1766401074-1903840523-496219770-1102", "mappedAccount": "alice", "mappedDomain": "EXAMPLE", "netlogonComputer": null, "netlogonTrustAccount": null, "netlogonNegotiateFlags": "0x00000000", "netlogonSecureChannelType": 0, "netlogonTrustAccountSid": null, "passwordType": "NTLMv2", "duration": 11488}})";
const std::string SMB_NTLM_NO_WORKSTATION
    = R"(  {"timestamp": "2026-12-12T15:50:16.646188+0000", "type": "Authentication", "Authentication": {"version": {"major": 1, "minor": 2}, "eventId": 4624, "logonId": "0", "logonType": 3, "status": "NT_STATUS_OK", "localAddress": "ipv4:10.204.0.2:445", "remoteAddress": "ipv4:10.204.0.1:45310", "serviceDescription": "SMB2", "authDescription": "NTLMSSP", "clientDomain": "EXAMPLE", "clientAccount": "Administrator", "workstation": "", "becameAccount": "Administrator", "becameDomain": "EXAMPLE", "becameSid": "S-1-5-21-1766401074-1903840523-496219770-500", "mappedAccount": "Administrator", "mappedDomain": "EXAMPLE", "netlogonComputer": null, "netlogonTrustAccount": null, "netlogonNegotiateFlags": "0x00000000", "netlogonSecureChannelType": 0, "netlogonTrustAccountSid": null, "passwordType": "NTLMv2", "duration": 4665}})";
const std::string KRB_NO_SUCH_USER
    = R"(  {"timestamp": "2026-12-12T15:52:29.309998+0000", "type": "Authentication", "Authentication": {"version": {"major": 1, "minor": 2}, "eventId": 4625, "logonId": "1767625e97f8d78e", "logonType": 3, "status": "NT_STATUS_NO_SUCH_USER", "localAddress": null, "remoteAddress": "ipv4:10.204.0.1:41854", "serviceDescription": "Kerberos KDC", "authDescription": "AS-REQ", "clientDomain": null, "clientAccount": "nosuch@EXAMPLE.TEST", "workstation": null, "becameAccount": null, "becameDomain": null, "becameSid": null, "mappedAccount": null, "mappedDomain": null, "netlogonComputer": null, "netlogonTrustAccount": null, "netlogonNegotiateFlags": "0x00000000", "netlogonSecureChannelType": 0, "netlogonTrustAccountSid": null, "passwordType": null, "duration": 6850}})";

// timegm reads the fields as UTC, so the result does not depend on the test machine's time zone.
uint32_t utc(int y, int mo, int d, int h, int mi, int s)
{
    struct tm t { };
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    return static_cast<uint32_t>(timegm(&t));
}

// Replaces only the first match, and fails the test when from is absent so an edited fixture
// cannot quietly turn a case into a no-op.
std::string replaced(std::string line, const std::string& from, const std::string& to)
{
    size_t at = line.find(from);
    EXPECT_NE(std::string::npos, at) << from;
    if (at != std::string::npos)
        line.replace(at, from.size(), to);
    return line;
}

// A Kerberos success like KRB_OK for another user, address and time.
std::string krb_line(const std::string& user, const std::string& remote, const std::string& stamp)
{
    // becameAccount is what is replaced, so the user reported comes from that field and not from
    // clientAccount.
    std::string line
        = replaced(KRB_OK, "\"becameAccount\": \"alice\"", "\"becameAccount\": \"" + user + "\"");
    line = replaced(line, "ipv4:10.204.0.1:53336", remote);
    return replaced(line, "2026-12-12T15:47:47.762808+0000", stamp);
}

TEST(SambaJson, SampleLinesMapToWindowsEvents)
{
    struct want {
        const char* what;
        const std::string* line;
        uint32_t id; // 0: not a logon
        std::vector<std::pair<size_t, std::string>> strings;
        uint32_t time;
    };
    // Only successful Kerberos and NTLM logons from a network address map to events, 4768 and 4776
    // of type 8; failures, authorization records, local unix: logons and NTLM without a
    // workstation are all skipped.
    const want wants[] = {
        { "Kerberos success", &KRB_OK, 4768,
            { { 0, "alice" }, { 1, "EXAMPLE" }, { 9, "::ffff:10.204.0.1" } },
            utc(2026, 12, 12, 15, 47, 47) },
        { "NTLM over LDAP", &LDAP_NTLM_OK, 4776, { { 1, "Administrator" }, { 2, "VM" } },
            utc(2026, 12, 12, 15, 47, 42) },
        { "NTLM over SMB", &SMB_NTLM_OK, 4776, { { 1, "alice" }, { 2, "VM" } },
            utc(2026, 12, 12, 15, 48, 4) },
        { "Kerberos wrong password", &KRB_WRONG_PASSWORD, 0, {}, 0 },
        { "Kerberos unknown user", &KRB_NO_SUCH_USER, 0, {}, 0 },
        { "NTLM wrong password", &SMB_NTLM_WRONG_PASSWORD, 0, {}, 0 },
        { "authorization record", &AUTHORIZATION, 0, {}, 0 },
        { "winbind for a local process (unix:)", &WINBIND_OK, 0, {}, 0 },
        { "NTLM without workstation name", &SMB_NTLM_NO_WORKSTATION, 0, {}, 0 },
    };
    for (const want& w : wants) {
        eventlog_event ev;
        int rc = eventlog_sambajson_map_line(*w.line, &ev);
        // map_line returns 1 for a mapped logon and 0 for a skipped line.
        ASSERT_EQ(w.id != 0 ? 1 : 0, rc) << w.what;
        if (rc != 1)
            continue;
        EXPECT_EQ(w.id, ev.event_id) << w.what;
        EXPECT_EQ(8, ev.event_type) << w.what;
        EXPECT_EQ(w.time, ev.time_generated) << w.what;
        for (const auto& [index, text] : w.strings) {
            ASSERT_LT(index, ev.strings.size()) << w.what;
            EXPECT_EQ(text, ev.strings[index]) << w.what << " string " << index;
        }
    }
}

TEST(SambaJson, AddressAccountAndTimeVariants)
{
    struct variant {
        const char* what;
        std::string line;
        int rc;
        size_t index;
        std::string text;
    };
    // Addresses lose their port: IPv4 becomes ::ffff:-mapped, loopback of either family becomes
    // ::1, and IPv6 stays as written; an address without a port or with junk rejects the line.
    // With becameAccount null the user comes from the principal before its @, and with
    // becameDomain null the domain is the principal's realm.
    const variant variants[] = {
        { "loopback IPv4 is the controller itself",
            krb_line("bob", "ipv4:127.0.0.1:5000", "2026-12-12T15:47:47Z"), 1, 9, "::1" },
        { "IPv6 loopback", krb_line("bob", "ipv6:::1:88", "2026-12-12T15:47:47Z"), 1, 9, "::1" },
        { "IPv6 client as written", krb_line("bob", "ipv6:fe80::5:4000", "2026-12-12T15:47:47Z"), 1,
            9, "fe80::5" },
        { "mapped IPv4 on an IPv6 socket",
            krb_line("bob", "ipv6:::ffff:10.9.8.7:88", "2026-12-12T15:47:47Z"), 1, 9,
            "::ffff:10.9.8.7" },
        { "no address",
            krb_line("bob", "ipv4:10.204.0.1:53336\", \"x\": \"", "2026-12-12T15:47:47Z"), 1, 9,
            "::ffff:10.204.0.1" },
        { "address without port", krb_line("bob", "ipv4:10.204.0.1", "2026-12-12T15:47:47Z"), 0, 0,
            "" },
        { "address with junk", krb_line("bob", "ipv4:10.204.0.1 x:88", "2026-12-12T15:47:47Z"), 0,
            0, "" },
        { "computer account kept for the pipeline",
            krb_line("WS1$", "ipv4:10.1.1.1:88", "2026-12-12T15:47:47Z"), 1, 0, "WS1$" },
        { "principal when the account is unknown",
            replaced(replaced(KRB_OK, "\"becameAccount\": \"alice\"", "\"becameAccount\": null"),
                "\"becameDomain\": \"EXAMPLE\"", "\"becameDomain\": null"),
            1, 0, "alice" },
        { "realm when the domain is unknown",
            replaced(KRB_OK, "\"becameDomain\": \"EXAMPLE\"", "\"becameDomain\": null"), 1, 1,
            "EXAMPLE.TEST" },
        { "netlogon pass-through is NTLM",
            replaced(
                replaced(SMB_NTLM_OK, "\"SMB2\"", "\"SamLogon\""), "\"NTLMSSP\"", "\"network\""),
            1, 2, "VM" },
        { "LDAP simple bind is not",
            replaced(replaced(LDAP_NTLM_OK, "\"NTLMSSP\"", "\"simple bind\""), "\"NTLMv2\"",
                "\"Plaintext\""),
            0, 0, "" },
        { "status missing", replaced(KRB_OK, "\"status\"", "\"state\""), 0, 0, "" },
        { "Authentication not an object", R"({"type": "Authentication", "Authentication": 5})", 0,
            0, "" },
        { "remote address a number", replaced(KRB_OK, "\"ipv4:10.204.0.1:53336\"", "7"), 0, 0, "" },
    };
    for (const variant& v : variants) {
        eventlog_event ev;
        int rc = eventlog_sambajson_map_line(v.line, &ev);
        EXPECT_EQ(v.rc, rc) << v.what;
        // Strings are compared only when both the expected and the actual result mapped the line.
        if (rc == 1 && v.rc == 1) {
            ASSERT_LT(v.index, ev.strings.size()) << v.what;
            EXPECT_EQ(v.text, ev.strings[v.index]) << v.what;
        }
    }

    // Time zones and an unreadable time (taken as now).
    struct stamp {
        const char* text;
        uint32_t want;
    };
    // Every readable stamp below is the same instant as noon UTC once its offset is applied, and a
    // stamp without a zone is read as UTC.
    uint32_t noon = utc(2026, 12, 12, 12, 0, 0);
    const stamp stamps[]
        = { { "2026-12-12T12:00:00.5+0000", noon }, { "2026-12-12T12:00:00Z", noon },
              { "2026-12-12T13:30:00+0130", noon }, { "2026-12-12T10:00:00-02:00", noon },
              { "2026-12-12T12:00:00", noon }, { "12/12/2026 12:00", 0 },
              { "2026-13-12T12:00:00Z", 0 }, { "2026-12-12T12:00:00+0000junk", 0 } };
    for (const stamp& s : stamps) {
        eventlog_event ev;
        uint32_t before = static_cast<uint32_t>(time(nullptr));
        ASSERT_EQ(1, eventlog_sambajson_map_line(krb_line("bob", "ipv4:10.1.1.1:88", s.text), &ev))
            << s.text;
        // want 0 marks an unreadable stamp, for which the mapper takes the current time, so only a
        // lower bound can be checked.
        if (s.want != 0)
            EXPECT_EQ(s.want, ev.time_generated) << s.text;
        else
            EXPECT_GE(ev.time_generated, before) << s.text;
    }
}

TEST(SambaJson, MalformedLinesAreSkipped)
{
    // Skipped: plain log text, half a line, an extra brace, JSON that is not an object, invalid
    // bytes, deep nesting, a logon lacking its other fields, a lone surrogate in a name, and a
    // valid line made longer by 70000 trailing spaces.
    const std::string bad[] = {
        "",
        "  ",
        "[2026/12/12 15:47:42.515726,  3] ../../auth/auth_log.c:635(log_authentication_event_json)",
        KRB_OK.substr(0, KRB_OK.size() / 2),
        KRB_OK + "}",
        "null",
        "[]",
        "\xff\xfe\x00\x01 garbage",
        std::string(200000, '['),
        "{\"type\": \"Authentication\", \"Authentication\": {\"status\": \"NT_STATUS_OK\"}}",
        replaced(KRB_OK, "alice", "al\\ud800ice"),
        "  " + KRB_OK.substr(2) + std::string(70000, ' '),
    };
    for (const std::string& line : bad) {
        eventlog_event ev;
        EXPECT_EQ(0, eventlog_sambajson_map_line(line, &ev)) << line.substr(0, 60);
    }
}

class SambaFileTest : public ::testing::Test {
protected:
    handle_ptr open_log()
    {
        handle_ptr h(eventlog_open_spec(("samba-json:" + path).c_str()));
        EXPECT_NE(nullptr, h) << strerror(errno);
        return h;
    }
    void append(const std::string& text, const std::string& to = "")
    {
        // O_CREAT here, unlike append_raw, since the Samba file need not exist before its first
        // line; to names another file such as the rotated one.
        int fd = ::open((to.empty() ? path : to).c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(static_cast<ssize_t>(text.size()), write(fd, text.data(), text.size()));
        close(fd);
    }
    std::vector<uint32_t> ids_of(const std::vector<eventlog_record_view>& records)
    {
        std::vector<uint32_t> out;
        for (const auto& v : records)
            out.push_back(v.event_id);
        return out;
    }

    temp_dir dir;
    std::string path = dir.file("auth_json.log");
};

TEST_F(SambaFileTest, PresentsTheLogonsOfTheFileAsRecords)
{
    for (const std::string* line : { &LDAP_NTLM_OK, &KRB_OK, &KRB_OK_RETRY, &KRB_WRONG_PASSWORD,
             &KRB_OK_LATER, &SMB_NTLM_OK, &AUTHORIZATION, &SMB_NTLM_WRONG_PASSWORD, &WINBIND_OK,
             &SMB_NTLM_NO_WORKSTATION, &KRB_NO_SUCH_USER })
        append(*line + "\n");
    handle_ptr h = open_log();
    uint32_t oldest = 0;
    uint32_t count = 0;
    ASSERT_EQ(0, eventlog_get_oldest(h.get(), &oldest));
    ASSERT_EQ(0, eventlog_get_count(h.get(), &count));
    EXPECT_EQ(1u, oldest);
    // Eleven lines give four records: the retry merges with the success before it, and failures
    // and other skipped lines add nothing.
    EXPECT_EQ(4u, count);
    // The kinit retry is the same logon; the one 8 s later is a new one.
    read_result r = read_once(h.get(), EVENTLOG_SEEK_READ, 1);
    ASSERT_EQ(0, r.rc);
    EXPECT_EQ((std::vector<uint32_t> { 4776, 4768, 4768, 4776 }), ids_of(r.records));
    for (uint32_t i = 0; i < r.records.size(); ++i) {
        EXPECT_EQ(i + 1, r.records[i].record_number);
        EXPECT_EQ(8, r.records[i].event_type);
    }
    // Record 3 is the later Kerberos logon, with its own time.
    EXPECT_EQ(utc(2026, 12, 12, 15, 47, 55), r.records[2].time_generated);
    EXPECT_EQ(
        EVENTLOG_ERROR_INSUFFICIENT_BUFFER, read_once(h.get(), EVENTLOG_SEEK_READ, 2, 64).error);
    // With four records, 5 is the next number and gives end of file, and 6 is invalid, as with the
    // record file.
    EXPECT_EQ(EVENTLOG_ERROR_HANDLE_EOF, read_once(h.get(), EVENTLOG_SEEK_READ, 5).error);
    EXPECT_EQ(EINVAL, read_once(h.get(), EVENTLOG_SEEK_READ, 6).error);
}

TEST_F(SambaFileTest, FollowsAppendsAndWaitsForWholeLines)
{
    handle_ptr h = open_log(); // Samba has not written anything yet
    ASSERT_NE(nullptr, h);
    uint32_t oldest = 0;
    uint32_t count = 9;
    ASSERT_EQ(0, eventlog_get_oldest(h.get(), &oldest));
    ASSERT_EQ(0, eventlog_get_count(h.get(), &count));
    EXPECT_EQ(1u, oldest);
    EXPECT_EQ(0u, count);
    platform_event_ptr ev = event_create(false, false);
    ASSERT_EQ(0, eventlog_notify_change(h.get(), ev.get()));
    // Signalled once at registration although nothing has been written.
    EXPECT_EQ(EVENT_SIGNALLED, event_wait(ev.get(), 1000));

    // 300 bytes leave the line unfinished: the change is signalled, but no record appears until
    // the line feed arrives.
    append(KRB_OK.substr(0, 300));
    EXPECT_EQ(EVENT_SIGNALLED, event_wait(ev.get(), 5000));
    EXPECT_EQ(EVENTLOG_ERROR_HANDLE_EOF, read_once(h.get(), EVENTLOG_SEEK_READ, 1).error);
    append(KRB_OK.substr(300) + "\n");
    EXPECT_EQ(EVENT_SIGNALLED, event_wait(ev.get(), 5000));
    read_result r = read_once(h.get(), EVENTLOG_SEEK_READ, 1);
    ASSERT_EQ(0, r.rc);
    ASSERT_EQ(1u, r.records.size());
    EXPECT_EQ("alice", r.records[0].strings[0]);

    // Noise between logons costs nothing but itself.
    append("garbage\n{\"type\": 1}\n" + std::string(100000, 'x') + "\n" + SMB_NTLM_OK + "\n");
    std::vector<eventlog_record_view> rest = read_rest(h.get());
    EXPECT_EQ((std::vector<uint32_t> { 4776 }), ids_of(rest));
    h.reset();
}

TEST_F(SambaFileTest, FollowsRotationAndTruncation)
{
    append(krb_line("a", "ipv4:10.0.0.1:88", "2026-12-12T10:00:00Z") + "\n");
    handle_ptr h = open_log();
    // The handle's sequential position is now after the first logon, and the steps below read on
    // from there.
    EXPECT_EQ((std::vector<std::string> { "a" }), users_of(read_rest(h.get()), 0));

    // Samba renames the full file and starts a new one; lines written to the
    // old one before the switch are not lost.
    append(krb_line("b", "ipv4:10.0.0.1:88", "2026-12-12T10:01:00Z") + "\n");
    std::string old = path + ".old";
    ASSERT_EQ(0, rename(path.c_str(), old.c_str()));
    append(krb_line("c", "ipv4:10.0.0.1:88", "2026-12-12T10:02:00Z"), old); // no line feed
    // The rotated file's last line has no line feed and nothing exists at the path yet, so only
    // the complete line is returned.
    EXPECT_EQ((std::vector<std::string> { "b" }), users_of(read_rest(h.get()), 0));
    append(krb_line("d", "ipv4:10.0.0.1:88", "2026-12-12T10:03:00Z") + "\n");
    // Once a new file exists at the path, the old file's unfinished last line is taken as it
    // stands, and reading goes on at the start of the new file.
    EXPECT_EQ((std::vector<std::string> { "c", "d" }), users_of(read_rest(h.get()), 0));

    // Cut to nothing (copytruncate) and written again.
    ASSERT_EQ(0, truncate(path.c_str(), 0));
    append(krb_line("e", "ipv4:10.0.0.1:88", "2026-12-12T10:04:00Z") + "\n");
    EXPECT_EQ((std::vector<std::string> { "e" }), users_of(read_rest(h.get()), 0));
    uint32_t count = 0;
    ASSERT_EQ(0, eventlog_get_count(h.get(), &count));
    // Record numbers keep rising across rotation and truncation and are never reused, so five
    // logons give a count of 5.
    EXPECT_EQ(5u, count);
}

} // namespace
