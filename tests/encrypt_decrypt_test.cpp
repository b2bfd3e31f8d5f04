/*
 * Tests CEncryptDecrypt and the free functions pc1_encrypt and pc1_decrypt against fixture answers
 * and against the size rules callers depend on. Each case drives the class through SetData, then
 * Encrypt or Decrypt, then GetData. The stored form is a 10-character key made of the zero-padded
 * time in seconds, followed by three characters for each plaintext byte, so n bytes become 10 + 3n
 * characters. The tests also pin down each refusal: input that is too long or negative, a null
 * buffer, output that would not fit, and output buffers that are too small.
 */
#include "service/core/encrypt_decrypt.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string from_hex(const std::string& h)
{
    std::string out;
    // A single dash stands for an empty text in the fixture, because istringstream >> cannot yield
    // an empty field.
    if (h == "-")
        return out;
    // Each pair of hex digits becomes one byte; an odd trailing digit is ignored.
    for (size_t p = 0; p + 1 < h.size(); p += 2)
        out.push_back(static_cast<char>(std::stoi(h.substr(p, 2), nullptr, 16)));
    return out;
}

std::string encrypt_at(const std::string& plain, uint32_t now)
{
    CEncryptDecrypt c;
    // EXPECT rather than ASSERT, because gtest's ASSERT macros cannot be used in a function that
    // returns a value.
    EXPECT_EQ(c.SetData(plain.data(), static_cast<int>(plain.size())), 0);
    EXPECT_EQ(c.Encrypt(now), 0);
    uint8_t buf[CEncryptDecrypt::kOutputSize];
    // GetData returns the number of bytes it copied, so the string holds exactly the output.
    int n = c.GetData(buf, sizeof buf);
    return std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
}

std::string decrypt(const std::string& stored)
{
    CEncryptDecrypt c;
    EXPECT_EQ(c.SetData(stored.data(), static_cast<int>(stored.size())), 0);
    c.Decrypt();
    uint8_t buf[CEncryptDecrypt::kOutputSize];
    int n = c.GetData(buf, sizeof buf);
    return std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
}

// Vectors from tests/fixtures/gen_pc1_kat.py, a separate implementation.
TEST(EncryptDecrypt, MatchesKnownAnswers)
{
    auto path = std::filesystem::path(__FILE__).parent_path() / "fixtures" / "pc1_kat.txt";
    std::ifstream in(path);
    ASSERT_TRUE(in) << path;
    int encrypts = 0, decrypts = 0;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream fields(line);
        std::string kind;
        fields >> kind;
        if (kind == "E") {
            uint32_t now;
            std::string plain_hex, stored;
            fields >> now >> plain_hex >> stored;
            std::string plain = from_hex(plain_hex);
            EXPECT_EQ(encrypt_at(plain, now), stored) << line.substr(0, 80);
            EXPECT_EQ(decrypt(stored), plain) << line.substr(0, 80);
            encrypts++;
        } else if (kind == "D") {
            std::string stored, plain_hex;
            fields >> stored >> plain_hex;
            // An "x:" prefix marks a stored text given in hex, for vectors whose bytes cannot
            // stand in a field separated by whitespace.
            if (stored.rfind("x:", 0) == 0)
                stored = from_hex(stored.substr(2));
            EXPECT_EQ(decrypt(stored), from_hex(plain_hex)) << line;
            decrypts++;
        } else {
            ADD_FAILURE() << "bad fixture line: " << line;
        }
    }
    // Guards against an empty or truncated fixture passing silently.
    EXPECT_GT(encrypts, 0);
    EXPECT_GT(decrypts, 0);
}

TEST(EncryptDecrypt, ShortTextGivesTimeDigitsAndRoundTrips)
{
    std::string stored = encrypt_at("pw!", 1700000000);
    // 19 = 10 key characters + 3 characters for each of the 3 bytes.
    ASSERT_EQ(stored.size(), 19u);
    EXPECT_EQ(stored.substr(0, 10), "1700000000");
    EXPECT_EQ(decrypt(stored), "pw!");

    // Small times keep their leading zeros: the key is always 10 characters.
    stored = encrypt_at("pw!", 42);
    EXPECT_EQ(stored.substr(0, 10), "0000000042");
    EXPECT_EQ(decrypt(stored), "pw!");
}

TEST(EncryptDecrypt, DifferentSecondsGiveDifferentCiphertext)
{
    std::string a = encrypt_at("secret", 1700000000);
    std::string b = encrypt_at("secret", 1700000001);
    ASSERT_EQ(a.size(), b.size());
    // Starts after the 10-character key and compares each three-character group, so every
    // plaintext byte must encrypt differently when the time changes by one second.
    for (size_t p = 10; p < a.size(); p += 3)
        EXPECT_NE(a.substr(p, 3), b.substr(p, 3)) << "group at " << p;
}

TEST(EncryptDecrypt, DefaultEncryptUsesCurrentTime)
{
    auto before = static_cast<uint32_t>(std::time(nullptr));
    CEncryptDecrypt c;
    ASSERT_EQ(c.SetData("x", 1), 0);
    ASSERT_EQ(c.Encrypt(), 0);
    auto after = static_cast<uint32_t>(std::time(nullptr));
    uint8_t buf[13];
    // One plaintext byte gives 10 + 3 = 13 characters.
    ASSERT_EQ(c.GetData(buf, sizeof buf), 13);
    // The first ten characters parse back to the time that was used, which must lie between the
    // two clock readings.
    auto key = static_cast<uint32_t>(std::stoul(std::string(reinterpret_cast<char*>(buf), 10)));
    EXPECT_GE(key, before);
    EXPECT_LE(key, after);
}

TEST(EncryptDecrypt, RandomTextsRoundTrip)
{
    std::mt19937 rng(7);
    for (int round = 0; round < 300; round++) {
        // Lengths run from 0 to kMaxEncryptLen inclusive, so both ends are drawn over the 300
        // rounds.
        std::string plain(rng() % (CEncryptDecrypt::kMaxEncryptLen + 1), '\0');
        for (char& ch : plain)
            ch = static_cast<char>(rng() & 0xff);
        uint32_t now = rng();
        std::string stored = encrypt_at(plain, now);
        ASSERT_EQ(stored.size(), 10 + 3 * plain.size());
        ASSERT_EQ(decrypt(stored), plain) << "round " << round;
    }
}

TEST(EncryptDecrypt, InputLimits)
{
    CEncryptDecrypt c;
    uint8_t buf[CEncryptDecrypt::kOutputSize];
    // 1015 is one past what SetData accepts; 1014 is the largest length it takes.
    std::string text(1015, '1');

    EXPECT_EQ(c.SetData(text.data(), 1015), -1);
    EXPECT_EQ(c.SetData(text.data(), -1), -1);
    EXPECT_EQ(c.SetData(nullptr, 5), -1);
    EXPECT_EQ(c.SetData(nullptr, 0), 0);

    // The largest input decrypts to 334 bytes.
    ASSERT_EQ(c.SetData(text.data(), 1014), 0);
    c.Decrypt();
    // 1014 − 10 = 1004 characters after the key make 334 whole three-character groups, and the 2
    // characters left over are dropped.
    EXPECT_EQ(c.GetData(buf, sizeof buf), 334);

    // Ten characters are the key alone; one or two more are a partial group.
    for (int len : {0, 5, 10, 11, 12}) {
        ASSERT_EQ(c.SetData("170000000012", len), 0);
        c.Decrypt();
        EXPECT_EQ(c.GetData(buf, sizeof buf), 0) << len;
    }

    // A refused SetData must not leave an earlier secret to be read back.
    std::string stored = encrypt_at("old secret", 1700000000);
    ASSERT_EQ(c.SetData(stored.data(), static_cast<int>(stored.size())), 0);
    c.Decrypt();
    ASSERT_EQ(c.GetData(buf, sizeof buf), 10);
    EXPECT_EQ(c.SetData(text.data(), 1015), -1);
    // A refused SetData clears what was held, so both GetData and a later Decrypt yield nothing.
    EXPECT_EQ(c.GetData(buf, sizeof buf), 0);
    c.Decrypt();
    EXPECT_EQ(c.GetData(buf, sizeof buf), 0);
}

TEST(EncryptDecrypt, EncryptRefusesWhatWouldNotFitTheOutput)
{
    CEncryptDecrypt c;
    uint8_t buf[CEncryptDecrypt::kOutputSize];
    std::string plain(CEncryptDecrypt::kMaxEncryptLen, 'a');

    ASSERT_EQ(c.SetData(plain.data(), static_cast<int>(plain.size())), 0);
    ASSERT_EQ(c.Encrypt(1), 0);
    // 1012 = 10 + 3 × 334, so kMaxEncryptLen bytes fill exactly this output.
    ASSERT_EQ(c.GetData(buf, sizeof buf), 1012);
    // What Encrypt writes, the reading side must accept.
    CEncryptDecrypt reader;
    EXPECT_EQ(reader.SetData(reinterpret_cast<char*>(buf), 1012), 0);

    plain.push_back('a');
    ASSERT_EQ(c.SetData(plain.data(), static_cast<int>(plain.size())), 0);
    // 335 bytes would need 1015 characters, one more than SetData accepts, so Encrypt refuses and
    // leaves no output to read.
    EXPECT_EQ(c.Encrypt(1), -1);
    EXPECT_EQ(c.GetData(buf, sizeof buf), 0);
}

TEST(EncryptDecrypt, GetDataCopiesAtMostSize)
{
    CEncryptDecrypt c;
    ASSERT_EQ(c.SetData("abc", 3), 0);
    ASSERT_EQ(c.Encrypt(1700000000), 0);

    uint8_t buf[8];
    std::memset(buf, 0xee, sizeof buf);
    EXPECT_EQ(c.GetData(buf, 4), 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "1700");
    // The 0xee left in byte 4 shows that nothing was written beyond the size given.
    EXPECT_EQ(buf[4], 0xee);
    EXPECT_EQ(c.GetData(buf, 0), 0);
    EXPECT_EQ(c.GetData(buf, -3), 0);
    EXPECT_EQ(c.GetData(nullptr, 8), 0);
}

// The free functions serve callers whose texts exceed the class's buffers.
TEST(EncryptDecrypt, FreeFunctionsWithOwnKeyAndBuffers)
{
    const uint8_t key[PC1_KEY_LEN] = {'Z', 'K', 0x00, 0xff, '7', 'q', 0x80, 1, 2, 3};
    std::vector<uint8_t> plain(1024);
    for (size_t p = 0; p < plain.size(); p++)
        plain[p] = static_cast<uint8_t>(p * 37 + 5);

    // 1024 bytes give 10 + 3072 = 3082 characters, more than the class's buffers hold.
    std::vector<char> stored(10 + 3 * plain.size());
    ASSERT_EQ(pc1_encrypt(key, plain.data(), plain.size(), stored.data(), stored.size()),
              static_cast<int>(stored.size()));
    // The key is copied unchanged as the first PC1_KEY_LEN bytes, including zero and non-printing
    // bytes.
    EXPECT_EQ(std::memcmp(stored.data(), key, PC1_KEY_LEN), 0);

    std::vector<uint8_t> back(plain.size());
    ASSERT_EQ(pc1_decrypt(stored.data(), stored.size(), back.data(), back.size()),
              static_cast<int>(plain.size()));
    EXPECT_EQ(back, plain);

    // Too small an output buffer is refused without writing to it.
    std::vector<char> small(stored.size() - 1, 'u');
    EXPECT_EQ(pc1_encrypt(key, plain.data(), plain.size(), small.data(), small.size()), -1);
    EXPECT_EQ(small, std::vector<char>(stored.size() - 1, 'u'));
    // Even an empty plaintext needs 10 bytes for the key, so a 9-byte buffer is refused.
    EXPECT_EQ(pc1_encrypt(key, plain.data(), 0, small.data(), 9), -1);
    EXPECT_EQ(pc1_decrypt(stored.data(), stored.size(), back.data(), back.size() - 1), -1);
}

}  // namespace
