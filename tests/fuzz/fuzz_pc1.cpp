// Decrypting arbitrary stored values, and encrypt/decrypt round trips.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "service/core/encrypt_decrypt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CEncryptDecrypt c;
    // SetData takes at most 2000 bytes here; only input it accepts (0) is decrypted and read out.
    if (c.SetData(reinterpret_cast<const char*>(data), static_cast<int>(size > 2000 ? 2000 : size)) == 0) {
        c.Decrypt();
        uint8_t out[CEncryptDecrypt::kOutputSize];
        c.GetData(out, sizeof out);
    }

    // What Encrypt produces must decrypt to the same bytes.
    if (size <= static_cast<size_t>(CEncryptDecrypt::kMaxEncryptLen)) {
        // Only inputs up to kMaxEncryptLen go through the round trip.
        CEncryptDecrypt e;
        e.SetData(reinterpret_cast<const char*>(data), static_cast<int>(size));
        if (e.Encrypt(1700000000u) == 0) {
            char stored[CEncryptDecrypt::kOutputSize];
            // n is the length of the encrypted text, passed on unchanged as the stored value.
            int n = e.GetData(reinterpret_cast<uint8_t*>(stored), sizeof stored);
            CEncryptDecrypt d;
            // SetData must accept any value Encrypt produced.
            if (d.SetData(stored, n) != 0)
                abort();
            d.Decrypt();
            uint8_t plain[CEncryptDecrypt::kOutputSize];
            int m = d.GetData(plain, sizeof plain);
            // The decrypted length must equal the input size and the bytes must match; an empty
            // input skips memcmp.
            if (static_cast<size_t>(m) != size || (size > 0 && memcmp(plain, data, size) != 0))
                abort();
        }
    }
    return 0;
}
