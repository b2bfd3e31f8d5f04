/*
 * Checks the INI reader against a table of texts: each is loaded with ini_load_buffer and compared
 * on the section names it lists and on the entries a case-insensitive lookup returns. Further
 * tests cover reloading one ini_file and the sizes and counts ini_profile_result reports for a
 * given buffer size. A fixture that owns a temporary directory drives loading from disk, where a
 * missing path loads as empty, while a directory, a FIFO or an oversize file fails with errno set.
 * A seeded random test checks that arbitrary bytes keep the same output rules.
 */
#include "service/core/ini_reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

using namespace std::string_literals;
using strings = std::vector<std::string>;

namespace {

// One table row: the text to load, the section names expected in file order (duplicates included),
// and for each name asked for the key=value strings expected back.
struct ini_case {
    const char* what;
    std::string text;
    strings names;
    std::map<std::string, strings> lookups;  // section asked for -> entries
};

// Builds a UTF-16LE file image: the FF FE byte order mark, then each code unit low byte first, so
// u"[" (0x005B) becomes 5B 00.
std::string utf16le_file(const std::u16string& s)
{
    std::string b = "\xff\xfe";
    for (char16_t u : s) {
        b.push_back(static_cast<char>(u & 0xff));
        b.push_back(static_cast<char>(u >> 8));
    }
    return b;
}

const std::vector<ini_case>& cases()
{
    // The rows fix these rules: keys and values are trimmed, split at the first '=' only, ';' only
    // starts a comment at the start of a line, and the first of several same-named sections
    // answers. Text before any header is unreachable, a NUL ends its line's text, and a lone CR
    // ends lines only where no LF follows. A UTF-8 mark is skipped only at the start, and UTF-16LE
    // is returned as UTF-8 with an unpaired surrogate as U+FFFD and an odd last byte dropped.
    static const std::vector<ini_case> table = {
        {"tool output with CRLF",
         "[SETTINGS]\r\nTHREADPOOL-SIZE=16\r\nHOST-DOMAIN=69'0'88'0'\r\n"
         "[LOGGING]\r\nLOG-LEVEL=5\r\n",
         {"SETTINGS", "LOGGING"},
         {{"SETTINGS", {"THREADPOOL-SIZE=16", "HOST-DOMAIN=69'0'88'0'"}},
          {"LOGGING", {"LOG-LEVEL=5"}}}},
        {"white space around '=' and at line ends",
         "  [s]  \n \t key \t=  two  words \t\r\n\v\fk2= v\n",
         {"s"},
         {{"s", {"key=two  words", "k2=v"}}}},
        {"split at the first '='; empty key or value kept",
         "[s]\nk = a = b\n=v\nk=\n k =  \n",
         {"s"},
         {{"s", {"k=a = b", "=v", "k=", "k="}}}},
        {"comments",
         "; heading\n[s]\n;k=1\n   ; indented\nk=v ; not a comment\nurl=a;b\n",
         {"s"},
         {{"s", {"k=v ; not a comment", "url=a;b"}}}},
        {"lines without '='", "[s]\n  bare words \t\nk=v\n", {"s"}, {{"s", {"bare words", "k=v"}}}},
        {"case-insensitive lookup",
         "[Zir-Agent]\nENABLED=TRUE\n",
         {"Zir-Agent"},
         {{"ZIR-AGENT", {"ENABLED=TRUE"}}, {"zir-agent", {"ENABLED=TRUE"}}, {"ZIR-AGEN", {}}}},
        {"duplicate sections: all listed, the first one answers",
         "[a]\nx=1\n[b]\ny=2\n[A]\nz=3\n",
         {"a", "b", "A"},
         {{"a", {"x=1"}}, {"A", {"x=1"}}, {"b", {"y=2"}}}},
        {"entries before the first section are not reachable",
         "k=v\nbare\n[s]\nx=1\n",
         {"s"},
         {{"s", {"x=1"}}, {"", {}}}},
        {"empty sections and blank lines",
         "\n\n[a]\n\n   \n[b]\nx=1\n\n",
         {"a", "b"},
         {{"a", {}}, {"b", {"x=1"}}}},
        {"empty file", "", {}, {{"s", {}}}},
        {"header forms",
         "[ spaced name ] trailing ; text\n1=a\n[a]b]\n2=b\n[]\n3=c\n[ \t ]\n4=d\n",
         {"spaced name", "a]b"},
         {{"spaced name", {"1=a"}}, {"a]b", {"2=b"}}, {"", {}}}},
        {"'[' without ']' is an ordinary line",
         "[s]\n[open\n[k=v\n",
         {"s"},
         {{"s", {"[open", "[k=v"}}, {"open", {}}}},
        {"CR inside an LF line stays, trimmed at the ends",
         "[s]\r\nk=a\rb\r\r\n\rj=w\r\n",
         {"s"},
         {{"s", {"k=a\rb", "j=w"}}}},
        {"CR alone ends lines when no LF follows",
         "[a]\nx=1\ny=2\r[b]\rz=3\r",
         {"a", "b"},
         {{"a", {"x=1", "y=2"}}, {"b", {"z=3"}}}},
        {"no final line end", "[s]\nk=v", {"s"}, {{"s", {"k=v"}}}},
        {"NUL ends the text of its line",
         "[s]\nk=v\0junk=1\n\0[t]\nn=2\n[u\0]\nm=3\n"s,
         {"s"},
         {{"s", {"k=v", "n=2", "[u", "m=3"}}, {"t", {}}}},
        {"UTF-8 bytes kept; a UTF-8 mark skipped",
         "\xef\xbb\xbf[s]\nUSER=J\xc3\xbcrgen \xe2\x82\xac\n",
         {"s"},
         {{"s", {"USER=J\xc3\xbcrgen \xe2\x82\xac"}}}},
        {"a UTF-8 mark only counts at the start",
         "[s]\n\xef\xbb\xbfk=v\n",
         {"s"},
         {{"s", {"\xef\xbb\xbfk=v"}}}},
        {"UTF-16LE file",
         utf16le_file(u"[s\u00e9]\r\n k = Gr\u00fc\u00dfe \u20ac\r\n"),
         {"s\u00e9"},
         {{"S\u00e9", {"k=Gr\u00fc\u00dfe \u20ac"}}}},
        {"UTF-16LE: unpaired surrogate and odd last byte",
         utf16le_file(u"[s]\nk=a\xd800"
                      u"b") +
             "c",
         {"s"},
         {{"s", {"k=a\ufffdb"}}}},
    };
    return table;
}

TEST(IniReader, ParsesLikeTheProfileFunctions)
{
    for (const ini_case& c : cases()) {
        SCOPED_TRACE(c.what);
        ini_file f;
        // ASSERT ends the whole test at the first row that fails to load, since its lookups would
        // only repeat the failure.
        ASSERT_EQ(ini_load_buffer(c.text, &f), 0);
        EXPECT_EQ(ini_section_names(f), c.names);
        // The lookups map runs in key order, not table order; the trace message names the section
        // that differs.
        for (const auto& [section, entries] : c.lookups)
            EXPECT_EQ(ini_section_entries(f, section), entries) << "section '" << section << "'";
    }
}

// A second load into the same object replaces the sections of the first rather than merging with
// them.
TEST(IniReader, LoadingReplacesEarlierContent)
{
    ini_file f;
    ASSERT_EQ(ini_load_buffer("[a]\nx=1\n", &f), 0);
    ASSERT_EQ(ini_load_buffer("[b]\n", &f), 0);
    EXPECT_EQ(ini_section_names(f), strings{"b"});
    EXPECT_EQ(ini_section_entries(f, "a"), strings{});
}

TEST(IniReader, ProfileResultReportsOverflowAsSizeMinusTwo)
{
    // Two names of 1000 and 1043 bytes: 2045 bytes with their NULs, 2046
    // with the NUL that ends the list.
    EXPECT_EQ(ini_multisz_size({std::string(1000, 'a'), std::string(1043, 'b')}), 2046u);
    // An empty list still takes the NUL that ends the list.
    EXPECT_EQ(ini_multisz_size({}), 1u);

    // Each row gives the bytes its strings take with their NULs and the count expected back from a
    // 2048-byte buffer.
    struct {
        size_t bytes;  // strings with their NULs
        size_t result;
    } rows[] = {
        {2044, 2044}, {2045, 2045},
        {2046, 2046},  // fits, yet the count equals size - 2 as in Windows
        {2047, 2046},  // would fill the buffer exactly: reported as too small
        {2048, 2046}, {7000, 2046},
    };
    for (const auto& r : rows) {
        // The second string is sized so both together total r.bytes: bytes 2046 gives 1044 'b's,
        // and 1001 + 1045 = 2046.
        strings l = {std::string(1000, 'a'), std::string(r.bytes - 1001 - 1, 'b')};
        EXPECT_EQ(ini_profile_result(l, 2048), r.result) << r.bytes;
    }
    EXPECT_EQ(ini_profile_result({}, 2048), 0u);
    // For "x" (2 bytes with its NUL, 3 with the list end), buffers of 1 and 2 give 0, a buffer of
    // 3 is filled exactly and reports 3 - 2 = 1, and 4 holds it and reports 2.
    EXPECT_EQ(ini_profile_result({"x"}, 1), 0u);
    EXPECT_EQ(ini_profile_result({"x"}, 2), 0u);
    EXPECT_EQ(ini_profile_result({"x"}, 3), 1u);
    EXPECT_EQ(ini_profile_result({"x"}, 4), 2u);
}

// Gives each test its own mkdtemp directory, removed again afterwards; write() stores the bytes
// unchanged and returns the file's path.
class IniReaderFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/ini_reader_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override
    {
        // The path is single-quoted for the shell; mkdtemp fills the template only with letters
        // and digits, so no quote can appear.
        std::string cmd = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
    std::string write(const std::string& name, const std::string& data)
    {
        std::string path = dir_ + "/" + name;
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before any load reads it.
        std::ofstream(path, std::ios::binary) << data;
        return path;
    }
    std::string dir_;
};

// Loading from disk keeps the buffer rules: CRLF line ends, trimming around '=', case-insensitive
// lookup.
TEST_F(IniReaderFile, ReadsFileLikeBuffer)
{
    ini_file f;
    ASSERT_EQ(ini_load_file(write("zirk.ini", "[s]\r\nk = v\r\n[t]\r\n"), &f), 0);
    EXPECT_EQ(ini_section_names(f), (strings{"s", "t"}));
    EXPECT_EQ(ini_section_entries(f, "S"), strings{"k=v"});
}

// A path that does not exist loads as an empty file: 0 is returned and the earlier content is
// cleared.
TEST_F(IniReaderFile, MissingFileHasNoSections)
{
    ini_file f;
    ASSERT_EQ(ini_load_buffer("[old]\n", &f), 0);
    EXPECT_EQ(ini_load_file(dir_ + "/absent.ini", &f), 0);
    EXPECT_TRUE(ini_section_names(f).empty());
    // A path below a regular file cannot exist either and is treated the same way.
    EXPECT_EQ(ini_load_file(write("plain", "x") + "/below.ini", &f), 0);
    EXPECT_TRUE(ini_section_names(f).empty());
}

// Paths that exist but cannot be read as a file return -1 and set errno; a directory gives EISDIR
// and still clears what was loaded before.
TEST_F(IniReaderFile, UnreadableInputIsAnError)
{
    ini_file f;
    ASSERT_EQ(ini_load_buffer("[old]\n", &f), 0);
    errno = 0;
    EXPECT_EQ(ini_load_file(dir_, &f), -1);
    EXPECT_EQ(errno, EISDIR);
    EXPECT_TRUE(f.sections.empty());

    // A FIFO must be refused, not waited on.
    std::string fifo = dir_ + "/fifo.ini";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(ini_load_file(fifo, &f), -1);
    EXPECT_EQ(errno, EINVAL);

    // One byte over the limit: four header bytes plus INI_MAX_FILE_SIZE 'k's. The buffer loader
    // enforces the same limit.
    std::string big = "[s]\n" + std::string(INI_MAX_FILE_SIZE, 'k');
    EXPECT_EQ(ini_load_file(write("big.ini", big), &f), -1);
    EXPECT_EQ(errno, EFBIG);
    EXPECT_EQ(ini_load_buffer(big, &f), -1);
    EXPECT_EQ(errno, EFBIG);
    EXPECT_TRUE(f.sections.empty());

    // At the limit it is still read.
    big.resize(INI_MAX_FILE_SIZE);
    EXPECT_EQ(ini_load_file(write("limit.ini", big), &f), 0);
    ASSERT_EQ(ini_section_entries(f, "s").size(), 1u);
    // The only entry is the run of 'k's, INI_MAX_FILE_SIZE minus the four bytes of "[s]\n".
    EXPECT_EQ(ini_section_entries(f, "s")[0].size(), INI_MAX_FILE_SIZE - 4);
}

// Random bytes (biased towards the characters the parser looks at) must
// neither crash nor produce results that break the rules above.
TEST(IniReader, SurvivesArbitraryBytes)
{
    // Brackets, '=', ';', line ends, blanks, NUL and the byte-order-mark bytes; sizeof - 1 leaves
    // out the array's closing NUL, while the written \0 stays in.
    const char alphabet[] =
        "[]=;\r\n \t\0\xff\xfe\xef\xbb\xbf"
        "ab";
    // A fixed seed makes every run test the same 2000 inputs of 0 to 299 bytes.
    std::mt19937 rng(11);
    for (int round = 0; round < 2000; round++) {
        std::string data(rng() % 300, '\0');
        for (char& ch : data)
            ch = (rng() % 4 == 0) ? static_cast<char>(rng())
                                  : alphabet[rng() % (sizeof alphabet - 1)];
        ini_file f;
        ASSERT_EQ(ini_load_buffer(data, &f), 0);
        // For every section listed, the name is never empty or multi-line.
        for (const std::string& name : ini_section_names(f)) {
            ASSERT_FALSE(name.empty());
            ASSERT_EQ(name.find('\n'), std::string::npos);
            // No entry may be empty, begin with ';', or hold an LF or a NUL.
            for (const std::string& e : ini_section_entries(f, name)) {
                ASSERT_FALSE(e.empty());
                ASSERT_NE(e[0], ';');
                ASSERT_EQ(e.find('\n'), std::string::npos);
                ASSERT_EQ(e.find('\0'), std::string::npos);
            }
        }
    }
}

}  // namespace
