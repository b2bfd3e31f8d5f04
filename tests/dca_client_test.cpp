// The agent side of the agent-collector protocol: the DATA payload encoder
// (byte layout, the room of the string area, round trip through the
// collector's decoder) and the client against a collector played by the
// test on 127.0.0.1 (handshake, encrypted DATA, reconnects, coll-list set-up).
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "service/agent/dca_client.h"
#include "service/agent/dca_frame.h"
#include "service/agent/dca_pipeline.h"
#include "service/core/crypto.h"
#include "service/core/log.h"
#include "tests/test_util.h"
#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// Lower-case hex of n bytes, high nibble first, for comparing payloads with fixed strings.
std::string to_hex(const uint8_t* p, size_t n)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

// The times and logon type are fixed, so records built from the same strings encode to the same
// bytes, as the worked example needs.
userinfo make_record(std::optional<std::string> user, std::optional<std::string> domain,
    std::optional<std::string> ip)
{
    userinfo rec;
    rec.user = std::move(user);
    rec.domain = std::move(domain);
    rec.wrkst_ip = std::move(ip);
    rec.create_time = 1797090467;
    rec.expire_time = 1797091067;
    rec.logon_type = 2;
    return rec;
}

// Encodes into a buffer of DCA_DATA_MAX bytes, the size the encoder insists on, and trims it to
// the returned length; a failure fails the check and yields an empty vector. When info is given,
// it receives what the encoder did, such as whether it cut a string.
std::vector<uint8_t> encode(const userinfo& rec, dca_encoded* info = nullptr)
{
    std::vector<uint8_t> buf(DCA_DATA_MAX);
    int n = dca_frame_encode_data(rec, buf.data(), buf.size(), info);
    EXPECT_GT(n, 0);
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buf;
}

// --- the encoder ---------------------------------------------------------------

// The worked example of doc/agent_protocol.md. Both byte strings were
// computed by an independent Python model of the layout and of the cipher
// (MD5 of the password's first 11 UTF-16LE bytes, RC4 from a fresh key
// stream), not by this code.
const char* const EXAMPLE_PLAIN
    = "00000000a36c1d6bfb6e1d6b02000000000000000000000022000000ffffffffffffffff0c000000"
      "61006c006900630065000000310030002e003200300034002e0030002e0031000000650078006100"
      "6d0070006c0065002e0074006500730074000000";
const char* const EXAMPLE_CIPHER
    = "abeebd72294b55796746c048432ec8bcea7aa6050423db6c646536cfa576b8d7352bae85dd49d40c"
      "651d220f4f819322cc6a61549792528400ad597de052dbc1e048b2e732d7cb1cdd688b0bf644f134"
      "7e0d39c8e7ad9eac2c10ff141ad42cb2f895dfd4";

// The DATA header is built from the payload size, and the same buffer is then overwritten with a
// REQUEST handshake; both are compared with fixed bytes. A fresh handle then encrypts the payload
// in place into the fixed ciphertext.
TEST(DcaFrame, EncodesTheWorkedExample)
{
    userinfo rec = make_record("alice", "example.test", "10.204.0.1");
    std::vector<uint8_t> p = encode(rec);
    EXPECT_EQ(to_hex(p.data(), p.size()), EXAMPLE_PLAIN);

    uint8_t hdr[DCA_HEADER_LEN];
    dca_frame_encode_data_header(DCA_ENC_RC4, static_cast<uint32_t>(p.size()), hdr);
    EXPECT_EQ(to_hex(hdr, sizeof hdr), "030000000200000064000000");
    dca_frame_encode_handshake(DCA_MSG_REQUEST, DCA_ENC_RC4, hdr);
    EXPECT_EQ(to_hex(hdr, sizeof hdr), "010000000102000000000000");

    crypto_handle_ptr c(crypto_open());
    ASSERT_TRUE(c);
    auto n = static_cast<uint32_t>(p.size());
    ASSERT_EQ(crypto_encrypt_data(c.get(), p.data(), &n), 0);
    EXPECT_EQ(to_hex(p.data(), p.size()), EXAMPLE_CIPHER);
}

TEST(DcaFrame, RoundTripThroughTheCollectorDecoder)
{
    struct rt_case {
        const char* name;
        userinfo rec;
    };
    userinfo full = make_record("bob", "corp.example", "10.0.0.5");
    full.usergroup = "Domain Users";
    full.wrkst_name = "WS042";
    full.flags = USERINFO_LOGOFF_REPORT;
    full.logon_type = 5;
    // Non-ASCII names, one of them outside the BMP, check that the decoder gives back the UTF-8
    // the encoder was given.
    userinfo wide = make_record("J\xc3\xb6rg \xf0\x9f\x98\x80", "\xe4\xbe\x8b.test", "10.0.0.6");
    userinfo empty = make_record("", "", "");
    userinfo bare = make_record(std::nullopt, std::nullopt, std::nullopt);
    bare.create_time = -5; // as it came: the head carries it unchanged
    const rt_case cases[] = {
        { "every field", full },
        { "non-ASCII and a surrogate pair", wide },
        { "empty strings are present", empty },
        { "nothing present", bare },
    };
    for (const rt_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> p = encode(c.rec);
        dca_decoded d;
        ASSERT_EQ(dca_frame_decode_data(p.data(), p.size(), &d), 0);
        EXPECT_EQ(d.head.create_time, c.rec.create_time);
        EXPECT_EQ(d.head.expire_time, c.rec.expire_time);
        EXPECT_EQ(d.head.logon_type, c.rec.logon_type);
        EXPECT_EQ(d.head.flags, c.rec.flags);
        // The pointers are indexed by field number, so their order must match the dca_field
        // indices the decoder uses; a present string, even an empty one, must come back OK and
        // equal, and an absent one as ABSENT.
        const std::optional<std::string>* fields[DCA_FIELD_COUNT]
            = { &c.rec.user, &c.rec.domain, &c.rec.usergroup, &c.rec.wrkst_name, &c.rec.wrkst_ip };
        for (int f = 0; f < DCA_FIELD_COUNT; ++f) {
            if (*fields[f]) {
                EXPECT_EQ(d.status[f], DCA_STR_OK) << f;
                EXPECT_EQ(d.text[f], **fields[f]) << f;
            } else {
                EXPECT_EQ(d.status[f], DCA_STR_ABSENT) << f;
            }
        }
    }
}

TEST(DcaFrame, StringAreaRoomAndCuttingRule)
{
    const std::string smile = "\xf0\x9f\x98\x80"; // two UTF-16 units
    struct room_case {
        const char* name;
        std::string user;
        std::optional<std::string> group;
        std::string want_user;
        std::optional<std::string> want_group; // nullopt: absent
        bool cut;
        size_t len;
    };
    // The string area holds 5120 UTF-16 units, and each string takes its units plus a NUL: 5119
    // u's fill it; 5000 u's take 5001, leaving 119, so the group is cut to 118 plus its NUL; 5118
    // u's leave one unit, room only for an empty group, which counts as cut; 5118 u's and a
    // two-unit pair would need 5121, so the pair is dropped whole and one unit, two bytes, stays
    // unused.
    const room_case cases[] = {
        { "user fills the area exactly", std::string(5119, 'u'), "g", std::string(5119, 'u'),
            std::nullopt, false, DCA_DATA_MAX },
        { "user longer than the area is cut", std::string(6000, 'u'), "g", std::string(5119, 'u'),
            std::nullopt, true, DCA_DATA_MAX },
        { "group cut to the room left", std::string(5000, 'u'), std::string(200, 'g'),
            std::string(5000, 'u'), std::string(118, 'g'), true, DCA_DATA_MAX },
        { "one unit left: an empty group", std::string(5118, 'u'), "gg", std::string(5118, 'u'),
            std::string(), true, DCA_DATA_MAX },
        { "a surrogate pair is not split", std::string(5118, 'u') + smile, std::nullopt,
            std::string(5118, 'u'), std::nullopt, true, DCA_DATA_MAX - 2 },
    };
    for (const room_case& c : cases) {
        SCOPED_TRACE(c.name);
        userinfo rec = make_record(c.user, "example.test", "10.0.0.5");
        rec.usergroup = c.group;
        rec.wrkst_name = "WS1";
        dca_encoded info;
        std::vector<uint8_t> p = encode(rec, &info);
        EXPECT_EQ(p.size(), c.len);
        EXPECT_EQ(info.cut, c.cut);
        dca_decoded d;
        ASSERT_EQ(dca_frame_decode_data(p.data(), p.size(), &d), 0);
        // In every case the user string sits at offset 0 of the area.
        EXPECT_EQ(d.head.off[DCA_FIELD_USER], 0);
        EXPECT_EQ(d.text[DCA_FIELD_USER], c.want_user);
        if (c.want_group) {
            EXPECT_EQ(d.status[DCA_FIELD_GROUP], DCA_STR_OK);
            EXPECT_EQ(d.text[DCA_FIELD_GROUP], *c.want_group);
        } else {
            EXPECT_EQ(d.head.off[DCA_FIELD_GROUP], DCA_OFF_ABSENT);
        }
        // Everything after a cut, or after the area is full, is left out.
        for (dca_field f : { DCA_FIELD_WRKST_NAME, DCA_FIELD_WRKST_IP, DCA_FIELD_DOMAIN })
            EXPECT_EQ(d.head.off[f], DCA_OFF_ABSENT) << f;
    }

    // A string ends at an embedded NUL, as the receiver will read it.
    userinfo rec = make_record(std::string("ab\0cd", 5), "d", "10.0.0.5");
    dca_encoded info;
    std::vector<uint8_t> p = encode(rec, &info);
    EXPECT_EQ(p.size(), DCA_DATA_HEAD_LEN + 2 * (3 + 2 + 9));
    EXPECT_EQ(*info.text[DCA_FIELD_USER], "ab");

    // A buffer one byte short of DCA_DATA_MAX is refused even though this record needs far less.
    uint8_t small[DCA_DATA_MAX - 1];
    EXPECT_EQ(dca_frame_encode_data(rec, small, sizeof small, nullptr), -1);
}

// --- the client against a collector played by the test --------------------------

// Accepts connections one at a time on 127.0.0.1, answers each REQUEST with
// `response` (nothing and a close when it is empty), then reads DATA
// messages until the agent closes, decrypting and decoding each.
class fake_collector {
public:
    // Port 0 lets the system choose a free port, which listen_on stores in port_; the serving
    // thread starts only once the socket listens.
    explicit fake_collector(std::vector<uint8_t> response = default_response())
        : response_(std::move(response))
    {
        listen_on(0);
        thread_ = std::thread([this] { run(); });
    }

    // stop_ is set before the join; the 20 ms polls in run() and read_exact() see it and return,
    // which lets the join finish.
    ~fake_collector()
    {
        stop_.store(true);
        thread_.join();
        close_listener();
    }

    // The RESPONSE that completes the agent's handshake;
    // RefusedHandshakeClosesAndTheMonitorTriesAgain passes other responses instead.
    static std::vector<uint8_t> default_response()
    {
        std::vector<uint8_t> r(DCA_HEADER_LEN);
        dca_frame_encode_handshake(DCA_MSG_RESPONSE, DCA_ENC_RC4, r.data());
        return r;
    }

    uint16_t port() const { return port_; }

    // The collector goes away: listening stops and the current connection
    // is closed. up() listens again on the same port.
    void down()
    {
        std::lock_guard<std::mutex> lock(mu_);
        close_listener();
        // drop_ is looked at only when read_exact finds nothing to read within a poll, so the open
        // connection closes after its next idle 20 ms.
        drop_ = true;
    }
    void up()
    {
        std::lock_guard<std::mutex> lock(mu_);
        // SO_REUSEADDR, set in listen_on, lets the old port be bound again after down().
        listen_on(port_);
    }
    // Closes the current connection only.
    void drop()
    {
        std::lock_guard<std::mutex> lock(mu_);
        drop_ = true;
    }

    int connections()
    {
        std::lock_guard<std::mutex> lock(mu_);
        return connections_;
    }
    std::vector<std::vector<uint8_t>> requests()
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Copies are returned under the lock because the serving thread keeps appending.
        return requests_;
    }

    // Waits until at least n records have arrived; returns them all.
    std::vector<dca_decoded> wait_records(size_t n, std::chrono::milliseconds timeout = 5s)
    {
        std::unique_lock<std::mutex> lock(mu_);
        // Returns whatever has arrived when the wait ends, which may be fewer than n; a 0 ms
        // timeout gives a snapshot without waiting.
        cv_.wait_for(lock, timeout, [&] { return records_.size() >= n; });
        return records_;
    }
    std::vector<dca_header> headers()
    {
        std::lock_guard<std::mutex> lock(mu_);
        return headers_;
    }

private:
    void listen_on(uint16_t port)
    {
        lfd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(listen(lfd_, 10), 0);
        socklen_t len = sizeof a;
        getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    void close_listener()
    {
        // An lfd_ of -1 means there is no listener, which run() waits out in 5 ms sleeps.
        if (lfd_ >= 0)
            close(lfd_);
        lfd_ = -1;
    }

    // Reads exactly n bytes unless stopped or dropped; false then or on EOF.
    bool read_exact(int fd, uint8_t* p, size_t n)
    {
        // stop_ and drop_ are checked only when poll finds nothing to read for 20 ms, so bytes
        // already sent are still read before a drop takes effect; recv returning 0 at EOF, or an
        // error, ends the read with false.
        size_t got = 0;
        while (got < n) {
            pollfd pfd { fd, POLLIN, 0 };
            if (poll(&pfd, 1, 20) == 0) {
                std::lock_guard<std::mutex> lock(mu_);
                if (stop_.load() || drop_)
                    return false;
                continue;
            }
            ssize_t r = recv(fd, p + got, n - got, 0);
            if (r <= 0)
                return false;
            got += static_cast<size_t>(r);
        }
        return true;
    }

    void serve(int fd)
    {
        // The REQUEST header is stored before any answer, so a test can check it even when the
        // response is empty and the connection closes at once.
        uint8_t req[DCA_HEADER_LEN];
        if (!read_exact(fd, req, sizeof req))
            return;
        {
            std::lock_guard<std::mutex> lock(mu_);
            requests_.emplace_back(req, req + sizeof req);
        }
        if (response_.empty())
            return;
        // The first bytes alone, the rest with trailing bytes the agent must
        // ignore: a response may arrive in pieces.
        send(fd, response_.data(), 5, MSG_NOSIGNAL);
        std::this_thread::sleep_for(10ms);
        std::vector<uint8_t> rest(response_.begin() + 5, response_.end());
        rest.insert(rest.end(), { 0xee, 0xee, 0xee });
        send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        // One handle serves every DATA message of the connection, since each decrypt call starts a
        // fresh key stream.
        crypto_handle_ptr c(crypto_open());
        for (;;) {
            uint8_t raw[DCA_HEADER_LEN];
            if (!read_exact(fd, raw, sizeof raw))
                return;
            dca_header h = dca_frame_decode_data_header(raw);
            std::vector<uint8_t> payload(h.data_len);
            // A length beyond DCA_DATA_MAX, or a short read, ends the connection.
            if (h.data_len > DCA_DATA_MAX || !read_exact(fd, payload.data(), payload.size()))
                return;
            auto n = h.data_len;
            crypto_decrypt_data(c.get(), payload.data(), &n);
            dca_decoded d;
            EXPECT_EQ(dca_frame_decode_data(payload.data(), payload.size(), &d), 0);
            // The header and the record are stored together under the lock, and notify_all wakes
            // wait_records.
            std::lock_guard<std::mutex> lock(mu_);
            headers_.push_back(h);
            records_.push_back(d);
            cv_.notify_all();
        }
    }

    void run()
    {
        // lfd_ is copied under the lock because down() and up() change it from the test thread.
        while (!stop_.load()) {
            int lfd;
            {
                std::lock_guard<std::mutex> lock(mu_);
                lfd = lfd_;
            }
            pollfd pfd { lfd, POLLIN, 0 };
            // With no listener, or no pending connection within 20 ms, the loop sleeps and checks
            // stop_ again.
            if (lfd < 0 || poll(&pfd, 1, 20) <= 0) {
                std::this_thread::sleep_for(5ms);
                continue;
            }
            int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            {
                // Each accepted connection is counted and clears any drop_ left from the one
                // before; connections are served one at a time on this thread.
                std::lock_guard<std::mutex> lock(mu_);
                ++connections_;
                drop_ = false;
            }
            serve(fd);
            close(fd);
        }
    }

    std::vector<uint8_t> response_;
    int lfd_ = -1;
    uint16_t port_ = 0;
    // stop_ is atomic because run() reads it without mu_; drop_, the counters and the collected
    // vectors are guarded by mu_.
    std::atomic<bool> stop_ { false };
    std::mutex mu_;
    std::condition_variable cv_;
    bool drop_ = false;
    int connections_ = 0;
    std::vector<std::vector<uint8_t>> requests_;
    std::vector<dca_decoded> records_;
    std::vector<dca_header> headers_;
    std::thread thread_;
};

coll_node collector(std::optional<std::string> name, int32_t port)
{
    coll_node n;
    n.name = std::move(name);
    n.port = port;
    return n;
}

// Polls pred every 10 ms until the deadline, then checks once more, so a condition met just at the
// deadline still counts.
template <typename Pred> bool eventually(Pred pred, std::chrono::milliseconds timeout = 5s)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred())
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return pred();
}

class DcaClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each test gets its own log in the temporary directory; the monitor interval is cut to 50
        // ms so reconnects happen within a test's waits.
        ASSERT_EQ(0,
            log_int(dir.file("zirk.log").c_str(), dir.file("zirk.log1").c_str(),
                dir.file("logging_events.log").c_str(), dir.file("logging_events.log1").c_str()));
        dca_client_set_monitor_interval_ms(50);
    }

    void TearDown() override
    {
        // fini comes before the join because the monitor thread runs while the client is
        // initialized; the interval is then put back to 60000 ms.
        if (dca_client_is_initialized())
            dca_client_fini();
        if (monitor.joinable())
            monitor.join();
        dca_client_set_monitor_interval_ms(60000);
        log_close();
    }

    void start(const std::vector<coll_node>& list)
    {
        // The client is initialized before the monitor thread starts, because a monitor started
        // after fini returns at once, as InitAndFiniOutOfOrderAreRefused shows.
        ASSERT_EQ(dca_client_init(list), 0);
        monitor = std::thread(monitor_dcaserver_workerthread, nullptr);
    }

    static void send_all(const userinfo& rec)
    {
        // dcaclient_send_all is called with dcaclient_lock() held.
        std::lock_guard<std::mutex> lock(dcaclient_lock());
        dcaclient_send_all(rec);
    }

    std::string log_text() { return read_utf16le_file(dir.file("zirk.log")); }
    // Counts the occurrences of msg in the whole log, which grows over the test, so the counts are
    // cumulative.
    size_t logged(const std::string& msg) { return count_of(log_text(), msg); }

    temp_dir dir;
    std::thread monitor;
};

TEST_F(DcaClientTest, HandshakeThenOneEncryptedMessagePerRecord)
{
    fake_collector c;
    start({ collector("127.0.0.1", c.port()) });
    ASSERT_TRUE(eventually([] { return dca_client_connected_count() == 1; }));
    std::vector<std::vector<uint8_t>> req = c.requests();
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(to_hex(req[0].data(), req[0].size()), "010000000102000000000000");
    EXPECT_EQ(logged("dcaclient_peer_handshake: peer handshake completed successfully\n"), 1u);
    // The connect message comes from monitor_dcaserver_workerthread, so the monitor makes the
    // first connection as well as the later ones.
    EXPECT_EQ(logged("monitor_dcaserver_workerthread: collector  connected again 127.0.0.1\n"), 1u);

    send_all(make_record("alice", "example.test", "10.204.0.1"));
    std::vector<dca_decoded> got = c.wait_records(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text[DCA_FIELD_USER], "alice");
    EXPECT_EQ(got[0].text[DCA_FIELD_WRKST_IP], "10.204.0.1");
    EXPECT_EQ(c.headers()[0].enc_type, DCA_ENC_RC4);
    // This is the same record as in the worked example, so the DATA length equals that payload's
    // size.
    EXPECT_EQ(c.headers()[0].data_len, 100u);
    EXPECT_EQ(c.connections(), 1) << "one connection serves every record";
}

TEST_F(DcaClientTest, RefusedHandshakeClosesAndTheMonitorTriesAgain)
{
    struct refusal {
        const char* name;
        std::vector<uint8_t> response;
        const char* message;
    };
    std::vector<uint8_t> clear(DCA_HEADER_LEN);
    dca_frame_encode_handshake(DCA_MSG_RESPONSE, DCA_ENC_CLEAR, clear.data());
    std::vector<uint8_t> request(DCA_HEADER_LEN);
    dca_frame_encode_handshake(DCA_MSG_REQUEST, DCA_ENC_RC4, request.data());
    // Each refusal closes the connection, and with the 50 ms monitor interval a second connection
    // follows; fini and a join in each case let start() run again, since a second init is refused.
    const refusal cases[] = {
        { "other encryption", clear, "dcaclient_receive_response: encryption type mismatched\n" },
        { "not a RESPONSE", request, "dcaclient_receive_response: Invalid RESPONSE Header\n" },
        { "closed at once", {}, "dcaclient_receive_response: connection closed\n" },
    };
    for (const refusal& r : cases) {
        SCOPED_TRACE(r.name);
        fake_collector c(r.response);
        start({ collector("127.0.0.1", c.port()) });
        ASSERT_TRUE(eventually([&] { return c.connections() >= 2; })) << "retried by the monitor";
        EXPECT_EQ(dca_client_connected_count(), 0);
        EXPECT_GE(logged(r.message), 1u);
        EXPECT_GE(logged("dcaclient_peer_handshake: RESPONSE couldn't received\n"), 1u);
        dca_client_fini();
        monitor.join();
    }
}

TEST_F(DcaClientTest, LostConnectionIsReplacedAtOnceAndTheRecordSentAgain)
{
    fake_collector c;
    start({ collector("127.0.0.1", c.port()) });
    ASSERT_TRUE(eventually([] { return dca_client_connected_count() == 1; }));
    send_all(make_record("alice", "example.test", "10.0.0.1"));
    ASSERT_EQ(c.wait_records(1).size(), 1u);

    // The collector closes the connection (a restart, say); the next record
    // finds it closed, reconnects and arrives on the new connection.
    c.drop();
    // The 100 ms let the collector's 20 ms poll notice the drop and close; the next send finds the
    // connection closed, reconnects at once and sends bob on the new connection.
    std::this_thread::sleep_for(100ms);
    send_all(make_record("bob", "example.test", "10.0.0.2"));
    std::vector<dca_decoded> got = c.wait_records(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].text[DCA_FIELD_USER], "bob");
    EXPECT_EQ(c.connections(), 2);
    EXPECT_EQ(dca_client_connected_count(), 1);
}

TEST_F(DcaClientTest, CollectorDownIsLeftToTheMonitorAndNothingIsQueued)
{
    dca_client_set_monitor_interval_ms(60000); // the monitor stays out of the way
    fake_collector c;
    start({ collector("127.0.0.1", c.port()) });
    ASSERT_TRUE(eventually([] { return dca_client_connected_count() == 1; }));

    c.down();
    std::this_thread::sleep_for(100ms);
    send_all(make_record("lost1", "example.test", "10.0.0.1")); // reconnect refused
    EXPECT_EQ(dca_client_connected_count(), 0);
    // The send path tries one reconnect, for the first lost record only; after that the collector
    // counts as down and later sends skip it without trying, even once it listens again, until the
    // monitor reconnects it.
    EXPECT_EQ(logged("dcaclient_send_data: collector has closed the connection\n"), 1u);
    EXPECT_EQ(logged("net_open: server couldnt connected: 111\n"), 1u);
    send_all(make_record("lost2", "example.test", "10.0.0.2")); // skipped
    EXPECT_EQ(logged("net_open: server couldnt connected: 111\n"), 1u) << "no attempt for it";

    c.up();
    send_all(make_record("lost3", "example.test", "10.0.0.3")); // still skipped
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(c.connections(), 1);
    EXPECT_TRUE(c.wait_records(1, 0ms).empty()) << "records for a collector that is down are lost";
}

TEST_F(DcaClientTest, MonitorReconnectsWithinItsInterval)
{
    fake_collector c;
    start({ collector("127.0.0.1", c.port()) });
    ASSERT_TRUE(eventually([] { return dca_client_connected_count() == 1; }));
    c.down();
    std::this_thread::sleep_for(50ms);
    send_all(make_record("lost", "example.test", "10.0.0.1"));
    ASSERT_EQ(dca_client_connected_count(), 0);
    c.up();
    // With the 50 ms interval the monitor reconnects well within 2 s; the connect message then
    // appears twice, once for the first connection and once for this one.
    ASSERT_TRUE(eventually([] { return dca_client_connected_count() == 1; }, 2s));
    EXPECT_EQ(logged("monitor_dcaserver_workerthread: collector  connected again 127.0.0.1\n"), 2u);
    send_all(make_record("back", "example.test", "10.0.0.2"));
    std::vector<dca_decoded> got = c.wait_records(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text[DCA_FIELD_USER], "back");
}

TEST_F(DcaClientTest, FirstUnusableEntryEndsTheSetUp)
{
    struct bad_entry {
        const char* name;
        coll_node node;
    };
    // Each bad entry sits between two working collectors: the first one connects, the bad entry's
    // set-up fails once, and the entry after it gets no network context, so it is never dialled.
    const bad_entry cases[] = {
        { "host name", collector("collector.example", 5566) },
        { "no name", collector(std::nullopt, 0) },
        { "bad octet", collector("10.0.0.256", 5566) },
        { "port 0", collector("127.0.0.1", 0) },
        { "port beyond 16 bits", collector("127.0.0.1", 70000) },
    };
    for (const bad_entry& b : cases) {
        SCOPED_TRACE(b.name);
        fake_collector first;
        fake_collector after;
        // Every case of the loop shares one log, so counts are taken relative to their values
        // before start().
        size_t before = logged("dcaclient_net_init: network context couldnt initialized\n");
        size_t missing = logged("dcaclient_net_open: network context is not initialized yet\n");
        start(
            { collector("127.0.0.1", first.port()), b.node, collector("127.0.0.1", after.port()) });
        ASSERT_TRUE(eventually([] { return dca_client_connected_count() == 1; }));
        EXPECT_EQ(logged("dcaclient_net_init: network context couldnt initialized\n"), before + 1);
        // Two passes at least: the two entries without a context fail each.
        ASSERT_TRUE(eventually([&] {
            return logged("dcaclient_net_open: network context is not initialized yet\n")
                >= missing + 4;
        }));
        EXPECT_EQ(after.connections(), 0);
        EXPECT_EQ(first.connections(), 1);
        dca_client_fini();
        monitor.join();
    }
}

TEST_F(DcaClientTest, InitAndFiniOutOfOrderAreRefused)
{
    // fini before init only logs; init with an empty list succeeds, and a second init returns -1
    // without undoing the first.
    dca_client_fini();
    EXPECT_EQ(logged("dca_client_fini: DCA Client is not Initialized\n"), 1u);
    ASSERT_EQ(dca_client_init({}), 0);
    EXPECT_EQ(dca_client_is_initialized(), 1);
    EXPECT_EQ(dca_client_init({}), -1);
    EXPECT_EQ(logged("dca_client_init: DCA Client is already Initialized\n"), 1u);
    dca_client_fini();
    EXPECT_EQ(dca_client_is_initialized(), 0);
    // A monitor started after fini returns at once.
    monitor_dcaserver_workerthread(nullptr);
}

TEST_F(DcaClientTest, LogoffReportGoesOutOncePerAddressAdditionalFirst)
{
    fake_collector c;
    start({ collector("127.0.0.1", c.port()) });
    ASSERT_TRUE(eventually([] { return dca_client_connected_count() == 1; }));
    // Two additional addresses are added to the record; dca_remove_userinfo_dcaclient takes the
    // record and sends one logoff report per address, the additional ones in the order they were
    // added and the primary one last, each with the same user and flag.
    userinfo_ptr rec = userdb_allocate_userinfo();
    *rec = make_record("alice", "example.test", "10.0.0.1");
    rec->flags = USERINFO_LOGOFF_REPORT;
    userdb_add_additional_ip(*rec, "10.0.0.2");
    userdb_add_additional_ip(*rec, "10.0.0.3");
    ASSERT_EQ(dca_remove_userinfo_dcaclient(std::move(rec)), 0);
    std::vector<dca_decoded> got = c.wait_records(3);
    ASSERT_EQ(got.size(), 3u);
    const char* order[] = { "10.0.0.2", "10.0.0.3", "10.0.0.1" };
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(got[i].text[DCA_FIELD_WRKST_IP], order[i]);
        EXPECT_EQ(got[i].head.flags, USERINFO_LOGOFF_REPORT);
        EXPECT_EQ(got[i].text[DCA_FIELD_USER], "alice");
    }
}

} // namespace
