// Crypto handle: the service's one symmetric key, derived from a built-in
// password, and whole-message RC4 encryption in place.
//
// Every agent and collector derives the same key, so they interoperate with
// no key exchange: MD5 over the first 11 bytes of the password's UTF-16LE
// form, and the 16-byte RC4 key made of the first 5 digest bytes followed by
// 11 zero bytes (a 40-bit key with zero salt). Each message is encrypted from
// the start of a fresh key stream, so equal plaintexts give equal ciphertexts.
// This hides the traffic from casual reading; it is not strong protection.
//
// A handle is read-only after crypto_open(): encrypt and decrypt never change
// it, so any number of threads may use one handle at once. crypto_close()
// must not race with them.
#pragma once

#include <cstdint>
#include <memory>

struct crypto_handle;

// Derives the key. Returns a new handle owned by the caller (release it with
// crypto_close() or hold it in a crypto_handle_ptr), or nullptr after an
// ERROR log line.
crypto_handle* crypto_open();

// Wipes the key and frees the handle. nullptr is logged as an error.
void crypto_close(crypto_handle* h);

struct crypto_handle_deleter {
    void operator()(crypto_handle* h) const { crypto_close(h); }
};
using crypto_handle_ptr = std::unique_ptr<crypto_handle, crypto_handle_deleter>;

// Encrypt or decrypt *len bytes of buf in place (the two are the same
// operation; the length does not change). Returns 0, or -1 after an ERROR log
// line for a missing handle, a missing length, or no buffer for a non-zero
// length.
int crypto_encrypt_data(crypto_handle* h, uint8_t* buf, uint32_t* len);
int crypto_decrypt_data(crypto_handle* h, uint8_t* buf, uint32_t* len);
