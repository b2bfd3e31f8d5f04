/*
 * Checks the crypto handle API: encryption and decryption in place against fixed known answers, a
 * fresh key stream on each call and on any handle, the same results from one handle shared by four
 * threads, and the refusal of a null handle, length or buffer. Each test opens its own handles
 * with crypto_open.
 */
#include "service/core/crypto.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace {

// Reads two hex digits per byte; the i + 1 bound drops a trailing odd digit, and a non-hex pair
// makes std::stoi throw.
std::vector<uint8_t> from_hex(const std::string& hex)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Known answers for the key every peer derives (key 449ba364a4 + 11 zero
// bytes). Copied from tests/fixtures/rc4_kat.txt, the output of the
// independent tests/fixtures/gen_rc4_kat.py; regenerate both together.
struct kat_case {
    // The plaintext and its expected ciphertext, as hex strings of equal length.
    const char* plain;
    const char* cipher;
};
const kat_case kKat[] = {
    {"00", "ab"},
    {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f2021222324252627",
     "abefbf718e224e159421d7284d23c6b3fa6bb4161036cd7b5e7c2cd446945937eaf57359f56cf22b"},
    {"5a49524b206b6e6f776e2d616e7377657220766563746f723a20616c696365404558414d504c452e434f4d"
     "206174203139322e302e322e31372c206f6e652068756e64726564206279746573206f662074657874"
     "20696e20616c6c202e2e2e2e2e2e2e2e",
     "f1a7ef39aa4c267deb46f0422f5dbfd9985ad0606757b41e7c4557a333ea22688f8c1037810591224752"
     "032f47f5d01390584f6488a04cb519814b12be37cfa9bb26e69579b3da7ea41c8b78ae2bf614676831"
     "bcabc4958c637ce73451fa719ca2bbf1fa"},
};

// Each case is encrypted in place, then decrypted in place through the same handle; the length
// stays unchanged, and the same handle gets the plaintext back because every call begins its key
// stream anew.
TEST(Crypto, MatchesKnownAnswersBothWays)
{
    crypto_handle_ptr h(crypto_open());
    ASSERT_TRUE(h);
    for (const auto& c : kKat) {
        const std::vector<uint8_t> plain = from_hex(c.plain);
        const std::vector<uint8_t> cipher = from_hex(c.cipher);
        ASSERT_EQ(plain.size(), cipher.size());

        std::vector<uint8_t> buf = plain;
        uint32_t len = static_cast<uint32_t>(buf.size());
        ASSERT_EQ(crypto_encrypt_data(h.get(), buf.data(), &len), 0);
        EXPECT_EQ(len, plain.size());
        EXPECT_EQ(buf, cipher) << "plaintext " << c.plain;

        ASSERT_EQ(crypto_decrypt_data(h.get(), buf.data(), &len), 0);
        EXPECT_EQ(len, plain.size());
        EXPECT_EQ(buf, plain);
    }
}

// Each message starts a fresh key stream, on every handle: peers never share
// stream state, only the key.
TEST(Crypto, SamePlaintextGivesSameCiphertextAcrossMessagesAndHandles)
{
    crypto_handle_ptr a(crypto_open());
    crypto_handle_ptr b(crypto_open());
    ASSERT_TRUE(a && b);
    // 300 bytes of one value: the first, second and other buffers must all match, so neither a
    // second message nor a second handle carries on an earlier stream.
    const std::vector<uint8_t> plain(300, 0x5a);

    std::vector<uint8_t> first = plain;
    std::vector<uint8_t> second = plain;
    std::vector<uint8_t> other = plain;
    uint32_t len = static_cast<uint32_t>(plain.size());
    ASSERT_EQ(crypto_encrypt_data(a.get(), first.data(), &len), 0);
    ASSERT_EQ(crypto_encrypt_data(a.get(), second.data(), &len), 0);
    ASSERT_EQ(crypto_encrypt_data(b.get(), other.data(), &len), 0);
    EXPECT_NE(first, plain);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first, other);

    // One byte round trip, decrypted by the other handle.
    uint8_t one = 0x41;
    uint32_t one_len = 1;
    ASSERT_EQ(crypto_encrypt_data(a.get(), &one, &one_len), 0);
    EXPECT_NE(one, 0x41);
    ASSERT_EQ(crypto_decrypt_data(b.get(), &one, &one_len), 0);
    EXPECT_EQ(one, 0x41);
    EXPECT_EQ(one_len, 1u);
}

TEST(Crypto, ConcurrentUseOfOneHandleGivesTheSameResults)
{
    crypto_handle_ptr h(crypto_open());
    ASSERT_TRUE(h);
    const std::vector<uint8_t> expected = from_hex(kKat[2].cipher);
    const std::vector<uint8_t> plain = from_hex(kKat[2].plain);
    std::vector<std::thread> threads;
    // Each thread counts mismatches in its own slot, so no counter is shared while the four
    // threads run; each of the 500 calls per thread must give the third known answer.
    std::vector<int> mismatches(4, 0);
    for (size_t t = 0; t < mismatches.size(); ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                std::vector<uint8_t> buf = plain;
                uint32_t len = static_cast<uint32_t>(buf.size());
                if (crypto_encrypt_data(h.get(), buf.data(), &len) != 0 || buf != expected) {
                    ++mismatches[t];
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    for (int m : mismatches) {
        EXPECT_EQ(m, 0);
    }
}

TEST(Crypto, RejectsMissingHandleOrLength)
{
    crypto_handle_ptr h(crypto_open());
    ASSERT_TRUE(h);
    uint8_t byte = 7;
    uint32_t len = 1;
    // A null handle, a null length and a null buffer with a nonzero length each give -1 and leave
    // the byte untouched; a null buffer with a zero length is accepted as an empty message.
    EXPECT_EQ(crypto_encrypt_data(nullptr, &byte, &len), -1);
    EXPECT_EQ(crypto_decrypt_data(nullptr, &byte, &len), -1);
    EXPECT_EQ(crypto_encrypt_data(h.get(), &byte, nullptr), -1);
    EXPECT_EQ(crypto_decrypt_data(h.get(), nullptr, &len), -1);
    EXPECT_EQ(byte, 7);

    uint32_t zero = 0;
    EXPECT_EQ(crypto_encrypt_data(h.get(), nullptr, &zero), 0);
    crypto_close(nullptr);  // logged, harmless
}

}  // namespace
