// String helpers shared by every module.
//
// Inside the service text is UTF-8 in std::string. UTF-16 appears only where a
// byte layout or a unit count demands it (log files, wire formats, SQLite
// text16, INI byte-list values); these are the conversions for those edges.
// Conversions never throw and never write past the buffer they are given.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// UTF-16 (host order units) to UTF-8 into out[0..out_size). Always stores a
// zero in out[out_size-1]. Returns 0 (also for in == nullptr), or -1 after a
// CRIT log line when the text does not fit or is not valid UTF-16.
int convert_unicode_to_ascii(const char16_t* in, char* out, size_t out_size);

// UTF-8 to UTF-16 into at most out_units-1 units; always stores a zero unit at
// out[out_units-1]. Returns the units written including the terminator, 0 for
// in == nullptr, or -1 after a CRIT log line when the text does not fit or is
// not valid UTF-8.
int convert_ascii_to_unicode(const char* in, char16_t* out, size_t out_units);

// Heap copy of a string. Running out of memory is not survivable for the
// service: it logs CRIT and ends the process with status 1.
std::string tsso_string_dup_w(std::string_view s);

// Formats an IPv4 socket address as "a.b.c.d" or "a.b.c.d:port" (port shown
// when not 0) into out; *out_len is the buffer size in, the length written
// (without terminator) out. Returns 0 or -1.
int convert_netaddr_to_str(const struct sockaddr* addr, socklen_t addr_len, char* out,
                           size_t* out_len);

// Lenient conversions for output paths: invalid input becomes U+FFFD.
std::u16string utf8_to_utf16(std::string_view s);
std::string utf16_to_utf8(std::u16string_view s);

// Number of UTF-16 units the UTF-8 text takes (invalid bytes count one each).
size_t utf16_length(std::string_view s);

// True when s is well-formed UTF-8 (no overlong forms, no surrogates).
bool utf8_valid(std::string_view s);

// The longest prefix of s of at most max_bytes bytes that does not end inside
// a multi-byte character.
std::string_view utf8_cut(std::string_view s, size_t max_bytes);

// The longest prefix of s whose UTF-16 form has at most max_units units,
// never splitting a character.
std::string_view utf8_cut_units(std::string_view s, size_t max_units);

// ASCII case-insensitive equality, as used for keys, section names and
// host names.
bool str_iequal(std::string_view a, std::string_view b);

// Strips space, tab, CR, LF, VT and FF at both ends.
std::string_view str_trim(std::string_view s);

// Parses a dotted-quad IPv4 address. On success stores it in host byte order.
bool str_to_ipv4(std::string_view s, uint32_t* host_order);
