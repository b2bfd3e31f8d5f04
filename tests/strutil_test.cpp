/*
 * Exercises the string helpers: UTF-8 and UTF-16 conversion with replacement of bad input, cuts
 * that keep whole characters, conversions into fixed-size buffers, IPv4 parsing and formatting,
 * trimming and case-insensitive comparison.
 */
#include "service/core/strutil.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>

namespace {

TEST(StrutilTest, Utf8Utf16RoundTripAndInvalidInput)
{
    // ASCII, two- and three-byte characters, and one outside the BMP.
    std::string text = "A\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80";
    std::u16string wide = utf8_to_utf16(text);
    // The character outside the BMP becomes the surrogate pair 0xD83D 0xDE00, so four characters
    // give five UTF-16 units, which is also what utf16_length counts.
    EXPECT_EQ(wide, (std::u16string {u'A', 0xE9, 0x4E2D, 0xD83D, 0xDE00}));
    EXPECT_EQ(utf16_to_utf8(wide), text);
    EXPECT_EQ(utf16_length(text), 5u);
    EXPECT_TRUE(utf8_valid(text));

    struct {
        std::string in;
        std::u16string out;
    } invalid[] = {
        {"a\xff" "b", u"a\uFFFDb"},
        {"\xc0\xaf", u"\uFFFD\uFFFD"},           // overlong
        {"\xed\xa0\x80", u"\uFFFD\uFFFD\uFFFD"},  // surrogate
        {"\xe4\xb8", u"\uFFFD\uFFFD"},           // cut short
    };
    // Each byte that cannot start or continue a valid character becomes its own U+FFFD: the
    // overlong pair gives two, the encoded surrogate three, the truncated three-byte character
    // two.
    for (const auto& c : invalid) {
        EXPECT_EQ(utf8_to_utf16(c.in), c.out);
        EXPECT_FALSE(utf8_valid(c.in));
    }
    // A high surrogate not followed by a low one is replaced by U+FFFD, written as its three UTF-8
    // bytes, and the next unit is kept.
    EXPECT_EQ(utf16_to_utf8(std::u16string {0xD800, u'x'}), "\xef\xbf\xbdx");
}

TEST(StrutilTest, CutsNeverSplitACharacter)
{
    std::string text = "ab\xc3\xa9\xe4\xb8\xad";  // a b e-acute U+4E2D
    // The limit is in bytes and backs up to a character start: byte 4 would split the e-acute at
    // bytes 3 and 4, and 6 would split U+4E2D at bytes 5 to 7, so 6 keeps 4 bytes.
    EXPECT_EQ(utf8_cut(text, 3), "ab");
    EXPECT_EQ(utf8_cut(text, 4), "ab\xc3\xa9");
    EXPECT_EQ(utf8_cut(text, 6), "ab\xc3\xa9");
    EXPECT_EQ(utf8_cut(text, 100), text);
    // Here the limit is in UTF-16 units; the emoji needs two, so a limit of one keeps nothing.
    EXPECT_EQ(utf8_cut_units("\xf0\x9f\x98\x80z", 1), "");
    EXPECT_EQ(utf8_cut_units("\xf0\x9f\x98\x80z", 2), "\xf0\x9f\x98\x80");
}

TEST(StrutilTest, BufferConversionsStayInsideTheirBuffers)
{
    char16_t wide[8];
    memset(wide, 0x55, sizeof wide);
    // The size is in char16_t units and the result counts the terminator; the last slot is
    // expected to be zero as well.
    EXPECT_EQ(convert_ascii_to_unicode("abc", wide, 8), 4);
    EXPECT_EQ(std::u16string(wide), u"abc");
    EXPECT_EQ(wide[7], u'\0');

    // A size of 1 leaves room for the terminator only.
    char16_t one[2] = {u'x', u'y'};
    convert_ascii_to_unicode("abc", one, 1);
    EXPECT_EQ(one[0], u'\0');
    EXPECT_EQ(one[1], u'y');

    char16_t small[4];
    // On overflow the call returns -1 but still terminates inside the buffer.
    EXPECT_EQ(convert_ascii_to_unicode("abcdef", small, 4), -1);
    EXPECT_EQ(small[3], u'\0');
    EXPECT_EQ(convert_ascii_to_unicode(nullptr, small, 4), 0);

    char narrow[5];
    // The output is UTF-8: two e-acutes take four bytes plus the terminator, exactly five, while
    // three would need seven.
    EXPECT_EQ(convert_unicode_to_ascii(u"\u00e9\u00e9", narrow, sizeof narrow), 0);
    EXPECT_STREQ(narrow, "\xc3\xa9\xc3\xa9");
    EXPECT_EQ(convert_unicode_to_ascii(u"\u00e9\u00e9\u00e9", narrow, sizeof narrow), -1);
    EXPECT_STREQ(narrow, "\xc3\xa9\xc3\xa9");  // cut at a character boundary
    EXPECT_EQ(convert_unicode_to_ascii(nullptr, narrow, sizeof narrow), 0);
}

TEST(StrutilTest, AddressesAndTrimming)
{
    uint32_t a = 0;
    EXPECT_TRUE(str_to_ipv4("10.1.2.3", &a));
    // The address comes back in host byte order.
    EXPECT_EQ(a, 0x0A010203u);
    for (const char* bad : {"", "10.1.2", "10.1.2.256", "10.1.2.3 ", "host", "1.2.3.4.5"})
        EXPECT_FALSE(str_to_ipv4(bad, &a)) << bad;

    sockaddr_in sin {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(0x7F000001);
    sin.sin_port = htons(6677);
    char buf[32];
    size_t len = sizeof buf;
    // len is the buffer size on entry; a zero port is left out of the text, and five bytes cannot
    // hold the address, giving -1.
    ASSERT_EQ(convert_netaddr_to_str(reinterpret_cast<sockaddr*>(&sin), sizeof sin, buf, &len), 0);
    EXPECT_STREQ(buf, "127.0.0.1:6677");
    sin.sin_port = 0;
    len = sizeof buf;
    ASSERT_EQ(convert_netaddr_to_str(reinterpret_cast<sockaddr*>(&sin), sizeof sin, buf, &len), 0);
    EXPECT_STREQ(buf, "127.0.0.1");
    len = 5;
    EXPECT_EQ(convert_netaddr_to_str(reinterpret_cast<sockaddr*>(&sin), sizeof sin, buf, &len), -1);

    EXPECT_EQ(str_trim(" \t\r\n\v\fx y\r\n"), "x y");
    EXPECT_EQ(str_trim(" \t "), "");
    EXPECT_TRUE(str_iequal("Settings", "SETTINGS"));
    EXPECT_FALSE(str_iequal("SETTING", "SETTINGS"));
}

}  // namespace
