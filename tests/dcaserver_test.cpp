// The collector side of the agent-collector protocol: the payload decoder's
// checks, and the server on a real user table with agents played by the
// test from distinct loopback addresses (127.0.0.x, bound before connect).
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "service/agent/dca_client.h"
#include "service/agent/dca_frame.h"
#include "service/agent/dca_pipeline.h"
#include "service/agent/dcaserver.h"
#include "service/core/crypto.h"
#include "service/core/threadpool.h"
#include "tests/userstore_fixture.h"
#include <arpa/inet.h>

namespace {

using namespace std::chrono_literals;

// Polls the predicate every 10 ms until the deadline, then checks it once more, so a condition
// that turns true during the last sleep still counts. It returns false only when that final check
// fails too.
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

// A null argument leaves that field at its default, which lets a caller build a record with no
// user, domain or address. The times are fixed, so expire_time is always create_time + 600.
userinfo record(const char* user, const char* domain, const char* ip, int32_t flags = 0)
{
    userinfo rec;
    if (user != nullptr)
        rec.user = user;
    if (domain != nullptr)
        rec.domain = domain;
    if (ip != nullptr)
        rec.wrkst_ip = ip;
    rec.create_time = 1797090467;
    rec.expire_time = 1797091067;
    rec.logon_type = 2;
    rec.flags = flags;
    return rec;
}

// Encodes into a buffer of the maximum payload size and then shrinks it to the length the encoder
// returned. A zero or negative return yields an empty vector, not a short one.
std::vector<uint8_t> payload_of(const userinfo& rec)
{
    std::vector<uint8_t> p(DCA_DATA_MAX);
    int n = dca_frame_encode_data(rec, p.data(), p.size(), nullptr);
    p.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return p;
}

// Writes v little-endian at byte at, overwriting four bytes in place. For example, 0x01020304
// becomes 04 03 02 01, and -1 becomes ff ff ff ff. The caller must make sure at + 4 fits in p.
void put_i32(std::vector<uint8_t>& p, size_t at, int32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[at + static_cast<size_t>(i)] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i));
}

// Head offsets of the fields in a payload.
size_t off_pos(dca_field f)
{
    // Field f's offset sits 4 bytes per field from byte 20 of the head. For example, field 2
    // occupies bytes 28 to 31.
    return 20 + 4 * static_cast<size_t>(f);
}

// --- the decoder, without sockets -------------------------------------------------

TEST(DcaFrameDecode, EveryOffsetIsCheckedAgainstThePayload)
{
    // Head, then "ab\0" at 0 and, from byte 6, "c" whose NUL is the payload's
    // last unit.
    std::vector<uint8_t> base(DCA_DATA_HEAD_LEN, 0);
    // The area holds 16-bit little-endian units: 0x0061 0x0062 0x0000 at byte 0, then 0x0000 at
    // byte 4, then 0x0063 0x0000 at byte 6.
    for (uint8_t b : std::initializer_list<uint8_t> { 'a', 0, 'b', 0, 0, 0, 'c', 0, 0, 0 })
        base.push_back(b);
    // Every offset is marked absent, so only the domain field, patched per case, is under test.
    for (int f = 0; f < DCA_FIELD_COUNT; ++f)
        put_i32(base, off_pos(static_cast<dca_field>(f)), DCA_OFF_ABSENT);

    struct off_case {
        const char* name;
        int32_t off;
        size_t cut; // bytes taken off the end of the payload
        dca_string_status want;
        const char* text;
    };
    // Offsets count from the start of the area. Byte 10 is one past its end, and 9 leaves a single
    // byte, too little for a unit. Cutting 2 bytes removes the NUL of "c", and cutting 1 leaves
    // only half of that NUL.
    const off_case cases[] = {
        { "first string", 0, 0, DCA_STR_OK, "ab" },
        { "inside a string", 2, 0, DCA_STR_OK, "b" },
        { "last string", 6, 0, DCA_STR_OK, "c" },
        { "on the last NUL: empty", 8, 0, DCA_STR_OK, "" },
        { "odd offset reads byte pairs", 1, 0, DCA_STR_OK, "\xe6\x88\x80" }, // 0x6200, 0x0000
        { "absent", -1, 0, DCA_STR_ABSENT, "" },
        { "other negative", -2, 0, DCA_STR_INVALID, "" },
        { "most negative", INT32_MIN, 0, DCA_STR_INVALID, "" },
        { "at the end of the area", 10, 0, DCA_STR_INVALID, "" },
        { "far outside", INT32_MAX, 0, DCA_STR_INVALID, "" },
        { "last byte alone", 9, 0, DCA_STR_INVALID, "" },
        { "NUL cut off", 6, 2, DCA_STR_INVALID, "" },
        { "NUL cut in half", 6, 1, DCA_STR_INVALID, "" },
    };
    for (const off_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> p = base;
        // cut shrinks the payload from the end, so cases with the same offset can test a shorter
        // area.
        p.resize(p.size() - c.cut);
        put_i32(p, off_pos(DCA_FIELD_DOMAIN), c.off);
        dca_decoded d;
        // A bad string offset does not fail the decode. Only the field's status reports it, so the
        // decode must still return 0 here.
        ASSERT_EQ(dca_frame_decode_data(p.data(), p.size(), &d), 0);
        EXPECT_EQ(d.status[DCA_FIELD_DOMAIN], c.want);
        if (c.want == DCA_STR_OK) {
            EXPECT_EQ(d.text[DCA_FIELD_DOMAIN], c.text);
        }
        // The head keeps the raw offset even when the string is invalid or absent.
        EXPECT_EQ(d.head.off[DCA_FIELD_DOMAIN], c.off);
    }

    dca_decoded d;
    // One byte short of the head is rejected outright.
    EXPECT_EQ(dca_frame_decode_data(base.data(), DCA_DATA_HEAD_LEN - 1, &d), -1) << "no head";
    // A bare head with every offset absent decodes, and each field reports absent.
    EXPECT_EQ(dca_frame_decode_data(base.data(), DCA_DATA_HEAD_LEN, &d), 0) << "empty area";
    EXPECT_EQ(d.status[DCA_FIELD_USER], DCA_STR_ABSENT);
    std::vector<uint8_t> big(DCA_DATA_MAX + 1, 0);
    EXPECT_EQ(dca_frame_decode_data(big.data(), big.size(), &d), -1) << "above the maximum";
    // A zero-filled payload of exactly the maximum size is accepted. Every offset is 0 and points
    // at a 0x0000 unit.
    EXPECT_EQ(dca_frame_decode_data(big.data(), DCA_DATA_MAX, &d), 0);
    EXPECT_EQ(d.status[DCA_FIELD_USER], DCA_STR_OK) << "offset 0 of zeros: the empty string";

    // Lone surrogates do not stop the read; they become U+FFFD.
    std::vector<uint8_t> s(DCA_DATA_HEAD_LEN, 0);
    // The head is all zeros, so every offset is 0. The units are 0xD800, a lone high surrogate,
    // then 'x', then the NUL.
    for (uint8_t b : std::initializer_list<uint8_t> { 0x00, 0xd8, 'x', 0, 0, 0 })
        s.push_back(b);
    ASSERT_EQ(dca_frame_decode_data(s.data(), s.size(), &d), 0);
    EXPECT_EQ(d.text[DCA_FIELD_USER], "\xef\xbf\xbdx");
}

// --- the server ------------------------------------------------------------------

// A free port below the ephemeral range, so that no client socket of an
// earlier test (still in TIME_WAIT on its local port) can be in the way.
uint16_t free_tcp_port()
{
    // The generator is static and seeded from pid and time, so repeated calls and parallel test
    // processes draw different ports. Candidates run from 20000 to 31999.
    static std::mt19937 rng(static_cast<unsigned>(getpid()) ^ static_cast<unsigned>(time(nullptr)));
    for (;;) {
        auto p = static_cast<uint16_t>(20000 + rng() % 12000);
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_port = htons(p);
        // Binding to the wildcard address only probes whether the port is free. The socket is
        // closed again, and the collector binds the port later.
        bool ok = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(s);
        if (ok)
            return p;
    }
}

// An agent played by the test.
class test_agent {
public:
    // Binding the given loopback address with port 0 makes the collector see this agent's own
    // source address, while the kernel picks the local port. The checks are EXPECTs, so a failed
    // bind or connect still yields an object and the test's later calls report the failure.
    test_agent(const char* local, uint16_t port)
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, local, &a.sin_addr);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << local;
        sockaddr_in to {};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
        EXPECT_TRUE(connected_);
        // Each agent gets its own crypto handle, which send_payload uses to encrypt DATA bodies.
        crypto_.reset(crypto_open());
    }
    ~test_agent() { close(); }
    test_agent(const test_agent&) = delete;
    test_agent& operator=(const test_agent&) = delete;

    // Safe to call more than once: fd_ is reset to -1, so the destructor does not close the
    // descriptor a second time.
    void close()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

    bool send_bytes(const uint8_t* p, size_t n)
    {
        // MSG_NOSIGNAL turns a send to a connection the collector has closed into an error return
        // instead of SIGPIPE. A partial send also counts as failure.
        return send(fd_, p, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
    }

    // REQUEST with the given type and encryption; true when the RESPONSE
    // came back with the same encryption.
    bool handshake(uint8_t msg_type = DCA_MSG_REQUEST, uint8_t enc = DCA_ENC_RC4)
    {
        uint8_t req[DCA_HEADER_LEN];
        dca_frame_encode_handshake(msg_type, enc, req);
        if (!send_bytes(req, sizeof req))
            return false;
        uint8_t resp[DCA_HEADER_LEN];
        size_t got = 0;
        // recv may return fewer bytes than asked for, so the loop reads until the whole header has
        // arrived. Each wait is limited to 5 seconds.
        while (got < sizeof resp) {
            pollfd pfd { fd_, POLLIN, 0 };
            if (poll(&pfd, 1, 5000) <= 0)
                return false;
            ssize_t r = recv(fd_, resp + got, sizeof resp - got, 0);
            if (r <= 0)
                return false;
            got += static_cast<size_t>(r);
        }
        dca_header h = dca_frame_decode_handshake(resp);
        // Success requires a RESPONSE with RC4, whatever enc was requested.
        return h.msg_type == DCA_MSG_RESPONSE && h.enc_type == DCA_ENC_RC4;
    }

    // One DATA message with the payload, encrypted unless enc is 1.
    bool send_payload(std::vector<uint8_t> p, uint8_t enc = DCA_ENC_RC4)
    {
        // p is taken by value, so encrypting in place leaves the caller's vector untouched. The
        // header carries n as it stands after the encryption call.
        auto n = static_cast<uint32_t>(p.size());
        if (enc != DCA_ENC_CLEAR)
            crypto_encrypt_data(crypto_.get(), p.data(), &n);
        uint8_t hdr[DCA_HEADER_LEN];
        dca_frame_encode_data_header(enc, n, hdr);
        return send_bytes(hdr, sizeof hdr) && send_bytes(p.data(), p.size());
    }
    bool send_record(const userinfo& rec) { return send_payload(payload_of(rec)); }

    // True when the collector closes the connection (without sending
    // anything) within the time.
    bool closed_by_peer(std::chrono::milliseconds timeout = 5s)
    {
        pollfd pfd { fd_, POLLIN, 0 };
        // A timeout with nothing readable counts as not closed.
        if (poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0)
            return false;
        uint8_t b;
        // Readable with 0 bytes (EOF) or an error means closed. A byte of data means the collector
        // answered, which counts as false.
        return recv(fd_, &b, 1, 0) <= 0;
    }

    bool connected() const { return connected_; }

private:
    int fd_ = -1;
    bool connected_ = false;
    crypto_handle_ptr crypto_;
};

class DcaServerTest : public UserStoreTest {
protected:
    // The order matters: the user store comes first, then the thread pool, then a port and the
    // server's init, and only then the server thread on the pool.
    void SetUp() override
    {
        UserStoreTest::SetUp();
        ASSERT_EQ(threadpool_init(64, 1), 0);
        port = free_tcp_port();
        ASSERT_EQ(dcaserver_init(port), 0);
        ASSERT_EQ(threadpool_run(dcaserver_thread, nullptr, 1), 0);
    }

    // Teardown runs in reverse. The client exists only when a test started it, and it is finished
    // before the monitor thread is joined.
    void TearDown() override
    {
        if (dca_client_is_initialized())
            dca_client_fini();
        if (monitor.joinable())
            monitor.join();
        dcaserver_fini();
        threadpool_destroy();
        UserStoreTest::TearDown();
    }

    // shake is false for tests that send their own first header instead of a valid REQUEST.
    std::unique_ptr<test_agent> agent(const char* local = "127.0.0.2", bool shake = true)
    {
        auto a = std::make_unique<test_agent>(local, port);
        if (shake) {
            EXPECT_TRUE(a->handshake()) << local;
        }
        return a;
    }

    bool has_user(const std::string& user)
    {
        for (const table_row& r : rows()) {
            if (r.user && *r.user == user)
                return true;
        }
        return false;
    }
    bool wait_user(const std::string& user)
    {
        return eventually([&] { return has_user(user); });
    }
    bool wait_log(const std::string& msg, size_t n = 1)
    {
        return eventually([&] { return logged(msg) >= n; });
    }

    uint16_t port = 0;
    std::thread monitor;
};

// The record is filed with the collector's own creation time and queued once as a logon.
TEST_F(DcaServerTest, LogonIsFiledAndQueuedForTheAppliances)
{
    auto a = agent();
    userinfo rec = record("alice", "example.test", "10.1.2.3");
    rec.usergroup = "Staff";
    rec.wrkst_name = "WS7";
    ASSERT_TRUE(a->send_record(rec));
    ASSERT_TRUE(wait_user("alice"));
    std::vector<table_row> r = rows();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].domain, "example.test");
    EXPECT_EQ(r[0].wrkst_ip, "10.1.2.3");
    EXPECT_EQ(r[0].usergroup, "Staff");
    EXPECT_EQ(r[0].wrkst_name, "WS7");
    EXPECT_EQ(r[0].expire_time, 1797090467 + 600) << "the agent's time plus the interval";
    EXPECT_NEAR(static_cast<double>(r[0].create_time), static_cast<double>(time(nullptr)), 5)
        << "the collector's own time";
    // drain_queue empties the queue, so later checks see only records queued after this point.
    std::vector<userinfo_ptr> q = drain_queue();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0]->flags, USERINFO_LOGON);

    // The same logon again changes nothing and queues nothing.
    ASSERT_TRUE(a->send_record(rec));
    // A duplicate adds no row, so the second log line is the only sign it was processed.
    ASSERT_TRUE(wait_log("dcaserver_extract_data: Offset: 0 ; User: alice\n", 2));
    // Records on one connection are handled in order. Once bob is filed, the duplicate is done,
    // and a queue holding only bob shows the duplicate queued nothing.
    ASSERT_TRUE(a->send_record(record("bob", "example.test", "10.1.2.4")));
    ASSERT_TRUE(wait_user("bob"));
    q = drain_queue();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0]->user, "bob");
}

TEST_F(DcaServerTest, NewestConnectionOfAnAgentTakesItsEntry)
{
    auto first = agent("127.0.0.2");
    // Waits until the first connection is registered, so the second really finds an existing
    // entry.
    ASSERT_TRUE(eventually([] { return dcaserver_agent_count() == 1; }));
    // Same source address as first, so the collector treats it as the same agent.
    auto second = agent("127.0.0.2");
    EXPECT_TRUE(first->closed_by_peer()) << "the older connection is ended";
    ASSERT_TRUE(
        wait_log("dcaserver_handle_client: Must not remove connection from hash, new socket"));
    EXPECT_EQ(logged("dcaserver_thread: A previous agent connection still present on socket"), 1u);
    // The first connection's worker found its entry replaced and did not remove it.
    EXPECT_EQ(dcaserver_agent_count(), 1) << "the first worker left the entry alone";

    ASSERT_TRUE(second->send_record(record("alice", "example.test", "10.1.2.3")));
    ASSERT_TRUE(wait_user("alice"));
    second->close();
    // Closing the connection that owns the entry removes it and brings the count to zero.
    ASSERT_TRUE(eventually([] { return dcaserver_agent_count() == 0; }));
    EXPECT_EQ(
        logged("dcaserver_handle_client: Removed connection from hash, current connections 0\n"),
        1u);
}

TEST_F(DcaServerTest, AgentsBeyondFiftyAreServedUntracked)
{
    std::vector<std::unique_ptr<test_agent>> agents;
    for (int i = 0; i < DCASERVER_MAX_AGENTS; ++i) {
        std::string addr = "127.0.0." + std::to_string(10 + i);
        agents.push_back(agent(addr.c_str()));
    }
    ASSERT_TRUE(eventually([] { return dcaserver_agent_count() == DCASERVER_MAX_AGENTS; }));
    // An address outside the tracked range, which arrives once the table is full.
    auto extra = agent("127.0.0.100");
    ASSERT_TRUE(wait_log("Hash map is full!!!"));
    EXPECT_EQ(dcaserver_agent_count(), DCASERVER_MAX_AGENTS);
    // The untracked connection is still served: its record is filed.
    ASSERT_TRUE(extra->send_record(record("late", "example.test", "10.1.2.3")));
    ASSERT_TRUE(wait_user("late"));

    extra->close();
    // Its close finds no entry to remove and leaves the count alone.
    ASSERT_TRUE(wait_log("Cannot found connection for agent 127.0.0.100, nothing removed!!!\n"));
    EXPECT_EQ(dcaserver_agent_count(), DCASERVER_MAX_AGENTS);

    // A tracked one leaves: later entries move up and a newcomer fits.
    agents[0]->close();
    ASSERT_TRUE(eventually([] { return dcaserver_agent_count() == DCASERVER_MAX_AGENTS - 1; }));
    // The slot freed by agents[0] takes the newcomer, so "full" is logged only that one time.
    auto newcomer = agent("127.0.0.101");
    ASSERT_TRUE(eventually([] { return dcaserver_agent_count() == DCASERVER_MAX_AGENTS; }));
    EXPECT_EQ(logged("Hash map is full!!!"), 1u);
}

TEST_F(DcaServerTest, RefusedRequestGetsNoResponse)
{
    struct req_case {
        const char* name;
        uint8_t msg_type;
        uint8_t enc;
        const char* message;
    };
    // Encryption type 0 and the unknown type 3 are refused like the clear type. Any message type
    // other than REQUEST is an invalid header.
    const req_case cases[] = {
        { "clear requested", DCA_MSG_REQUEST, DCA_ENC_CLEAR,
            "dcaserver_receive_request: requested encryption not supported\n" },
        { "type 0", DCA_MSG_REQUEST, 0,
            "dcaserver_receive_request: requested encryption not supported\n" },
        { "type 3", DCA_MSG_REQUEST, 3,
            "dcaserver_receive_request: requested encryption not supported\n" },
        { "a RESPONSE", DCA_MSG_RESPONSE, DCA_ENC_RC4,
            "dcaserver_receive_request: Invalid REQUEST Header\n" },
        { "a DATA header", DCA_MSG_DATA, DCA_ENC_RC4,
            "dcaserver_receive_request: Invalid REQUEST Header\n" },
    };
    for (const req_case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same message repeats across cases, so each case waits for one more occurrence than
        // were already logged.
        size_t before = logged(c.message);
        // All cases use one address. A refused agent is never tracked, as the final count of zero
        // confirms.
        auto a = agent("127.0.0.3", false);
        uint8_t req[DCA_HEADER_LEN];
        dca_frame_encode_handshake(c.msg_type, c.enc, req);
        ASSERT_TRUE(a->send_bytes(req, sizeof req));
        EXPECT_TRUE(a->closed_by_peer()) << "closed, and not a byte in answer";
        EXPECT_TRUE(wait_log(c.message, before + 1));
    }
    // Five refusals, one per case, each logged as a failed handshake.
    EXPECT_TRUE(wait_log("dcaserver_handle_client: peer handshake failed\n", 5));
    ASSERT_TRUE(eventually([] { return dcaserver_agent_count() == 0; }));
}

TEST_F(DcaServerTest, BadDataHeaderEndsTheConnection)
{
    struct hdr_case {
        const char* name;
        uint8_t msg_type;
        uint32_t data_len;
        const char* message;
    };
    const hdr_case cases[] = {
        { "a REQUEST", DCA_MSG_REQUEST, 100, "dcaserver_receive_data: Invalid DATA Header\n" },
        { "type 0", 0, 100, "dcaserver_receive_data: Invalid DATA Header\n" },
        { "one byte too long", DCA_MSG_DATA, DCA_DATA_MAX + 1,
            "dcaserver_receive_data: DATA length 10281 exceeds the maximum 10280\n" },
        { "four gigabytes", DCA_MSG_DATA, 0xffffffffu,
            "dcaserver_receive_data: DATA length 4294967295 exceeds the maximum 10280\n" },
    };
    for (const hdr_case& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = agent();
        uint8_t hdr[DCA_HEADER_LEN];
        dca_frame_encode_data_header(DCA_ENC_RC4, c.data_len, hdr);
        // Byte 0 of the header is overwritten with the message type under test. The length stays
        // as encoded.
        hdr[0] = c.msg_type;
        ASSERT_TRUE(a->send_bytes(hdr, sizeof hdr));
        EXPECT_TRUE(a->closed_by_peer());
        EXPECT_TRUE(wait_log(c.message));
    }
    // Even the 0xffffffff length is refused without a buffer allocation failing.
    EXPECT_EQ(logged("dcaserver_receive_data: data buffer allocation failed\n"), 0u);
}

TEST_F(DcaServerTest, BadRecordIsDroppedAndTheConnectionGoesOn)
{
    auto a = agent();
    const userinfo good = record("alice", "example.test", "10.1.2.3");
    struct bad_case {
        const char* name;
        std::vector<uint8_t> payload;
        const char* message;
    };
    std::vector<uint8_t> p = payload_of(good);
    // Copies the good payload and patches one field's offset, so each case differs from p in a
    // single field.
    auto with = [&](dca_field f, int32_t off) {
        std::vector<uint8_t> q = p;
        put_i32(q, off_pos(f), off);
        return q;
    };
    // Ensures there is an area from which 1 or 2 bytes can be cut.
    ASSERT_GT(p.size(), DCA_DATA_HEAD_LEN + 2);
    // The domain, packed last, loses its NUL, or half of it.
    std::vector<uint8_t> no_nul(p.begin(), p.end() - 2);
    std::vector<uint8_t> odd(p.begin(), p.end() - 1);
    std::vector<uint8_t> type6 = p;
    // Byte 12 of the head holds the logon type, as the expected message for this case shows.
    put_i32(type6, 12, 6);
    std::vector<uint8_t> short_head(p.begin(), p.begin() + 39);
    // The domain lies at area offset 30 in the good payload. A 5119-character user takes 10240
    // bytes with its NUL and leaves the encoder no room, so the domain is marked absent.
    const bad_case cases[] = {
        { "user_off outside", with(DCA_FIELD_USER, 4000),
            "dcaserver_extract_data: Invalid user_off:4000" },
        { "user_off negative", with(DCA_FIELD_USER, -8),
            "dcaserver_extract_data: Invalid user_off:-8" },
        { "no domain", with(DCA_FIELD_DOMAIN, -1),
            "dcaserver_extract_data: Invalid domain_off:-1" },
        { "no address", with(DCA_FIELD_WRKST_IP, -1),
            "dcaserver_extract_data: Invalid wrkst_ip_off : -1" },
        { "string without NUL", no_nul, "dcaserver_extract_data: Invalid domain_off:30" },
        { "odd length", odd, "dcaserver_extract_data: Invalid domain_off:30" },
        { "logon type 6", type6, "dcaserver_extract_data:Invalid LogonType: 6\n" },
        { "shorter than its head", short_head, "dcaserver_extract_data: DATA of 39 bytes dropped" },
        { "user fills the area",
            payload_of(record(std::string(5119, 'u').c_str(), "example.test", "10.1.2.3")),
            "dcaserver_extract_data: Invalid domain_off:-1" },
    };
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Some messages occur more than once, so each case waits for one occurrence beyond the
        // earlier count.
        size_t before = logged(c.message);
        ASSERT_TRUE(a->send_payload(c.payload));
        EXPECT_TRUE(wait_log(c.message, before + 1));
    }
    // An optional string with a bad offset is only left out.
    userinfo grouped = record("bob", "example.test", "10.1.2.4");
    grouped.usergroup = "Staff";
    std::vector<uint8_t> g = payload_of(grouped);
    // 9999 is outside the area. The group is optional, so it is dropped and bob's record is still
    // filed.
    put_i32(g, off_pos(DCA_FIELD_GROUP), 9999);
    ASSERT_TRUE(a->send_payload(g));
    ASSERT_TRUE(a->send_record(good));
    ASSERT_TRUE(wait_user("alice")) << "the same connection still serves";
    std::vector<table_row> r = rows();
    // Only bob and alice are stored, with bob first, since he was sent before alice.
    ASSERT_EQ(r.size(), 2u) << "nothing of the bad records was stored";
    EXPECT_EQ(r[0].user, "bob");
    EXPECT_FALSE(r[0].usergroup.has_value());
    EXPECT_EQ(logged("dcaserver_extract_data: Invalid group_off:9999"), 1u);
    // Dropped records did not end the connection, which is still tracked.
    EXPECT_EQ(dcaserver_agent_count(), 1);
}

TEST_F(DcaServerTest, ClearPayloadIsAcceptedAndGarbageIsNoRecord)
{
    auto a = agent();
    ASSERT_TRUE(
        a->send_payload(payload_of(record("plain", "example.test", "10.1.2.3")), DCA_ENC_CLEAR));
    ASSERT_TRUE(wait_user("plain"));
    // Bytes that were never encrypted with the key decrypt to noise.
    std::vector<uint8_t> noise = payload_of(record("noise", "example.test", "10.1.2.4"));
    uint8_t hdr[DCA_HEADER_LEN];
    // The header claims RC4 but the body was never encrypted, so the collector decrypts it to
    // bytes that pass no check.
    dca_frame_encode_data_header(DCA_ENC_RC4, static_cast<uint32_t>(noise.size()), hdr);
    ASSERT_TRUE(a->send_bytes(hdr, sizeof hdr) && a->send_bytes(noise.data(), noise.size()));
    // A record sent after the noise is still filed on the same connection.
    ASSERT_TRUE(a->send_record(record("after", "example.test", "10.1.2.5")));
    ASSERT_TRUE(wait_user("after"));
    EXPECT_FALSE(has_user("noise"));
}

TEST_F(DcaServerTest, CollectorAppliesItsOwnExclusionLists)
{
    // Registers one excluded user, one excluded login address and one excluded login network.
    ASSERT_EQ(dca_adduser_userexcllist("svc-backup"), 0);
    ASSERT_EQ(dca_addip_ipexcllist("10.9.9.9", DCA_IPLIST_LOGIN), 0);
    ASSERT_EQ(dca_login_ipexc_addnet_authnetlist("10.8.0.0/16"), 0);
    struct excl_case {
        userinfo rec;
        const char* message;
    };
    const excl_case cases[] = {
        { record("SVC-Backup", "example.test", "10.1.2.3"),
            "dcaserver_extract_data: User SVC-Backup found in exclusion list\n" },
        { record("alice", "example.test", "10.9.9.9"),
            "dcaserver_extract_data: IP 10.9.9.9 found in exclusion list" },
        { record("alice", "example.test", "10.8.1.2"),
            "dcaserver_extract_data: IP 10.8.1.2 found in exclusion list" },
    };
    for (const excl_case& c : cases) {
        std::vector<uint8_t> p = payload_of(c.rec);
        dca_header h;
        h.msg_type = DCA_MSG_DATA;
        h.enc_type = DCA_ENC_CLEAR;
        // Calls the extractor directly with a clear header, bypassing sockets, and each case must
        // be refused with -1.
        EXPECT_EQ(dcaserver_extract_data(h, p.data(), p.size()), -1) << c.message;
        EXPECT_EQ(logged(c.message), 1u);
    }
    EXPECT_TRUE(rows().empty());
    EXPECT_TRUE(drain_queue().empty());
}

TEST_F(DcaServerTest, LogoffReportLogsTheStoredUserOff)
{
    ASSERT_EQ(dca_addip_ipexcllist("10.7.7.7", DCA_IPLIST_LOGOFF), 0);
    ASSERT_EQ(insert("alice", "example.test", "10.1.2.3"), 0);
    ASSERT_EQ(insert("kept", "example.test", "10.7.7.7"), 0);
    // Empties the queue of the two inserts, so only what the reports cause is seen later.
    drain_queue();
    auto a = agent();

    // Nobody of that name: nothing changes.
    ASSERT_TRUE(
        a->send_record(record("nobody", "example.test", "10.1.2.3", USERINFO_LOGOFF_REPORT)));
    // A stored user at an address excluded from logoff stays.
    ASSERT_TRUE(a->send_record(record("kept", "example.test", "10.7.7.7", USERINFO_LOGOFF_REPORT)));
    // Records are handled in order, so once kept's line is logged the "nobody" report has been
    // handled as well.
    ASSERT_TRUE(wait_log("dcaserver_extract_data: IP 10.7.7.7 found in exclusion list"));
    EXPECT_EQ(rows().size(), 2u);
    EXPECT_TRUE(drain_queue().empty());

    // The report names the user; the stored row's address is the one logged
    // off, whatever address the report came with.
    ASSERT_TRUE(
        a->send_record(record("alice", "example.test", "10.5.5.5", USERINFO_LOGOFF_REPORT)));
    ASSERT_TRUE(eventually([&] { return !has_user("alice"); }));
    std::vector<userinfo_ptr> q = drain_queue();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0]->flags, USERINFO_LOGOUT);
    EXPECT_EQ(q[0]->user, "alice");
    // The queued logout carries the stored address, not the reporting one.
    EXPECT_EQ(q[0]->wrkst_ip, "10.1.2.3");
    EXPECT_TRUE(has_user("kept"));
}

// The agent of this build against the collector of this build, in one
// process: a logon and then its logoff report, through the pipeline's
// forwarding calls.
TEST_F(DcaServerTest, AgentAndCollectorInterwork)
{
    // A short monitor interval lets the client reach the collector quickly. It is restored at the
    // end.
    dca_client_set_monitor_interval_ms(50);
    coll_node c;
    c.name = "127.0.0.1";
    c.port = port;
    ASSERT_EQ(dca_client_init({ c }), 0);
    monitor = std::thread(monitor_dcaserver_workerthread, nullptr);
    ASSERT_TRUE(eventually([] { return dca_client_connected_count() == 1; }));

    userinfo_ptr logon = userdb_allocate_userinfo();
    *logon = record("alice", "example.test", "10.1.2.3");
    // The extra address makes one logon file two rows.
    userdb_add_additional_ip(*logon, "10.1.2.9");
    ASSERT_EQ(dca_add_userinfo_dcaclient(std::move(logon)), 0);
    ASSERT_TRUE(eventually([&] { return rows().size() == 2; }));
    EXPECT_EQ(drain_queue().size(), 2u);

    userinfo_ptr logoff = userdb_allocate_userinfo();
    *logoff = record("alice", "example.test", "10.1.2.3", USERINFO_LOGOFF_REPORT);
    // The logoff report leaves one of the two rows and queues a single logout.
    ASSERT_EQ(dca_remove_userinfo_dcaclient(std::move(logoff)), 0);
    ASSERT_TRUE(eventually([&] { return rows().size() == 1; }));
    std::vector<userinfo_ptr> q = drain_queue();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0]->flags, USERINFO_LOGOUT);
    dca_client_set_monitor_interval_ms(60000);
}

} // namespace
