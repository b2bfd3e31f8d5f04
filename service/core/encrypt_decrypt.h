// Value cipher for secrets kept in "zirk.ini" (and other short texts).
//
// PC1 (Pukall cipher 1), a 16-bit stream cipher, with a 10-byte key. The key
// travels in clear as the first 10 characters of the stored text, followed by
// three decimal digits per encrypted byte ("%03d"), so n plain bytes take
// 10 + 3n characters. The scheme only keeps secrets from casual reading; it is
// not confidentiality. doc/pc1_value_cipher.md describes the stored form with
// a worked example.
//
// This module is shared with the configuration tool: it depends on nothing
// but the C++ library and never logs. Nothing here allocates memory.
#pragma once

#include <cstddef>
#include <cstdint>

// Number of key characters at the front of every stored text.
inline constexpr int PC1_KEY_LEN = 10;

// Encrypts n plain bytes with the given key into out: the 10 key bytes, then
// three decimal digits per byte. No terminator is written. Returns the number
// of characters written (10 + 3n), or -1 when out_size is smaller than that or
// an argument is null (out is then untouched). Any thread; no shared state.
int pc1_encrypt(const uint8_t key[PC1_KEY_LEN], const uint8_t* plain, size_t n, char* out,
                size_t out_size);

// Decrypts a stored text of len characters into out. The key is the first 10
// characters; then every complete group of three characters is one byte (its
// leading decimal digits are the value; a group without digits counts as 0,
// and malformed groups decode to wrong bytes without any error). A trailing
// partial group is ignored. Returns the number of bytes written,
// (len - 10) / 3 (0 for len <= 10), or -1 when out_size is smaller than that
// or, for len > 10, text or out is null. Any thread; no shared state.
int pc1_decrypt(const char* text, size_t len, uint8_t* out, size_t out_size);

// Fixed-buffer wrapper with the interface the configuration reader and the
// configuration tool share. One instance per thread at a time; an instance may
// be reused for any number of SetData/Decrypt/Encrypt/GetData rounds.
class CEncryptDecrypt {
public:
    static constexpr int kInputSize = 1014;
    static constexpr int kOutputSize = 1024;
    // The longest plain text Encrypt accepts. Its stored form, 10 + 3 * 334 =
    // 1012 characters, still passes SetData for decryption; 335 to 338 bytes
    // would fit the output buffer but give texts no reader accepts.
    static constexpr int kMaxEncryptLen = (kInputSize - PC1_KEY_LEN) / 3;
    static_assert(PC1_KEY_LEN + 3 * kMaxEncryptLen <= kOutputSize);

    CEncryptDecrypt() = default;

    // Copies len bytes of text as the input and empties the output. Returns 0,
    // or -1 when len is negative or above 1014 or text is null with len > 0;
    // on -1 nothing is copied and both input and output are left empty, so a
    // following Decrypt yields no bytes rather than an earlier secret.
    int SetData(const char* text, int len);

    // Decrypts the input (a stored text) into the output: (len - 10) / 3
    // bytes, none for an input of 10 characters or fewer. Always succeeds;
    // 1014 input characters give at most 334 bytes.
    void Decrypt();

    // Encrypts the input (plain bytes) into the output, with the key taken
    // from the current time (low 32 bits of the seconds since the epoch, as
    // 10 digits with leading zeros). Returns 0, or -1 when the input is longer
    // than kMaxEncryptLen (334) bytes, whose stored form could not be
    // decrypted again; the output is then empty.
    int Encrypt();

    // The same with the time given by the caller (tests, reproducible output).
    int Encrypt(uint32_t now);

    // Copies min(size, output length) bytes of the output into buf and returns
    // that count (0 when buf is null or size is not positive). The output is
    // not terminated.
    int GetData(uint8_t* buf, int size) const;

private:
    char input_[kInputSize] = {};
    int input_len_ = 0;
    uint8_t output_[kOutputSize] = {};
    int output_len_ = 0;
};
