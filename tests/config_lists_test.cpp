/*
 * Tests the parsing of the service's list files and the agent's list state: domain controllers,
 * appliances, collectors, networks, IP, domain and user exclusions. Each test checks both the
 * parsed contents and the exact log lines. Every test gets a fresh temporary directory that serves
 * as the configuration base and as the log location. The agent's global lists are reset before and
 * after each test, so no test sees another's entries. Log assertions read zirk.log back and accept
 * a message only where it forms a whole entry at the expected level.
 */
#include "service/core/config_lists.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/agent/dca_lists.h"
#include "service/core/log.h"
#include "tests/test_util.h"

namespace {

class ConfigListsTest : public ::testing::Test {
protected:
    // The global lists outlive each test, so they are cleared before anything is parsed.
    void SetUp() override
    {
        dca_lists_reset();
        cfg.base_dir = dir.path();
        // All four log files go into the temporary directory, and zirk.log is the one log_text
        // reads back. A nonzero return stops the test before its body runs.
        ASSERT_EQ(0, log_int(dir.file("zirk.log").c_str(), dir.file("zirk.log1").c_str(),
                             dir.file("logging_events.log").c_str(),
                             dir.file("logging_events.log1").c_str()));
    }

    void TearDown() override
    {
        // The log is closed and the lists are cleared again, so a later test starts from empty
        // lists.
        log_close();
        dca_lists_reset();
    }

    void write_list(const std::string& name, const std::string& bytes)
    {
        write_file(dir.file(name), bytes);
    }

    // Expected messages are written as UTF-8 literals (see J\xC3\xB6rg below), and the main log is
    // decoded from UTF-16LE so they can be found by plain substring search.
    std::string log_text() { return read_utf16le_file(dir.file("zirk.log")); }

    // True when msg was logged as a whole entry at the given level.
    bool logged(const std::string& level, const std::string& msg)
    {
        std::string log = log_text();
        // Every occurrence is tried, because the same text can also appear first inside another
        // entry or at another level.
        for (size_t pos = log.find(msg); pos != std::string::npos; pos = log.find(msg, pos + 1)) {
            // Main entries: "\r\n" LEVEL "\t[0x..] date hh:mm:ss : " msg.
            size_t head = log.rfind("\t[0x", pos);
            // For a match, the bytes just before the "\t[0x" head must be CRLF plus exactly the
            // level, for example "\r\nMSG". The message must also start right after the first " :
            // " that follows. The head >= size + 2 check keeps the compare from starting before
            // the beginning of the log.
            if (head != std::string::npos && head >= level.size() + 2 &&
                log.compare(head - level.size() - 2, level.size() + 2, "\r\n" + level) == 0 &&
                log.find(" : ", head) + 3 == pos)
                return true;
            // Narrow entries: "\n\r" LEVEL "\t date time [0x..]: " msg.
            size_t narrow = log.rfind("\n\r" + level + "\t", pos);
            // Narrow entries match when the message starts right after the first "]: " that
            // follows the level marker.
            if (narrow != std::string::npos && log.find("]: ", narrow) + 3 == pos)
                return true;
        }
        return false;
    }

    temp_dir dir;
    // base_dir points at dir, so the config_load_* calls find list files by their bare names.
    service_config cfg;
};

// Collects DC names in list order, so whole lists can be compared at once.
std::vector<std::string> dc_names(const service_config& cfg)
{
    std::vector<std::string> names;
    for (const dc_node& dc : cfg.dc_list)
        names.push_back(dc.name);
    return names;
}

TEST_F(ConfigListsTest, DcListLines)
{
    // Each case is parsed into a fresh config. Names gain a leading double backslash unless they
    // already start with one. Blank and whitespace-only lines are skipped. An unterminated last
    // line, DC04 here, is dropped. An empty file still returns 0.
    struct {
        std::string content;
        std::vector<std::string> names;
    } cases[] = {
        {"DC01\n", {"\\\\DC01"}},
        {"DC01\r\n\r\n   \n\\\\srv02\nDC03\nDC04", {"\\\\DC01", "\\\\srv02", "\\\\DC03"}},
        // A name that starts with a backslash is kept whole.
        {"\\\\a-rather-long-controller\n", {"\\\\a-rather-long-controller"}},
        // A NUL byte ends the name.
        {std::string("DC\0X\n", 5), {"\\\\DC"}},
        {"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        service_config one;
        write_list("dc-list.ini", c.content);
        ASSERT_EQ(0, config_parse_namefile(dir.file("dc-list.ini").c_str(), NAMETYPE_DC, &one));
        EXPECT_EQ(c.names, dc_names(one));
    }
}

// Only the bare file name is written, because the loader joins it with cfg.base_dir. The printed
// index starts at 1. The DEBUG add message shows the name without the added backslashes.
TEST_F(ConfigListsTest, DcListLoadJoinsBaseDirAndPrints)
{
    write_list("dc-list.ini", "DC01\n");
    config_load_dclist(&cfg);
    EXPECT_EQ(std::vector<std::string> {"\\\\DC01"}, dc_names(cfg));
    EXPECT_TRUE(logged("MSG", "--------------- DC NAME LIST -----------------\n"));
    EXPECT_TRUE(logged("MSG", "\tDC[1] : \\\\DC01\n"));
    EXPECT_TRUE(logged("DEBUG", "config_adddc_dclist: DC 'DC01' added to DC List\n"));
}

// A file with no line feed at all yields an empty list and an error. In DcListLines, by contrast,
// only the unterminated last line is lost.
TEST_F(ConfigListsTest, DcListWithoutLineFeedIsEmpty)
{
    write_list("dc-list.ini", "DC01");
    config_load_dclist(&cfg);
    EXPECT_TRUE(cfg.dc_list.empty());
    EXPECT_TRUE(logged("ERROR", "config_parse_namefile: could not find \\n characters DC01 \n"));
    EXPECT_TRUE(logged("MSG", "config_print_dclist: DC NameList is Empty\n"));
}

TEST_F(ConfigListsTest, LongDcNameIsCutTo16Units)
{
    // The limit counts UTF-16 units including the two leading backslashes: 2 + 14 = 16 fits, so
    // the 15th character is cut off. é is two UTF-8 bytes but one UTF-16 unit, so the third name
    // keeps it and loses only Z.
    config_adddc_dclist("ABCDEFGHIJKLMNO", &cfg);  // 15 characters
    config_adddc_dclist("ABCDEFGHIJKLMN", &cfg);   // 14: fits exactly
    config_adddc_dclist("ABCDEFGHIJKLM\xC3\xA9Z", &cfg);  // cut after the accented letter
    ASSERT_EQ(3u, cfg.dc_list.size());
    EXPECT_EQ("\\\\ABCDEFGHIJKLMN", cfg.dc_list[0].name);
    EXPECT_EQ("\\\\ABCDEFGHIJKLMN", cfg.dc_list[1].name);
    EXPECT_EQ("\\\\ABCDEFGHIJKLM\xC3\xA9", cfg.dc_list[2].name);
    // Exactly two cuts are logged, for the first and third names. The 14-character name logs
    // nothing.
    EXPECT_EQ(2u, count_of(log_text(), "config_string_cat: string concatanation failed: 0x8007007a\n"));
    EXPECT_TRUE(logged("ERROR", "config_string_cat: string concatanation failed: 0x8007007a\n"));
}

// Expected appliance entry: name, port and the network/mask pairs in the order they were added.
struct ferrow_expect {
    std::string name;
    uint16_t port;
    std::vector<authnet_entry> subnets;
};

// The size ASSERTs stop the comparison before either list is indexed past its end. SCOPED_TRACE
// labels each failure with the entry index.
void expect_ferrows(const service_config& cfg, const std::vector<ferrow_expect>& want)
{
    ASSERT_EQ(want.size(), cfg.ferrow_list.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        const ferrow_entry& f = cfg.ferrow_list[i];
        EXPECT_EQ(want[i].name, f.name);
        EXPECT_EQ(want[i].port, f.port);
        ASSERT_EQ(want[i].subnets.size(), f.subnets.size());
        for (size_t j = 0; j < f.subnets.size(); ++j) {
            EXPECT_EQ(want[i].subnets[j].network, f.subnets[j].network);
            EXPECT_EQ(want[i].subnets[j].mask, f.subnets[j].mask);
        }
    }
}

TEST_F(ConfigListsTest, FerrowLinesAndMerging)
{
    // Lines for an appliance already listed merge into its entry. New subnets are appended. A bare
    // line clears the subnets, meaning every network, and later subnet lines then add nothing.
    // Names compare without case, and the first spelling and first port are kept. A line whose
    // subnet cannot be converted adds no entry at all.
    struct {
        const char* title;
        std::vector<std::string> lines;
        std::vector<ferrow_expect> want;
    } cases[] = {
        {"two subnets, then a bare line widens",
         {"10.9.0.1:6060#10.1.0.0 (/16)", "10.9.0.1:6060#10.2.0.0 (/16)"},
         {{"10.9.0.1", 6060, {{0x0A010000, 0xFFFF0000}, {0x0A020000, 0xFFFF0000}}}}},
        {"bare line removes subnets",
         {"10.9.0.1:6060#10.1.0.0 (/16)", "10.9.0.1:6060#10.2.0.0 (/16)", "10.9.0.1:6060"},
         {{"10.9.0.1", 6060, {}}}},
        {"every network stays every network",
         {"10.9.0.2:6060", "10.9.0.2:6060#192.168.1.0 (/24)"},
         {{"10.9.0.2", 6060, {}}}},
        {"address only", {"10.9.0.3"}, {{"10.9.0.3", 0, {}}}},
        {"network is masked, prefix 0 and 33",
         {"a:1#10.1.2.3 (/0)", "b:2#10.1.2.3 (/33)", "c:3#10.1.2.3 (/24)"},
         {{"a", 1, {{0, 0}}}, {"b", 2, {{0x0A010203, 0xFFFFFFFF}}}, {"c", 3, {{0x0A010200, 0xFFFFFF00}}}}},
        {"names compare without case, first port wins",
         {"FW.example:6060#10.1.0.0 (/16)", "fw.EXAMPLE:7070#10.2.0.0 (/16)"},
         {{"FW.example", 6060, {{0x0A010000, 0xFFFF0000}, {0x0A020000, 0xFFFF0000}}}}},
        {"port takes the low 16 bits, numbers as in zirk.ini",
         {"p:70000", "q:0x17AC", "r:"},
         {{"p", 4464, {}}, {"q", 6060, {}}, {"r", 0, {}}}},
        {"unconvertible subnet drops the line",
         {"x:6060#10.1.0.300 (/16)", "y:6060#10.1.0.0(/16)", "z:6060#(/16)"},
         {}},
    };
    // Every case replays its lines into an empty config, so merging only happens among the lines
    // of one case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        service_config one;
        for (const std::string& line : c.lines)
            config_addferrow_ferrowlist(line, &one);
        expect_ferrows(one, c.want);
    }
}

TEST_F(ConfigListsTest, FerrowMessages)
{
    // The second line names an appliance that is already present. It returns 0 and logs that the
    // appliance already exists, and under the merging rules the appliance stays on every network.
    EXPECT_EQ(0, config_addferrow_ferrowlist("10.9.0.2:6060", &cfg));
    EXPECT_EQ(0, config_addferrow_ferrowlist("10.9.0.2:6060#192.168.1.0 (/24)", &cfg));
    // An unconvertible subnet returns -1, logs the translation failure and never produces an
    // "added" message.
    EXPECT_EQ(-1, config_addferrow_ferrowlist("10.9.0.4:6060#bad (/24)", &cfg));
    EXPECT_TRUE(logged("MSG", "config_addferrow_ferrowlist: Ferrow:10.9.0.2:6060#(null)/(null)\n"));
    EXPECT_TRUE(logged("MSG", "config_addferrow_ferrowlist: No subnet and mask provided\n"));
    EXPECT_TRUE(logged("MSG", "config_addferrow_ferrowlist: Ferrow:10.9.0.2:6060#192.168.1.0/24\n"));
    EXPECT_TRUE(logged("MSG", "config_addferrow_ferrowlist: Subnet/Netmask: 0xc0a80100/0xffffff00\n"));
    EXPECT_TRUE(logged("MSG", "config_addferrow_ferrowlist: Ferrow '10.9.0.2' already exist in Ferrow List\n"));
    EXPECT_TRUE(logged("MSG", "config_addferrow_ferrowlist: ip string to address translation failed: 22\n"));
    EXPECT_EQ(0u, count_of(log_text(), "Ferrow '10.9.0.4' added"));

    // Appliance entries print from index 0, unlike the DC list, which starts at 1.
    config_print_ferrowlist(cfg);
    EXPECT_TRUE(logged("MSG", "\tFerrow[0] : 10.9.0.2:6060 \n"));
}

// Lines cut short at every delimiter must neither crash nor read past the
// line; each gives a defined entry.
TEST_F(ConfigListsTest, FerrowMalformedLines)
{
    // A subnet is stored only once "(" is followed by more text. With no "(", or "(" at the very
    // end, the entry has no subnets. "(/" alone and "(/x" both read prefix 0 and give 0/0. A
    // missing ")" still reads 16. "(/8)" with no address fails and adds nothing. ":" yields an
    // entry with an empty name and port 0.
    struct {
        std::string line;
        int rc;
        std::vector<ferrow_expect> want;
    } cases[] = {
        {"m:1#", 0, {{"m", 1, {}}}},                                // nothing after "#"
        {"m:1#10.1.0.0", 0, {{"m", 1, {}}}},                        // no "(": no prefix
        {"m:1#10.1.0.0 (", 0, {{"m", 1, {}}}},                      // "(" ends the line
        {"m:1#10.1.0.0 (/", 0, {{"m", 1, {{0, 0}}}}},               // empty prefix is 0
        {"m:1#10.1.0.0 (/16", 0, {{"m", 1, {{0x0A010000, 0xFFFF0000}}}}},  // no ")"
        {"m:1#(", 0, {{"m", 1, {}}}},                               // "(" right after "#", no prefix
        {"m:1#(/8)", -1, {}},
        {":", 0, {{"", 0, {}}}},
        {"m:#", 0, {{"m", 0, {}}}},
        {"m:1#10.1.0.0 (/x)", 0, {{"m", 1, {{0, 0}}}}},
    };
    // A fresh config per case keeps entries from earlier cases out of the comparison.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        service_config one;
        EXPECT_EQ(c.rc, config_addferrow_ferrowlist(c.line, &one));
        expect_ferrows(one, c.want);
    }
}

TEST_F(ConfigListsTest, PrefixToMask)
{
    struct {
        long length;
        uint32_t mask;
    } cases[] = {{-3, 0}, {0, 0}, {1, 0x80000000}, {8, 0xFF000000}, {24, 0xFFFFFF00},
                 {31, 0xFFFFFFFE}, {32, 0xFFFFFFFF}, {33, 0xFFFFFFFF}, {40, 0xFFFFFFFF}};
    // Lengths of 0 or below give 0, and lengths above 32 clamp to all ones. For example, 24 sets
    // the top 24 bits, 0xFFFFFF00.
    for (const auto& c : cases)
        EXPECT_EQ(c.mask, config_prefix_to_mask(c.length)) << c.length;

    // Leading decimal digits are read up to the first non-digit, so "24)" is 24 and "010" is ten.
    // A leading non-digit or empty text gives 0.
    EXPECT_EQ(24, config_prefix_length("24)"));
    EXPECT_EQ(10, config_prefix_length("010"));  // decimal, not octal
    EXPECT_EQ(0, config_prefix_length("x24"));
    EXPECT_EQ(0, config_prefix_length(""));
    // An overflowing number still ends up as a full mask after clamping.
    EXPECT_EQ(0xFFFFFFFFu, config_prefix_to_mask(config_prefix_length("99999999999999999999999")));
}

TEST_F(ConfigListsTest, CollectorList)
{
    // The second line has no port, and it gives an entry whose name is absent rather than the
    // address, with port 0. It prints as "(null) 0", and collector indexes start at 1.
    write_list("coll-list.ini", "10.0.0.5:5566\n10.0.0.6\n");
    ASSERT_EQ(0, config_parse_namefile(dir.file("coll-list.ini").c_str(), NAMETYPE_COLLECTOR, &cfg));
    ASSERT_EQ(2u, cfg.coll_list.size());
    EXPECT_EQ(std::optional<std::string>("10.0.0.5"), cfg.coll_list[0].name);
    EXPECT_EQ(5566, cfg.coll_list[0].port);
    EXPECT_EQ(std::nullopt, cfg.coll_list[1].name);
    EXPECT_EQ(0, cfg.coll_list[1].port);

    config_print_colllist(cfg);
    EXPECT_TRUE(logged("MSG", "Collector[1] 10.0.0.5 5566\n"));
    EXPECT_TRUE(logged("MSG", "Collector[2] (null) 0\n"));
    EXPECT_TRUE(logged("MSG", "config_add_coll_list:(null) head not null\n"));
}

TEST_F(ConfigListsTest, UserExclusionFileIsUtf16)
{
    // BOM, CRLF, a blank line, a non-ASCII name and an unterminated last line.
    write_list("user-exclusion-list.ini",
               utf16le_bytes("alice\r\n  J\xC3\xB6rg \r\n\r\nadministrator\r\ncarol", true));
    ASSERT_EQ(0, config_parse_unicode_namefile(dir.file("user-exclusion-list.ini").c_str(),
                                               NAMETYPE_USER_EXCLUSION, &cfg));
    EXPECT_EQ((std::vector<std::string> {"alice", "J\xC3\xB6rg", "administrator"}), dca_userexcllist());
    EXPECT_TRUE(logged("ERROR", "config_add_names: adding buffer : J\xC3\xB6rg\n"));
    EXPECT_TRUE(logged("DEBUG", "dca_adduser_userexcllist: User 'alice' added to User Exclusion List\n"));

    // An odd trailing byte and a missing file are harmless.
    dca_lists_reset();
    // The odd byte after bob's line is ignored. A missing file returns 0 and is reported as an
    // invalid format, not as an open failure like the narrow parser's.
    write_list("user-exclusion-list.ini", utf16le_bytes("bob\n", true) + "x");
    config_parse_unicode_namefile(dir.file("user-exclusion-list.ini").c_str(), NAMETYPE_USER_EXCLUSION,
                                  &cfg);
    EXPECT_EQ(std::vector<std::string> {"bob"}, dca_userexcllist());
    EXPECT_EQ(0, config_parse_unicode_namefile(dir.file("absent.ini").c_str(), NAMETYPE_USER_EXCLUSION,
                                               &cfg));
    EXPECT_TRUE(logged("ERROR", "config_parse_namefile: file format is invalid: " + dir.file("absent.ini") +
                                    "\n"));
}

TEST_F(ConfigListsTest, NamesLongerThan511UnitsAreSkipped)
{
    std::string fits(511, 'd');
    std::string too_long(512, 'd');
    // 510 ASCII characters and one that takes two UTF-16 units: 512 units.
    std::string pair_too_long = std::string(510, 'd') + "\xF0\x9F\x98\x80";
    write_list("domain-list.ini", fits + "\n" + too_long + "\n" + pair_too_long + "\nshort\n");
    config_parse_namefile(dir.file("domain-list.ini").c_str(), NAMETYPE_DOMAIN, &cfg);
    EXPECT_EQ((std::vector<std::string> {fits, "short"}), dca_domainlist());

    // The wide parser reads lines through a 1024-unit buffer, so this line is reported as 1023
    // characters and rejected. Only "ok" survives.
    std::string wide_line(2000, 'u');  // also longer than the 1024-unit line buffer
    write_list("user-exclusion-list.ini", utf16le_bytes(wide_line + "\r\nok\r\n", true));
    config_parse_unicode_namefile(dir.file("user-exclusion-list.ini").c_str(), NAMETYPE_USER_EXCLUSION,
                                  &cfg);
    EXPECT_EQ(std::vector<std::string> {"ok"}, dca_userexcllist());
    EXPECT_TRUE(logged("ERROR", "config_add_names: name of 512 characters is too long, skipped\n"));
    EXPECT_TRUE(logged("ERROR", "config_add_names_w: name of 1023 characters is too long, skipped\n"));
}

TEST_F(ConfigListsTest, NetworkEntries)
{
    struct {
        std::string entry;
        int rc;
    } cases[] = {
        {"10.0.0.0/8", 0},      {"192.168.1.77/24", 0}, {"0.0.0.0/0", 0},  {"10.1.2.3/40", 0},
        {"10.1.2.3", -1},       {"300.1.1.1/8", -1},    {"/8", -1},        {"10.0.0.0 /8", -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.rc, dca_addnet_authnetlist(c.entry)) << c.entry;

    const std::vector<authnet_entry>& nets = dca_authnetlist();
    ASSERT_EQ(4u, nets.size());
    EXPECT_EQ(0x0A000000u, nets[0].network);
    EXPECT_EQ(0xFF000000u, nets[0].mask);
    EXPECT_EQ(0xC0A80100u, nets[1].network);
    EXPECT_EQ(0xFFFFFF00u, nets[1].mask);
    EXPECT_EQ(0u, nets[2].network);
    EXPECT_EQ(0u, nets[2].mask);
    EXPECT_EQ(0x0A010203u, nets[3].network);
    EXPECT_EQ(0xFFFFFFFFu, nets[3].mask);

    EXPECT_TRUE(logged("ERROR", "dca_addnet_authnetlist: Invalid AuthNetwork\n"));
    EXPECT_TRUE(logged("ERROR", "dca_addnet_authnetlist: ip string to address translation failed: 22\n"));
    EXPECT_TRUE(logged("DEBUG", "dca_addnet_authnetlist: Subnet: 0xc0a8014d\n"));
    EXPECT_TRUE(logged("DEBUG", "dca_addnet_authnetlist: Netmask: 0xffffff00\n"));
}

TEST_F(ConfigListsTest, LoadListsFillsEveryListAndPrintsEachOnce)
{
    write_list("ferrow-list.ini", "10.9.0.1:6060#10.1.0.0 (/16)\n10.9.0.3\n");
    write_list("authnet-list.ini", "10.0.0.0/8\n");
    write_list("logoff-exclusion-list.ini", "10.1.0.0/16\n10.2.3.4\n");
    write_list("login-ip-exclusion-list.ini", "192.168.1.77/24\r\n10.0.0.9\r\n");
    write_list("domain-list.ini", "CORP\n");
    write_list("user-exclusion-list.ini", utf16le_bytes("svc-backup\r\n", true));
    write_list("coll-list.ini", "10.0.0.5:5566\n");

    // In each exclusion file, lines with a prefix go to the network list and bare addresses go to
    // the IP list. The login file uses CRLF line ends.
    config_load_lists(&cfg);

    expect_ferrows(cfg, {{"10.9.0.1", 6060, {{0x0A010000, 0xFFFF0000}}}, {"10.9.0.3", 0, {}}});
    ASSERT_EQ(1u, dca_authnetlist().size());
    ASSERT_EQ(1u, dca_logoff_ipexc_authnetlist().size());
    EXPECT_EQ(0x0A010000u, dca_logoff_ipexc_authnetlist()[0].network);
    ASSERT_EQ(1u, dca_login_ipexc_authnetlist().size());
    EXPECT_EQ(0xC0A80100u, dca_login_ipexc_authnetlist()[0].network);
    EXPECT_EQ(std::vector<std::string> {"10.2.3.4"}, dca_ipexcllist(DCA_IPLIST_LOGOFF));
    EXPECT_EQ(std::vector<std::string> {"10.0.0.9"}, dca_ipexcllist(DCA_IPLIST_LOGIN));
    EXPECT_EQ(std::vector<std::string> {"CORP"}, dca_domainlist());
    EXPECT_EQ(std::vector<std::string> {"svc-backup"}, dca_userexcllist());
    ASSERT_EQ(1u, cfg.coll_list.size());

    // Each exclusion list logs under its own add function's name, which tells the two lists apart.
    EXPECT_TRUE(logged("DEBUG", "dca_logoff_ipexc_addnet_authnetlist: Netmask: 0xffff0000\n"));
    EXPECT_TRUE(logged("DEBUG", "dca_login_ipexc_addnet_authnetlist: Subnet: 0xc0a8014d\n"));

    std::string log = log_text();
    for (const char* title : {
             "--------------- Ferrow NAME LIST -----------------\n",
             "-------------------- AUTH NETWORK LIST --------------------------\n",
             "------------------------- Logoff IP exlusion list AUTH NETWORK LIST "
             "--------------------------\n",
             "------------------------- Logoin IP exlusion list AUTH NETWORK LIST "
             "--------------------------\n",
             "--------------- MONITORED DOMAIN LIST -----------------\n",
             "--------------- USER EXCLUSION LIST -----------------\n",
             "--------------- COLLECTOR NAME LIST ------------\n",
         })
        EXPECT_EQ(1u, count_of(log, title)) << title;
    // One block per IP list.
    EXPECT_EQ(2u, count_of(log, "--------------- IP EXCLUSION LIST -----------------\n"));
    EXPECT_TRUE(logged("MSG", "\tSUBNET[0]: 0x0a000000 <-> SUBNET-MASK[0]: 0xff000000\n"));
    EXPECT_TRUE(logged("MSG", "\tIP[1]: 10.2.3.4\n"));
    EXPECT_TRUE(logged("MSG", "\tUSER[1]: svc-backup\n"));
    EXPECT_TRUE(logged("MSG", "\tDOMAIN[1]: CORP\n"));
    EXPECT_TRUE(logged("MSG", "\tFerrow[0] authnet/Netmask : 0x0a010000/0xffff0000 \n"));
}

TEST_F(ConfigListsTest, MissingFilesAndBadArguments)
{
    // With no list files, every list stays empty, and each print logs its empty message instead of
    // a header.
    config_load_lists(&cfg);
    EXPECT_TRUE(cfg.ferrow_list.empty());
    EXPECT_TRUE(cfg.coll_list.empty());
    EXPECT_TRUE(dca_authnetlist().empty());
    EXPECT_TRUE(logged("MSG", "config_print_ferrowlist: Ferrow NameList is Empty\n"));
    EXPECT_TRUE(logged("MSG", "dca_print_authnetlist: AuthNetwork List is Empty\n"));
    EXPECT_TRUE(logged("MSG", "dca_print_ipexcllist: IP Exclusion List is Empty\n"));
    EXPECT_TRUE(logged("MSG", "dca_print_domainlist: Monitored Domain List is Empty\n"));
    EXPECT_TRUE(logged("MSG", "dca_print_userexcllist: User Exclusion List is Empty\n"));
    // The narrow parser reports a missing file as an open failure with the error code.
    EXPECT_TRUE(logged("ERROR", "config_parse_namefile: file " + dir.file("ferrow-list.ini") +
                                    " couldn't open: 2\n"));

    // A null path or a name type outside the known range returns -1 before any file is read.
    EXPECT_EQ(-1, config_parse_namefile(nullptr, NAMETYPE_DC, &cfg));
    EXPECT_EQ(-1, config_parse_namefile(dir.file("dc-list.ini").c_str(), 8, &cfg));
    EXPECT_EQ(-1, config_parse_unicode_namefile(dir.file("dc-list.ini").c_str(), -1, &cfg));
    EXPECT_TRUE(logged("ERROR", "config_parse_namefile: Filepath is NULL\n"));
    EXPECT_TRUE(logged("ERROR", "config_parse_namefile: Invalid NameType: 8\n"));

    // A directory where a list file should be.
    EXPECT_EQ(0, config_parse_namefile(dir.path().c_str(), NAMETYPE_DC, &cfg));
    EXPECT_TRUE(logged("ERROR", "config_parse_namefile: Invalid file size....\n"));
    EXPECT_TRUE(cfg.dc_list.empty());
}

TEST_F(ConfigListsTest, HostDomainAndCollectorPlace)
{
    // After a reset the Central ID Manager counts as local, and each set or clear logs where it
    // now is.
    EXPECT_EQ(1, dca_is_local_cidmgr());
    dca_clear_local_cidmgr();
    EXPECT_EQ(0, dca_is_local_cidmgr());
    dca_set_local_cidmgr();
    EXPECT_EQ(1, dca_is_local_cidmgr());
    EXPECT_TRUE(logged("MSG", "dca_clear_local_cidmgr: Central ID Manager is REMOTE to DC Agent\n"));
    EXPECT_TRUE(logged("MSG", "dca_set_local_cidmgr: Central ID Manager is LOCAL to DC Agent\n"));

    dca_set_hostdomain(std::string("CORP"), std::string("corp.example.com"));
    // Each call replaces both values. An empty FQDN is kept as "", not as nullopt.
    dca_set_hostdomain(std::string("LAB"), std::string(""));
    EXPECT_EQ(std::optional<std::string>("LAB"), dca_hostdomain());
    EXPECT_EQ(std::optional<std::string>(""), dca_hostdomain_fqdn());
    EXPECT_TRUE(logged("MSG", "dca_set_hostdomain: Host Domain (FQDN) set to 'corp.example.com'\n"));

    dca_clear_local_cidmgr();
    // A reset restores the local default and clears the host domain to absent.
    dca_lists_reset();
    EXPECT_EQ(1, dca_is_local_cidmgr());
    EXPECT_EQ(std::nullopt, dca_hostdomain());
}

}  // namespace
