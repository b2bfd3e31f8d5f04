/*
 * Derives the service's RC4 key once in crypto_open and then applies it to whole messages.
 * crypto_open hashes the leading bytes of the built-in password's UTF-16LE form with MD5 through
 * an OpenSSL EVP context, pads the first five digest bytes with zeros to sixteen, runs the RC4 key
 * schedule and keeps only the resulting permutation in the handle. Encrypt and decrypt both copy
 * that permutation, run the key stream over the buffer and wipe the copy, so the handle is never
 * written after crypto_open. crypto_close wipes the handle and frees it.
 */
#include "service/core/crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstddef>
#include <new>

#include "service/core/log.h"

namespace {

// The shared password. Peers hash the first kPasswordHashedBytes bytes of its
// UTF-16LE form: its length in characters was given where a byte count was
// due. That is part of the key every peer derives, so it must stay.
constexpr char16_t kPassword[] = u"relayKMQ7VZ";
// The array size less one leaves out the terminating zero unit, so this counts characters only.
constexpr size_t kPasswordChars = sizeof(kPassword) / sizeof(kPassword[0]) - 1;
constexpr size_t kPasswordHashedBytes = kPasswordChars;

// A 40-bit key used as a 128-bit RC4 key: 5 digest bytes, then 11 zero bytes
// of salt.
constexpr size_t kKeyMaterialBytes = 5;
// Because rc4_schedule is given sizeof(key), key[i % 16] repeats the five digest bytes and eleven
// zeros sixteen times over the 256 schedule steps.
constexpr size_t kRc4KeyBytes = 16;

// Holds only the permutation; the i and j indices restart at zero in each rc4_apply call.
struct rc4_state {
    uint8_t s[256];
};

// key_len must be non-zero, since it is the divisor of the key index; j is uint8_t so its sum
// wraps modulo 256.
void rc4_schedule(rc4_state* st, const uint8_t* key, size_t key_len)
{
    for (int i = 0; i < 256; ++i) {
        st->s[i] = static_cast<uint8_t>(i);
    }
    uint8_t j = 0;
    for (int i = 0; i < 256; ++i) {
        j = static_cast<uint8_t>(j + st->s[i] + key[static_cast<size_t>(i) % key_len]);
        uint8_t t = st->s[i];
        st->s[i] = st->s[j];
        st->s[j] = t;
    }
}

// XORs the key stream that starts at state st (which it consumes) into buf.
void rc4_apply(rc4_state* st, uint8_t* buf, size_t len)
{
    // Local indices restart at zero, so the output is the true start of the stream only when st is
    // a fresh copy of the scheduled state.
    uint8_t i = 0;
    uint8_t j = 0;
    for (size_t n = 0; n < len; ++n) {
        i = static_cast<uint8_t>(i + 1);
        j = static_cast<uint8_t>(j + st->s[i]);
        uint8_t t = st->s[i];
        st->s[i] = st->s[j];
        st->s[j] = t;
        buf[n] ^= st->s[static_cast<uint8_t>(st->s[i] + st->s[j])];
    }
}

// Peeks rather than pops, so the error stays queued; the value is 0 when the queue is empty.
unsigned openssl_error()
{
    return static_cast<unsigned>(ERR_peek_last_error());
}

}  // namespace

struct crypto_handle {
    // False from the value-initialization in crypto_open and set only after the key schedule, so
    // every handle crypto_open returns has it true.
    bool established;
    rc4_state initial;  // after the key schedule; every message starts from a copy
};

namespace {

// Encrypt and decrypt are one operation; each message gets a fresh key stream.
void crypto_transform(const crypto_handle* h, uint8_t* buf, uint32_t len)
{
    // The copy leaves the handle untouched, which lets concurrent callers share it and makes each
    // message start the stream from its first byte.
    rc4_state st = h->initial;
    rc4_apply(&st, buf, len);
    OPENSSL_cleanse(&st, sizeof(st));
}

}  // namespace

crypto_handle* crypto_open()
{
    // nothrow turns allocation failure into nullptr instead of an exception; the braces zero both
    // fields.
    auto* h = new (std::nothrow) crypto_handle{};
    if (h == nullptr) {
        log_message(LOG_ERROR, "crypto_open: crypto handle allocation failed\n");
        return nullptr;
    }

    // Each failure path below frees what was acquired so far: the context, the fetched MD5 and the
    // handle.
    EVP_MD* md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
    if (md5 == nullptr) {
        log_message(LOG_ERROR, "crypto_open: crypto context could not be acquired: 0x%x\n",
                    openssl_error());
        delete h;
        return nullptr;
    }
    log_message(LOG_DEBUG, "crypto_open: crypto context has been acquired\n");

    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx == nullptr || EVP_DigestInit_ex(ctx, md5, nullptr) != 1) {
        log_message(LOG_ERROR, "crypto_open: couldnt create hash object: 0x%x\n",
                    openssl_error());
        EVP_MD_CTX_free(ctx);
        EVP_MD_free(md5);
        delete h;
        return nullptr;
    }
    log_message(LOG_DEBUG, "crypto_open: hash object has been created\n");

    // Little-endian order puts the low byte first, so a character 0x0041 becomes the bytes 0x41,
    // 0x00.
    uint8_t password[2 * kPasswordChars];
    for (size_t i = 0; i < kPasswordChars; ++i) {
        password[2 * i] = static_cast<uint8_t>(kPassword[i] & 0xff);
        password[2 * i + 1] = static_cast<uint8_t>(kPassword[i] >> 8);
    }
    // Only the leading kPasswordHashedBytes of the 2 * kPasswordChars bytes are hashed.
    if (EVP_DigestUpdate(ctx, password, kPasswordHashedBytes) != 1) {
        log_message(LOG_ERROR, "crypto_open: password couldnt added to hash: 0x%x\n",
                    openssl_error());
        EVP_MD_CTX_free(ctx);
        EVP_MD_free(md5);
        delete h;
        return nullptr;
    }
    log_message(LOG_DEBUG, "crypto_open: password has been added to the hash\n");

    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned digest_len = 0;
    int ok = EVP_DigestFinal_ex(ctx, digest, &digest_len);
    // Context and digest are freed before the result is checked, so one cleanup serves both
    // outcomes; the length check guards the five-byte copy below.
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md5);
    if (ok != 1 || digest_len < kKeyMaterialBytes) {
        log_message(LOG_ERROR, "crypto_open: encryption key couldnt derived: 0x%x\n",
                    openssl_error());
        delete h;
        return nullptr;
    }
    // The empty initializer supplies the eleven zero bytes after the five copied digest bytes.
    uint8_t key[kRc4KeyBytes] = {};
    for (size_t i = 0; i < kKeyMaterialBytes; ++i) {
        key[i] = digest[i];
    }
    rc4_schedule(&h->initial, key, sizeof(key));
    // The key and digest are wiped at once; only the permutation survives in the handle.
    OPENSSL_cleanse(key, sizeof(key));
    OPENSSL_cleanse(digest, sizeof(digest));
    log_message(LOG_DEBUG, "crypto_open: encryption key is derived successfully\n");

    h->established = true;
    log_message(LOG_DEBUG, "crypto_open: Cryptographic context established\n");
    return h;
}

void crypto_close(crypto_handle* h)
{
    if (h == nullptr) {
        log_message(LOG_ERROR, "crypto_close: invalid crypto handle\n");
        return;
    }
    if (!h->established) {
        // Still ours to free: the caller handed it over.
        log_message(LOG_ERROR, "crypto_close: crypto context is not established yet\n");
    }
    // Wipes the permutation before the memory is returned to the allocator.
    OPENSSL_cleanse(h, sizeof(*h));
    delete h;
}

int crypto_encrypt_data(crypto_handle* h, uint8_t* buf, uint32_t* len)
{
    if (h == nullptr) {
        log_message(LOG_ERROR, "crypto_encrypt_data: invalid crypto handle\n");
        return -1;
    }
    if (!h->established) {
        log_message(LOG_ERROR, "crypto_encrypt_data: crypto context is not established yet\n");
        return -1;
    }
    // A null buffer passes only with a zero length, for which rc4_apply loops zero times; *len is
    // read but never changed.
    if (len == nullptr || (buf == nullptr && *len > 0)) {
        log_message(LOG_ERROR, "crypto_encrypt_data: data encryption failed\n");
        return -1;
    }
    crypto_transform(h, buf, *len);
    log_message(LOG_DEBUG, "crypto_encrypt_data: data encrypted; ciphertext len: %d\n",
                static_cast<int>(*len));
    return 0;
}

int crypto_decrypt_data(crypto_handle* h, uint8_t* buf, uint32_t* len)
{
    if (h == nullptr) {
        log_message(LOG_ERROR, "crypto_decrypt_data: invalid crypto handle\n");
        return -1;
    }
    if (!h->established) {
        log_message(LOG_ERROR, "crypto_decrypt_data: crypto context is not established yet\n");
        return -1;
    }
    if (len == nullptr || (buf == nullptr && *len > 0)) {
        log_message(LOG_ERROR, "crypto_decrypt_data: data decryption failed\n");
        return -1;
    }
    crypto_transform(h, buf, *len);
    // Same transform as encryption, but nothing is logged on success.
    return 0;
}
