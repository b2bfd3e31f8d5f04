// Appliance datagrams: the update encoder against bytes computed by an
// independent implementation of the cipher, the length rules for long and
// multi-byte text, the port announcements and the request parser.
#include <random>
#include <string>
#include <vector>

#include "service/appliance/sso_message.h"
#include <gtest/gtest.h>

namespace {

// Wraps exactly n bytes, embedded NULs included, so comparisons also cover value terminators and
// zero padding.
std::string bytes(const uint8_t* p, int n)
{
    return std::string(reinterpret_cast<const char*>(p), n);
}

// A text field left as nullopt is absent, and the encoder writes no item for it, as the
// empty-record cases show; flags default to a logon.
userinfo make_user(std::optional<std::string> user, std::optional<std::string> domain,
    std::optional<std::string> ip, uint32_t logon_type, int32_t flags = USERINFO_LOGON)
{
    userinfo rec;
    rec.user = std::move(user);
    rec.domain = std::move(domain);
    rec.wrkst_ip = std::move(ip);
    rec.logon_type = logon_type;
    rec.flags = flags;
    return rec;
}

std::string encode(const userinfo& rec)
{
    // A 1024-byte block gives a 3087-byte datagram, the size of this buffer, so no record within
    // the limits runs out of room here.
    uint8_t buf[SSO_UPDATE_MAX];
    int n = sso_message_encode_update(rec, buf, sizeof buf);
    // Any negative encoder result becomes an empty string, which callers test with d.empty()
    // rather than checking the error code.
    return n < 0 ? std::string() : bytes(buf, n);
}

// Every item of a block must end inside the block: no length byte may point
// past it.
void expect_items_inside(const std::vector<uint8_t>& block)
{
    size_t pos = 0;
    // Each item is a type byte, a length byte and that many value bytes. A zero type byte marks
    // the start of padding and ends the walk. For the bob block the walk visits offsets 0, 6, 12
    // and 23 and stops at the zero at 30.
    while (pos < block.size() && block[pos] != 0) {
        // The length byte itself must lie inside the block before it can be read.
        ASSERT_LE(pos + 2, block.size());
        ASSERT_LE(pos + 2 + block[pos + 1], block.size())
            << "item at " << pos << " runs past the block";
        pos += 2 + block[pos + 1];
    }
}

// The logon of bob, CORP, 10.0.0.5, logon type 2. The encoded block was
// computed by the Python cipher of tests/fixtures/gen_pc1_kat.py with the
// service's key, from the layout alone.
const std::string BOB_ENCODED
    = "5918302746"
      "125243123191092240015027065005107223041159038123022155030162021156201108226093130"
      "193151118107218099021220251118191156003167252016157247155171090";

TEST(SsoMessage, LogonOfBobIsByteExact)
{
    userinfo rec = make_user("bob", "CORP", "10.0.0.5", 2);

    uint8_t block[SSO_BLOCK_MAX];
    ASSERT_EQ(sso_message_build_block(rec, block, sizeof block), 48);
    std::string items("\x01\x04"
                      "2\0\0\0"
                      "\x02\x04"
                      "bob\0"
                      "\x05\x09"
                      "10.0.0.5\0"
                      "\x03\x05"
                      "CORP\0",
        30);
    // The 30 item bytes leave 18 bytes of zero padding up to the estimated 48.
    EXPECT_EQ(bytes(block, 48), items + std::string(18, '\0'));

    std::string d = encode(rec);
    // The datagram takes three bytes per block byte plus 15: 3·48 + 15 = 159, which the header
    // repeats in decimal, padded with NULs to four bytes.
    ASSERT_EQ(d.size(), 159u);
    EXPECT_EQ(d, std::string("Q159\0", 5) + BOB_ENCODED);
    EXPECT_EQ(encode(rec), d) << "the cipher restarts for every message";

    sso_update u;
    ASSERT_EQ(
        sso_message_decode_update(reinterpret_cast<const uint8_t*>(d.data()), d.size(), &u), 0);
    // Decoding the datagram just built checks the encoder and decoder against each other as well
    // as against the fixed bytes.
    EXPECT_EQ(u.code, SSO_MSG_LOGON);
    EXPECT_EQ(u.header_length, 159);
    EXPECT_EQ(u.block.size(), 48u);
    EXPECT_EQ(u.logon_type, 2u);
    EXPECT_EQ(u.user, "bob");
    EXPECT_EQ(u.domain, "CORP");
    EXPECT_EQ(u.wrkst_ip, "10.0.0.5");
    // No usergroup was set, so no item exists for it and the decoded field stays empty.
    EXPECT_FALSE(u.usergroup.has_value());
    EXPECT_TRUE(u.padding_clean);
    ASSERT_EQ(u.items.size(), 4u);
    EXPECT_EQ(u.items[1].type, SSO_ITEM_USER);
    // The raw item value keeps its NUL; the decoded user field above does not.
    EXPECT_EQ(u.items[1].value, std::string("bob\0", 4));
}

TEST(SsoMessage, CodesLimitsAndEmptyRecords)
{
    struct {
        const char* what;
        int32_t flags;
        uint32_t logon_type;
        int result; // datagram length or encoder error
        uint8_t code;
    } cases[] = {
        { "no text fields", USERINFO_LOGON, 0, 33, SSO_MSG_LOGON },
        { "logout", USERINFO_LOGOUT, 3, 33, SSO_MSG_LOGOUT },
        { "largest logon type", USERINFO_LOGON, 9999, 33, SSO_MSG_LOGON },
        { "logon type too big", USERINFO_LOGON, 10000, SSO_ENC_LOGON_TYPE, 0 },
        { "valid row", USERINFO_VALID, 2, SSO_ENC_BAD_FLAGS, 0 },
        { "poll request", USERINFO_POLL_REQUEST, 2, SSO_ENC_BAD_FLAGS, 0 },
    };
    // With no text fields the block is just the 6-byte logon type item, so each accepted case
    // gives 3·6 + 15 = 33 bytes. Logon types up to 9999 fit the item's four digits and 10000 is
    // refused. The encoder also refuses any flags other than logon and logout.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        userinfo rec = make_user(std::nullopt, std::nullopt, std::nullopt, c.logon_type, c.flags);
        uint8_t buf[SSO_UPDATE_MAX];
        int n = sso_message_encode_update(rec, buf, sizeof buf);
        ASSERT_EQ(n, c.result);
        if (n < 0)
            continue;
        // The code byte follows the flags, so logout records carry SSO_MSG_LOGOUT.
        EXPECT_EQ(buf[0], c.code);
        EXPECT_EQ(bytes(buf + 1, 4), std::string("33\0\0", 4));
        sso_update u;
        ASSERT_EQ(sso_message_decode_update(buf, static_cast<size_t>(n), &u), 0);
        EXPECT_EQ(u.block.size(), 6u);
        EXPECT_EQ(u.logon_type, c.logon_type);
        // Only the logon type item is present, because no item is written for an absent field.
        EXPECT_EQ(u.items.size(), 1u);
    }

    // A buffer one byte short is refused and left alone past its end.
    userinfo rec = make_user("bob", "CORP", "10.0.0.5", 2);
    // The encoder is told 158 bytes, one short of the 159 this record needs. The extra byte, set
    // to 0xAA, must still hold that value after the refusal, which shows nothing was written past
    // the stated size.
    std::vector<uint8_t> small(158 + 1, 0xAA);
    EXPECT_EQ(sso_message_encode_update(rec, small.data(), 158), SSO_ENC_NO_ROOM);
    EXPECT_EQ(small[158], 0xAA);
}

// Long and multi-byte text: no length byte lies and no item is cut off.
TEST(SsoMessage, LongAndWideTextKeepsEveryLengthTrue)
{
    const std::string cjk = "\xe6\xbc\xa2"; // one character, three UTF-8 bytes, one UTF-16 unit
    const std::string emoji = "\xf0\x9f\x98\x80"; // four bytes, two units
    struct {
        const char* what;
        std::string user;
        std::string expect_user; // as decoded
        size_t block_len;
    } cases[] = {
        // 6 + (2*3+4) = 16, the items take 6 + 6: zero padding as usual.
        { "short ascii", "bob", "bob", 16 },
        // 300 ASCII bytes: cut to 254 plus NUL; 6 + 2*254+4 = 518.
        { "long ascii", std::string(300, 'a'), std::string(254, 'a'), 518 },
        // 10 CJK characters: estimate 6 + 24 = 30, items 6 + 2 + 30 + 1 = 39.
        { "three-byte text grows the block",
            [&] {
                std::string s;
                for (int i = 0; i < 10; i++)
                    s += cjk;
                return s;
            }(),
            "", 39 },
        // 100 CJK characters (300 bytes): cut to 84 characters (252 bytes,
        // the next would end at 255); items 6 + 2 + 253 = 261 > 6 + 172.
        { "long three-byte text cut between characters",
            [&] {
                std::string s;
                for (int i = 0; i < 100; i++)
                    s += cjk;
                return s;
            }(),
            "", 261 },
        // Four-byte characters take two units each: the estimate covers them.
        { "four-byte text", emoji + emoji, emoji + emoji, 6 + 2 * 4 + 4 },
    };
    // Each case gives the expected block length; the datagram must then be 3·block_len + 15 bytes.
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.expect_user.empty()) {
            // Cases with an empty expect_user compute it here. Text within SSO_TEXT_MAX is kept
            // whole. Longer text keeps a whole number of three-byte characters, which for the
            // 300-byte case is 252 bytes, 84 characters.
            size_t keep = c.user.size() <= SSO_TEXT_MAX ? c.user.size() : (SSO_TEXT_MAX / 3) * 3;
            c.expect_user = c.user.substr(0, keep);
        }
        userinfo rec = make_user(c.user, std::nullopt, std::nullopt, 2);
        std::string d = encode(rec);
        ASSERT_FALSE(d.empty());
        // For "short ascii" the block is 16 bytes and the datagram 3·16 + 15 = 63.
        EXPECT_EQ(d.size(), 3 * c.block_len + 15);
        sso_update u;
        ASSERT_EQ(
            sso_message_decode_update(reinterpret_cast<const uint8_t*>(d.data()), d.size(), &u), 0);
        // The header length must match the bytes actually produced, even when the block grew past
        // the estimate.
        EXPECT_EQ(u.header_length, static_cast<int>(d.size()));
        EXPECT_EQ(u.block.size(), c.block_len);
        expect_items_inside(u.block);
        // The decoded user is the kept text without its NUL, so multi-byte text must come back
        // whole, never cut inside a character.
        EXPECT_EQ(u.user, c.expect_user);
        ASSERT_EQ(u.items.size(), 2u);
        // The raw user value is the kept text plus its NUL.
        EXPECT_EQ(u.items[1].value.size(), c.expect_user.size() + 1);
        // This also holds for grown blocks that end exactly at their last item and have no padding
        // at all, as in the 39- and 261-byte cases.
        EXPECT_TRUE(u.padding_clean);
    }
}

TEST(SsoMessage, BlockLimitIs1024Bytes)
{
    // user 254 + domain 251 ASCII: 6 + 512 + 506 = 1024, the largest block.
    userinfo rec = make_user(std::string(254, 'u'), std::string(251, 'd'), std::nullopt, 2);
    std::string d = encode(rec);
    // 254 and 251 ASCII bytes estimate exactly 1024, and 3·1024 + 15 = 3087, the whole update
    // buffer.
    ASSERT_EQ(d.size(), SSO_UPDATE_MAX);
    EXPECT_EQ(d.substr(1, 4), "3087");
    sso_update u;
    ASSERT_EQ(
        sso_message_decode_update(reinterpret_cast<const uint8_t*>(d.data()), d.size(), &u), 0);
    // The domain comes back whole, so nothing was trimmed to reach the limit.
    EXPECT_EQ(u.domain, std::string(251, 'd'));

    // One more domain byte raises the estimate to 6 + 512 + 508 = 1026, past 1024, and the encoder
    // refuses instead of cutting.
    rec.domain = std::string(252, 'd');
    uint8_t buf[SSO_UPDATE_MAX];
    EXPECT_EQ(sso_message_encode_update(rec, buf, sizeof buf), SSO_ENC_TOO_LONG);
    // Every field at its longest is refused too.
    userinfo all
        = make_user(std::string(400, 'u'), std::string(400, 'd'), std::string(400, '1'), 2);
    all.usergroup = std::string(400, 'g');
    // Even cut to 254 bytes each, four such fields estimate 6 + 4·512, far past 1024.
    EXPECT_EQ(sso_message_encode_update(all, buf, sizeof buf), SSO_ENC_TOO_LONG);
}

TEST(SsoMessage, HeartbeatAndActiveReply)
{
    uint8_t buf[16];
    // A heartbeat is the code byte, then the total length as NUL-padded decimal, then an item of
    // type 7 holding the port in digits without a NUL: 5 + 2 + 4 = 11 for 6677.
    ASSERT_EQ(sso_message_encode_heartbeat(6677, buf, sizeof buf), 11);
    EXPECT_EQ(bytes(buf, 11),
        std::string("\x67"
                    "11\0\0\x07\x04"
                    "6677",
            11));
    // The active reply differs in its code and in ending the port with a NUL, so it is one byte
    // longer than the heartbeat for the same port.
    ASSERT_EQ(sso_message_encode_active_reply(6677, buf, sizeof buf), 12);
    EXPECT_EQ(bytes(buf, 12),
        std::string("\x6a"
                    "12\0\0\x07\x05"
                    "6677\0",
            12));

    struct {
        uint16_t port;
        int heartbeat_len;
    } ports[] = { { 7, 8 }, { 80, 9 }, { 65535, 12 } };
    // The heartbeat length is 7 plus the number of decimal digits in the port: 8 for 7, 9 for 80,
    // 12 for 65535.
    for (const auto& p : ports) {
        SCOPED_TRACE(p.port);
        ASSERT_EQ(sso_message_encode_heartbeat(p.port, buf, sizeof buf), p.heartbeat_len);
        EXPECT_EQ(sso_message_header_length(buf, p.heartbeat_len), p.heartbeat_len);
        uint16_t port = 0;
        ASSERT_EQ(sso_message_decode_port(buf, p.heartbeat_len, &port), 0);
        EXPECT_EQ(port, p.port);
        ASSERT_EQ(sso_message_encode_active_reply(p.port, buf, sizeof buf), p.heartbeat_len + 1);
        ASSERT_EQ(sso_message_decode_port(buf, p.heartbeat_len + 1, &port), 0);
        EXPECT_EQ(port, p.port);
    }
    // Ten bytes cannot hold the 11-byte heartbeat, so the encoder returns -1.
    EXPECT_EQ(sso_message_encode_heartbeat(6677, buf, 10), -1);
}

TEST(SsoMessage, RequestItems)
{
    // Copies a string, NULs included, into the byte vector the reader takes.
    auto raw = [](std::string s) { return std::vector<uint8_t>(s.begin(), s.end()); };
    struct {
        const char* what;
        std::vector<uint8_t> datagram;
        size_t max_value;
        int result;
        uint8_t type;
        std::string value;
    } cases[] = {
        { "address with NUL",
            raw(std::string("\x0b"
                            "16\0\0\x01\x09"
                            "10.0.0.5\0",
                16)),
            31, 0, 1, "10.0.0.5" },
        { "address without NUL",
            raw(std::string("\x0b"
                            "15\0\0\x01\x08"
                            "10.0.0.5",
                15)),
            31, 0, 1, "10.0.0.5" },
        { "value cut at the limit",
            raw(std::string("\x0b"
                            "47\0\0\x01\x28",
                    7)
                + std::string(40, '7')),
            31, 0, 1, std::string(31, '7') },
        { "list",
            raw(std::string("\x0d"
                            "29\0\0\x02\x16"
                            "'10.1.1.5','10.1.1.6'\0",
                29)),
            255, 0, 2, "'10.1.1.5','10.1.1.6'" },
        { "value runs past the datagram",
            raw(std::string("\x0b"
                            "15\0\0\x01\x20"
                            "10.0.0.5",
                15)),
            31, -1, 0, "" },
        { "no item",
            raw(std::string("\x0b"
                            "5\0\0\0",
                5)),
            31, -1, 0, "" },
        { "type without length",
            raw(std::string("\x0b"
                            "6\0\0\0\x01",
                6)),
            31, -1, 0, "" },
    };
    // Each case reads the first item after the 5-byte header. The reader checks the length byte
    // against the datagram, cuts the value to max_value bytes and drops a trailing NUL. In the cut
    // case the length byte 0x28 announces 40 digits and 31 are kept.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The three failing cases all return -1: a length of 0x20 with 8 bytes left, a datagram
        // that ends at the header, and a type byte with no length byte.
        uint8_t type = 0;
        std::string value;
        ASSERT_EQ(
            sso_message_read_item(c.datagram.data(), c.datagram.size(), c.max_value, &type, &value),
            c.result);
        // On failure only the return code is checked; type and value are not compared.
        if (c.result == 0) {
            EXPECT_EQ(type, c.type);
            EXPECT_EQ(value, c.value);
        }
    }

    struct {
        std::string header;
        int length;
    } headers[] = { { std::string("\x0c"
                                  "5\0\0\0",
                          5),
                        5 },
        { std::string("\x0c"
                      "9999",
              5),
            9999 },
        { std::string("\x0c"
                      "12a4",
              5),
            12 },
        { std::string("\x0c\0\0\0\0", 5), 0 },
        { std::string("\x0c"
                      "-1\0\0",
              5),
            0 } };
    // The length field is the four bytes after the code, read as leading decimal digits. A
    // non-digit ends the number, so "12a4" gives 12, while all NULs or a leading minus give 0.
    for (const auto& h : headers)
        EXPECT_EQ(sso_message_header_length(reinterpret_cast<const uint8_t*>(h.header.data()), 5),
            h.length);
    // A datagram shorter than the 5-byte header gives -1 rather than a length.
    EXPECT_EQ(sso_message_header_length(reinterpret_cast<const uint8_t*>("\x0c"
                                                                         "5\0\0"),
                  4),
        -1);

    // What the simulator sends is what the server reads.
    uint8_t buf[SSO_REQUEST_MAX];
    // The 5-byte header, the type and length bytes and the 9-byte address with its NUL make 16.
    int n = sso_message_encode_request(
        SSO_MSG_WRKSTPOLL, SSO_ITEM_REQ_WRKST_IP, std::string("10.0.0.5\0", 9), buf, sizeof buf);
    ASSERT_EQ(n, 16);
    EXPECT_EQ(sso_message_header_length(buf, n), 16);
    uint8_t type = 0;
    std::string value;
    // Reading it back with SSO_WRKST_IP_MAX drops the NUL the sender added.
    ASSERT_EQ(sso_message_read_item(buf, n, SSO_WRKST_IP_MAX, &type, &value), 0);
    EXPECT_EQ(value, "10.0.0.5");
    // Item type 0 with an empty value writes no item, leaving only the 5-byte header.
    EXPECT_EQ(sso_message_encode_request(SSO_MSG_IS_ACTIVE, 0, "", buf, sizeof buf), 5);
    // A one-byte length cannot announce 256 bytes, so the request is refused with -1.
    EXPECT_EQ(
        sso_message_encode_request(SSO_MSG_LOGOUT_REQ, 2, std::string(256, 'x'), buf, sizeof buf),
        -1);
}

// Whatever arrives, the decoders stay inside their input.
TEST(SsoMessage, DecodersSurviveArbitraryBytes)
{
    // A fixed seed makes every round reproducible. Each datagram is 0 to 399 bytes long.
    std::mt19937 rng(12345);
    std::vector<uint8_t> d;
    for (int round = 0; round < 20000; round++) {
        d.resize(rng() % 400);
        for (auto& b : d)
            b = static_cast<uint8_t>(rng());
        // Fixing the first byte to a known code lets the decoders pass the code check and reach
        // their length and item parsing.
        if (!d.empty())
            d[0] = static_cast<uint8_t>(round % 2 ? SSO_MSG_LOGON : SSO_MSG_HEARTBEAT);
        // Digits make the decrypted block vary; random bytes test the rest.
        if (round % 3 == 0) {
            for (size_t i = 5; i < d.size(); i++)
                d[i] = static_cast<uint8_t>('0' + rng() % 10);
        }
        // The results are ignored: each round only requires that every decoder returns without
        // touching memory outside d.
        sso_update u;
        sso_message_decode_update(d.data(), d.size(), &u);
        uint16_t port;
        sso_message_decode_port(d.data(), d.size(), &port);
        uint8_t type;
        std::string value;
        sso_message_read_item(d.data(), d.size(), 255, &type, &value);
        sso_message_header_length(d.data(), d.size());
    }
    // A block whose item claims more than remains is refused, not read past.
    userinfo rec = make_user("bob", std::nullopt, std::nullopt, 2);
    // "bob" alone gives a 16-byte block and a 63-byte datagram.
    std::string good = encode(rec);
    ASSERT_FALSE(good.empty());
    // 15 + 3·8 bytes is what an 8-byte block would take. That block holds the 6-byte logon type
    // item plus the user item's type and length bytes, but not the four value bytes the length
    // promises.
    std::string cut = good.substr(0, 15 + 3 * 8); // the user item loses its end
    sso_update u;
    EXPECT_EQ(
        sso_message_decode_update(reinterpret_cast<const uint8_t*>(cut.data()), cut.size(), &u),
        -1);
}

} // namespace
