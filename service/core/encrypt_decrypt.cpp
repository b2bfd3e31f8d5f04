/*
 * Implements the PC1 value cipher: pc1_encrypt writes the key followed by three decimal digits per
 * byte, pc1_decrypt reads that form back, and CEncryptDecrypt wraps both around fixed input and
 * output buffers. Both directions run the same per-byte sequence on a pc1_state: pc1_schedule
 * mixes the ten current key bytes into five 16-bit words and leaves a keystream word,
 * pc1_keystream folds that word to one byte, and pc1_feed XORs the plain byte into every key byte.
 * Each byte therefore depends on all earlier plain bytes, so decryption must run from the first
 * byte in order.
 */
#include "service/core/encrypt_decrypt.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

// Running cipher state of one message. All arithmetic is on uint16_t and is
// meant to wrap modulo 2^16; products are formed in 32 bits and cut back.
struct pc1_state {
    uint8_t key[PC1_KEY_LEN];
    uint16_t w[5];
    uint16_t x;
    uint16_t s;
    uint16_t i;
    uint16_t res;
    uint16_t inter;
};

// Taking uint32_t keeps products such as 20021 * 65535 clear of signed overflow; the cast keeps
// the low 16 bits, so 346 * 200 = 69200 gives 3664.
uint16_t mul16(uint32_t a, uint32_t b)
{
    return static_cast<uint16_t>(a * b);
}

void pc1_start(pc1_state* st, const uint8_t key[PC1_KEY_LEN])
{
    std::memcpy(st->key, key, PC1_KEY_LEN);
    std::memset(st->w, 0, sizeof st->w);
    st->x = st->s = st->i = st->res = st->inter = 0;
}

// One round of the generator over w[i]; advances i.
void pc1_step(pc1_state* st)
{
    // t is the old word; s keeps 346 * t as the carry into the next step, and i must be 0 to 4.
    uint16_t t = st->w[st->i];
    st->x = static_cast<uint16_t>(st->s + mul16(20021, static_cast<uint16_t>(st->x + st->i)) +
                                  mul16(346, t));
    st->s = mul16(346, t);
    st->w[st->i] = static_cast<uint16_t>(mul16(20021, t) + 1);
    st->res = st->w[st->i] ^ st->x;
    st->i = static_cast<uint16_t>(st->i + 1);
}

// Mixes the current key into the five words; leaves the keystream in inter.
// x and s carry over from byte to byte.
void pc1_schedule(pc1_state* st)
{
    // Key bytes pair up high byte first, and each later word is the previous word XORed with the
    // next pair, reaching key[9] at j = 4.
    st->w[0] = static_cast<uint16_t>(st->key[0] << 8 | st->key[1]);
    pc1_step(st);
    st->inter = st->res;
    for (int j = 1; j <= 4; j++) {
        st->w[j] = st->w[j - 1] ^ static_cast<uint16_t>(st->key[2 * j] << 8 | st->key[2 * j + 1]);
        pc1_step(st);
        st->inter ^= st->res;
    }
    // Resetting i makes every byte step through w[0] to w[4] again.
    st->i = 0;
}

uint8_t pc1_keystream(const pc1_state* st)
{
    // Folds the high and low bytes together, so inter 0x1234 gives 0x12 ^ 0x34 = 0x26.
    return static_cast<uint8_t>((st->inter >> 8) ^ (st->inter & 0xff));
}

// Both directions feed the plain byte back into the key.
void pc1_feed(pc1_state* st, uint8_t plain)
{
    for (uint8_t& k : st->key)
        k ^= plain;
}

// Value of the leading decimal digits of a three-character group.
unsigned group_value(const char* g)
{
    // Stops at the first non-digit, so "2a5" counts as 2 and "abc" as 0.
    unsigned v = 0;
    for (int n = 0; n < 3 && g[n] >= '0' && g[n] <= '9'; n++)
        v = v * 10 + unsigned(g[n] - '0');
    return v;
}

}  // namespace

int pc1_encrypt(const uint8_t key[PC1_KEY_LEN], const uint8_t* plain, size_t n, char* out,
                size_t out_size)
{
    if (!key || !out || (n > 0 && !plain))
        return -1;
    // Comparing n with the remaining space divided by 3 avoids overflow in 10 + 3n; with out_size
    // 1024 at most 338 bytes fit.
    if (out_size < PC1_KEY_LEN || n > (out_size - PC1_KEY_LEN) / 3)
        return -1;
    if (n > (INT_MAX - PC1_KEY_LEN) / 3)
        return -1;

    pc1_state st;
    pc1_start(&st, key);
    // st holds its own copy of the key for pc1_feed to change, so the caller's key array is not
    // modified.
    std::memcpy(out, key, PC1_KEY_LEN);
    char* o = out + PC1_KEY_LEN;
    for (size_t p = 0; p < n; p++) {
        pc1_schedule(&st);
        // The keystream byte was already fixed in inter by pc1_schedule, so feeding here changes
        // only the key used for the following bytes.
        pc1_feed(&st, plain[p]);
        unsigned c = plain[p] ^ pc1_keystream(&st);
        // c is at most 255, so three digits always suffice, with leading zeros: 7 becomes "007".
        o[0] = static_cast<char>('0' + c / 100);
        o[1] = static_cast<char>('0' + c / 10 % 10);
        o[2] = static_cast<char>('0' + c % 10);
        o += 3;
    }
    return static_cast<int>(PC1_KEY_LEN + 3 * n);
}

int pc1_decrypt(const char* text, size_t len, uint8_t* out, size_t out_size)
{
    // This returns before the null checks, so a null text shorter than 11 characters yields 0.
    if (len <= PC1_KEY_LEN)
        return 0;
    // Integer division drops a trailing partial group: len 17 gives (17 - 10) / 3 = 2 bytes.
    size_t n = (len - PC1_KEY_LEN) / 3;
    if (!text || !out || n > out_size || n > INT_MAX)
        return -1;

    pc1_state st;
    pc1_start(&st, reinterpret_cast<const uint8_t*>(text));
    for (size_t p = 0; p < n; p++) {
        pc1_schedule(&st);
        // The cast keeps the low eight bits, so group values above 255 wrap.
        auto c = static_cast<uint8_t>(group_value(text + PC1_KEY_LEN + 3 * p) ^ pc1_keystream(&st));
        pc1_feed(&st, c);
        out[p] = c;
    }
    return static_cast<int>(n);
}

int CEncryptDecrypt::SetData(const char* text, int len)
{
    output_len_ = 0;
    if (len < 0 || len > kInputSize || (len > 0 && !text)) {
        input_len_ = 0;
        return -1;
    }
    if (len > 0)
        std::memcpy(input_, text, static_cast<size_t>(len));
    input_len_ = len;
    return 0;
}

void CEncryptDecrypt::Decrypt()
{
    // 1014 characters give at most 334 bytes, so this cannot fail.
    int n = pc1_decrypt(input_, static_cast<size_t>(input_len_), output_, sizeof output_);
    // A -1 is stored as an empty output rather than a negative length.
    output_len_ = n > 0 ? n : 0;
}

int CEncryptDecrypt::Encrypt()
{
    // The seconds value is truncated to its low 32 bits.
    return Encrypt(static_cast<uint32_t>(std::time(nullptr)));
}

int CEncryptDecrypt::Encrypt(uint32_t now)
{
    output_len_ = 0;
    if (input_len_ > kMaxEncryptLen)
        return -1;

    char digits[PC1_KEY_LEN + 1];
    // Any uint32_t fits in exactly ten digits with leading zeros, so all ten key characters are
    // digits and the terminator falls outside the key.
    std::snprintf(digits, sizeof digits, "%010u", static_cast<unsigned>(now));
    // output_ holds 1024 bytes and 10 + 3 * 334 = 1012, so accepted input always fits; the check
    // below covers any other failure.
    int n = pc1_encrypt(reinterpret_cast<const uint8_t*>(digits),
                        reinterpret_cast<const uint8_t*>(input_), static_cast<size_t>(input_len_),
                        reinterpret_cast<char*>(output_), sizeof output_);
    if (n < 0)
        return -1;
    output_len_ = n;
    return 0;
}

int CEncryptDecrypt::GetData(uint8_t* buf, int size) const
{
    if (!buf || size <= 0)
        return 0;
    // Copies the smaller of the caller's size and the stored output length.
    int n = size < output_len_ ? size : output_len_;
    if (n > 0)
        std::memcpy(buf, output_, static_cast<size_t>(n));
    return n;
}
