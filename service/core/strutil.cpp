/*
 * Converts text between UTF-8 and UTF-16 and does small string, address and comparison jobs. The
 * lenient decoders utf8_next and utf16_next turn each bad byte or lone surrogate into U+FFFD, and
 * the conversions, utf16_length, utf8_valid and utf8_cut_units are all built on them, so they
 * agree on how invalid input is counted. The fixed-buffer conversions first build the whole result
 * in a std::string, then copy either all of it or a prefix that ends on a character boundary. In
 * the second case they log CRIT and return -1.
 */
#include "service/core/strutil.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "service/core/log.h"

namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

// Decodes one UTF-8 character at s[*i], advancing *i. Invalid input yields
// U+FFFD and consumes one byte, so decoding always makes progress.
char32_t utf8_next(std::string_view s, size_t* i, bool* valid)
{
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    size_t n = s.size();
    unsigned char c = p[*i];
    *valid = true;
    if (c < 0x80) {
        ++*i;
        return c;
    }
    size_t len;
    char32_t cp;
    char32_t min;
    // The lead byte sets the length, its payload bits and the smallest code point that length may
    // carry. For example, C3 A9 gives len 2 and cp 0x03, and the loop then yields (0x03 << 6) |
    // 0x29 = 0xE9.
    if ((c & 0xE0) == 0xC0) {
        len = 2; cp = c & 0x1F; min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3; cp = c & 0x0F; min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4; cp = c & 0x07; min = 0x10000;
    } else {
        ++*i;
        *valid = false;
        return REPLACEMENT;
    }
    // A sequence cut off by the end of the text is invalid. Only its lead byte is consumed, so
    // each following byte is decoded on its own.
    if (*i + len > n) {
        ++*i;
        *valid = false;
        return REPLACEMENT;
    }
    for (size_t k = 1; k < len; ++k) {
        unsigned char cc = p[*i + k];
        if ((cc & 0xC0) != 0x80) {
            ++*i;
            *valid = false;
            return REPLACEMENT;
        }
        cp = (cp << 6) | (cc & 0x3F);
    }
    // Rejects overlong forms (C0 80 decodes to 0, below min 0x80), values above U+10FFFF and
    // encoded surrogates.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++*i;
        *valid = false;
        return REPLACEMENT;
    }
    *i += len;
    return cp;
}

void utf8_append(std::string& out, char32_t cp)
{
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Decodes one UTF-16 character at s[*i]; a lone surrogate yields U+FFFD.
char32_t utf16_next(std::u16string_view s, size_t* i)
{
    char16_t c = s[*i];
    ++*i;
    if (c >= 0xD800 && c <= 0xDBFF) {
        if (*i < s.size() && s[*i] >= 0xDC00 && s[*i] <= 0xDFFF) {
            // For example, D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
            char32_t cp = 0x10000 + ((char32_t(c) - 0xD800) << 10) + (char32_t(s[*i]) - 0xDC00);
            ++*i;
            return cp;
        }
        return REPLACEMENT;
    }
    if (c >= 0xDC00 && c <= 0xDFFF)
        return REPLACEMENT;
    return c;
}

size_t utf16_units(char32_t cp) { return cp >= 0x10000 ? 2 : 1; }

}  // namespace

std::u16string utf8_to_utf16(std::string_view s)
{
    std::u16string out;
    out.reserve(s.size());
    size_t i = 0;
    bool valid;
    while (i < s.size()) {
        char32_t cp = utf8_next(s, &i, &valid);
        // Splits into a surrogate pair. For U+1F600, 0xF600 >> 10 = 0x3D gives D83D and 0xF600 &
        // 0x3FF = 0x200 gives DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

std::string utf16_to_utf8(std::u16string_view s)
{
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size())
        utf8_append(out, utf16_next(s, &i));
    return out;
}

size_t utf16_length(std::string_view s)
{
    size_t units = 0;
    size_t i = 0;
    bool valid;
    while (i < s.size())
        units += utf16_units(utf8_next(s, &i, &valid));
    return units;
}

bool utf8_valid(std::string_view s)
{
    size_t i = 0;
    bool valid = true;
    // Stops at the first invalid character, so valid reports on the whole string only when the
    // loop reaches the end.
    while (i < s.size() && valid)
        utf8_next(s, &i, &valid);
    return valid;
}

std::string_view utf8_cut(std::string_view s, size_t max_bytes)
{
    if (s.size() <= max_bytes)
        return s;
    size_t end = max_bytes;
    // Step back over continuation bytes to the start of the cut character.
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80)
        --end;
    return s.substr(0, end);
}

std::string_view utf8_cut_units(std::string_view s, size_t max_units)
{
    size_t units = 0;
    size_t i = 0;
    bool valid;
    while (i < s.size()) {
        size_t start = i;
        size_t u = utf16_units(utf8_next(s, &i, &valid));
        // A character needing two units is left out whole. For example, U+1F600 with max_units 1
        // gives an empty prefix.
        if (units + u > max_units)
            return s.substr(0, start);
        units += u;
    }
    return s;
}

int convert_unicode_to_ascii(const char16_t* in, char* out, size_t out_size)
{
    if (out == nullptr || out_size == 0)
        return -1;
    out[out_size - 1] = '\0';
    if (in == nullptr)
        return 0;
    // in must be zero-terminated, because the view's length is found by scanning for a zero unit.
    std::u16string_view view(in);
    std::string utf8 = utf16_to_utf8(view);
    // The result and its terminator need utf8.size() + 1 bytes. When they do not fit, the prefix
    // is cut on a character boundary to out_size - 1 bytes.
    if (utf8.size() + 1 > out_size) {
        std::string_view fit = utf8_cut(utf8, out_size - 1);
        memcpy(out, fit.data(), fit.size());
        out[fit.size()] = '\0';
        log_message(LOG_CRIT, "convert_unicode_to_ascii: unicode to ascii conversion failed: 0x%x\n",
                    static_cast<unsigned>(ERANGE));
        return -1;
    }
    memcpy(out, utf8.data(), utf8.size() + 1);
    return 0;
}

int convert_ascii_to_unicode(const char* in, char16_t* out, size_t out_units)
{
    if (out == nullptr || out_units == 0)
        return -1;
    out[out_units - 1] = u'\0';
    if (in == nullptr)
        return 0;
    std::u16string wide = utf8_to_utf16(in);
    // The text and its terminator must fit in out_units - 1 units; the last
    // unit is always the extra terminator.
    if (wide.size() + 1 > out_units - 1) {
        size_t fit = out_units - 1;
        // Drops a high surrogate left at the end of the cut, so the cut text does not end in half
        // a pair.
        if (fit > 0 && fit <= wide.size() && wide[fit - 1] >= 0xD800 && wide[fit - 1] <= 0xDBFF)
            --fit;
        memcpy(out, wide.data(), fit * sizeof(char16_t));
        out[fit] = u'\0';
        log_message(LOG_CRIT, "convert_ascii_to_unicode: ascii to unicode conversion failed: 0x%x\n",
                    static_cast<unsigned>(ERANGE));
        return -1;
    }
    memcpy(out, wide.data(), (wide.size() + 1) * sizeof(char16_t));
    return static_cast<int>(wide.size() + 1);
}

std::string tsso_string_dup_w(std::string_view s)
{
    try {
        return std::string(s);
    } catch (const std::bad_alloc&) {
        log_message(LOG_CRIT, "tsso_string_dup_w: string duplication failed.. Exiting..\n");
        exit(1);
    }
}

int convert_netaddr_to_str(const struct sockaddr* addr, socklen_t addr_len, char* out,
                           size_t* out_len)
{
    if (addr == nullptr || out == nullptr || out_len == nullptr || *out_len == 0) {
        log_message(LOG_ERROR, "convert_netaddr_to_str: conversion failed: %d\n", EINVAL);
        return -1;
    }
    char host[INET6_ADDRSTRLEN] = {};
    // Sized for an address plus brackets, a colon, up to five port digits and the terminator.
    char text[INET6_ADDRSTRLEN + 16];
    int n;
    // addr_len is checked before the cast, so a short address is never read as a full sockaddr_in
    // or sockaddr_in6.
    if (addr->sa_family == AF_INET && addr_len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(addr);
        inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
        unsigned port = ntohs(a->sin_port);
        n = port ? snprintf(text, sizeof text, "%s:%u", host, port)
                 : snprintf(text, sizeof text, "%s", host);
    } else if (addr->sa_family == AF_INET6 &&
               addr_len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(addr);
        inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
        unsigned port = ntohs(a->sin6_port);
        // IPv6 is bracketed only when a port follows, as in "[::1]:80". Port 0 gives the bare
        // address.
        n = port ? snprintf(text, sizeof text, "[%s]:%u", host, port)
                 : snprintf(text, sizeof text, "%s", host);
    } else {
        log_message(LOG_ERROR, "convert_netaddr_to_str: conversion failed: %d\n", EAFNOSUPPORT);
        return -1;
    }
    // Fails when the text and its terminator exceed the caller's buffer. On success *out_len
    // becomes the length without the terminator.
    if (n < 0 || static_cast<size_t>(n) + 1 > *out_len) {
        log_message(LOG_ERROR, "convert_netaddr_to_str: conversion failed: %d\n", ENOSPC);
        return -1;
    }
    memcpy(out, text, static_cast<size_t>(n) + 1);
    *out_len = static_cast<size_t>(n);
    log_message(LOG_DEBUG, "convert_netaddr_to_str: IP Address String: %s\n", out);
    return 0;
}

bool str_iequal(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        // Folds only ASCII A-Z, by adding 32. Bytes of 0x80 and above must match exactly.
        if (x >= 'A' && x <= 'Z')
            x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z')
            y = static_cast<unsigned char>(y + 32);
        if (x != y)
            return false;
    }
    return true;
}

std::string_view str_trim(std::string_view s)
{
    auto is_space = [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
    };
    size_t b = 0;
    size_t e = s.size();
    while (b < e && is_space(s[b]))
        ++b;
    while (e > b && is_space(s[e - 1]))
        --e;
    // The result is a view into s, so it lives only as long as the caller's string.
    return s.substr(b, e - b);
}

bool str_to_ipv4(std::string_view s, uint32_t* host_order)
{
    char buf[INET_ADDRSTRLEN];
    // INET_ADDRSTRLEN covers the longest dotted quad with its terminator, so longer input is
    // refused before it is copied.
    if (s.empty() || s.size() >= sizeof buf)
        return false;
    // The copy adds the terminator that inet_pton needs and a string_view does not carry.
    memcpy(buf, s.data(), s.size());
    buf[s.size()] = '\0';
    in_addr a {};
    if (inet_pton(AF_INET, buf, &a) != 1)
        return false;
    *host_order = ntohl(a.s_addr);
    return true;
}
