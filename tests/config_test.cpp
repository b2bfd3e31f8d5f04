/*
 * Exercises parse_configfile on INI text written into a temporary directory: the defaults filled
 * in after parsing, value conversions and limits, fatal errors that return -1, buffer overflows,
 * secrets in encrypted and byte-list form, and logging settings that re-open the log.
 * Configuration, logging and agent module state is global, so the fixture's reset() clears it and
 * opens a fresh empty log, and every loop over cases calls reset() once per case. Most checks also
 * search the log for exact messages, so the wording of log lines is part of what these tests pin
 * down.
 */
#include "service/core/config.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>

#include "service/agent/dca_eventlog.h"
#include "service/agent/dca_lists.h"
#include "service/core/encrypt_decrypt.h"
#include "service/core/log.h"
#include "service/logoff/wrkstping.h"
#include "tests/test_util.h"

namespace {

// HOST-DOMAIN and HOST-DOMAIN-FQDN in byte-list form: EXAMPLE, ex.test.
const std::string HOST =
    "[SETTINGS]\n"
    "HOST-DOMAIN=69'0'88'0'65'0'77'0'80'0'76'0'69'0'\n"
    "HOST-DOMAIN-FQDN=101'0'120'0'46'0'116'0'101'0'115'0'116'0'\n";

// The stored form of a secret, as the configuration tool writes it.
std::string encrypted(const std::string& plain, uint32_t when = 1700000000u)
{
    // The secret is set, encrypted with the given time value and read back as the bytes the parser
    // will see after PASSWORD= or ADMIN-USER-DN=; each step is expected to return 0, and the time
    // value is a fixed number unless a caller passes another.
    CEncryptDecrypt c;
    EXPECT_EQ(c.SetData(plain.data(), static_cast<int>(plain.size())), 0);
    EXPECT_EQ(c.Encrypt(when), 0);
    // kOutputSize bounds the stored form; GetData returns how many bytes it wrote, and that count
    // sizes the returned string.
    char out[CEncryptDecrypt::kOutputSize];
    int n = c.GetData(reinterpret_cast<uint8_t*>(out), sizeof out);
    return std::string(out, static_cast<size_t>(n));
}

// Byte-list form of UTF-8 text (as UTF-16LE bytes).
std::string bytelist(const std::string& utf8)
{
    // Every UTF-16LE byte becomes its decimal value followed by an apostrophe, so A gives 65'0'
    // and a character outside the BMP gives four numbers, the bytes of its surrogate pair.
    std::string out;
    for (unsigned char b : utf16le_bytes(utf8))
        out += std::to_string(b) + "'";
    return out;
}

// Fixture over the global configuration: cfg_ points at the object config_get() returns, and every
// path in it is redirected into the temporary directory dir_.
class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override { reset(); }

    // A fresh configuration, fresh module state and a fresh empty log.
    void reset()
    {
        // The log is closed before its files are removed so that log_int below starts a fresh,
        // empty log; dc-list.ini is removed so one case's DC list never carries into the next.
        log_close();
        unlink(dir_.file("zirk.log").c_str());
        unlink(dir_.file("logging_events.log").c_str());
        unlink(dir_.file("dc-list.ini").c_str());
        // The configuration and the agent, event-log and workstation-ping modules keep state
        // between parses; these calls put it back to the values DefaultsAndHostDomain expects, 3
        // attempts and 5000 ms among them.
        config_clear();
        dca_lists_reset();
        dca_eventlog_set_monitor_ntlm(0);
        wrkstping_set_attempts(3);
        wrkstping_set_timeout(5000);
        // The level is set back so that a level chosen by an earlier parse cannot hide messages
        // that the checks look for.
        log_set_loglevel(LOG_DEBUG);
        cfg_ = &config_get();
        cfg_->base_dir = dir_.path();
        cfg_->config_path = dir_.file("zirk.ini");
        cfg_->log_path = dir_.file("zirk.log");
        cfg_->log_path_rotated = dir_.file("zirk.log1");
        cfg_->events_log_path = dir_.file("logging_events.log");
        cfg_->events_log_path_rotated = dir_.file("logging_events.log1");
        // The paths are set first because log_int opens the log and the events log at them; a
        // failing ASSERT_EQ here returns from reset() only, so the caller goes on running its own
        // checks.
        ASSERT_EQ(log_int(cfg_->log_path.c_str(), cfg_->log_path_rotated.c_str(),
                          cfg_->events_log_path.c_str(), cfg_->events_log_path_rotated.c_str()),
                  0);
    }
    // Closes the log the last reset() opened and restores the level for whatever test runs next.
    void TearDown() override
    {
        log_close();
        log_set_loglevel(LOG_DEBUG);
    }

    // Writes the INI text to config_path and parses it into the global configuration; 0 is success
    // and -1 a fatal error, as the tests below expect.
    int parse(const std::string& ini)
    {
        write_file(cfg_->config_path, ini);
        return parse_configfile(cfg_->config_path.c_str(), cfg_);
    }
    // The log file is UTF-16LE; read_utf16le_file turns it into text the tests can search with
    // find().
    std::string log_text() const { return read_utf16le_file(dir_.file("zirk.log")); }

    temp_dir dir_;
    service_config* cfg_ = nullptr;
};

// With only the two host domain keys, every other field takes its default and the parse still
// succeeds; dca_hostdomain() shows the agent module receives the host domain as well, and the log
// records the pool size of 16 that is set after parsing.
TEST_F(ConfigTest, DefaultsAndHostDomain)
{
    ASSERT_EQ(parse(HOST), 0);
    EXPECT_EQ(cfg_->host_domain, "EXAMPLE");
    EXPECT_EQ(cfg_->host_domain_fqdn, "ex.test");
    EXPECT_EQ(dca_hostdomain(), "EXAMPLE");
    EXPECT_EQ(cfg_->threadpool_size, 16);
    EXPECT_EQ(cfg_->agent_enabled, 1);
    EXPECT_EQ(cfg_->dca_mode, DCA_MODE_NETAPI);
    EXPECT_EQ(cfg_->server_ip, "127.0.0.1");
    EXPECT_EQ(cfg_->server_port, 5566);
    EXPECT_EQ(cfg_->collector_enabled, 1);
    EXPECT_EQ(cfg_->polling_mode, POLLING_MODE_REGISTRY);
    EXPECT_EQ(cfg_->dcaserver_port, 5566);
    EXPECT_EQ(cfg_->tsso_server_port, 6677);
    EXPECT_EQ(cfg_->logoff_enabled, 0);
    EXPECT_EQ(cfg_->detection_mode, DETECTION_MODE_PING);
    EXPECT_EQ(cfg_->detection_interval, 600);
    EXPECT_EQ(wrkstping_get_attempts(), 3);
    EXPECT_EQ(wrkstping_get_timeout(), 5000);
    // No DC-HOST key leaves dc_host without a value, rather than holding an empty string.
    EXPECT_FALSE(cfg_->dc_host.has_value());
    std::string log = log_text();
    EXPECT_NE(log.find("parse_configfile: SectionName: SETTINGS\n"), std::string::npos);
    EXPECT_NE(log.find("\tparse_keyvalue_settings: Host Domain: EXAMPLE\n"), std::string::npos);
    EXPECT_NE(log.find("config_postinit: Threadpool Size Reset to '16' threads\n"), std::string::npos);
    EXPECT_NE(log.find("Starting the service configuration is done now..\n"), std::string::npos);
}

TEST_F(ConfigTest, ValuesAndConversions)
{
    // Three DCs in dc-list.ini feed both dc_list and the pool size: 0x20 is read as hex, 32, and
    // the expected value adds two threads per DC, 32 + 2 * 3 = 38.
    write_file(dir_.file("dc-list.ini"), "DC01\nDC02\nDC03\n");
    // Section names match in any case ([zir-agent]) and spaces around = are allowed. The ; line
    // has no = yet does not fail the parse, as a line without = does in FatalErrorsStopParsing. An
    // unknown key in EDIRECTORY-SETTING is only logged, while an unknown key in other sections
    // ends the parse.
    std::string ini = HOST +
                      "THREADPOOL-SIZE=0x20\n"
                      "DOMAIN-TYPE=AD\n"
                      "[zir-agent]\n"
                      "enabled = false\n"
                      "DCA-MODE=eventlog\n"
                      "DCA-MODE=KERBEROS\n"
                      "SERVER-PORT=70000\n"
                      "SERVER-IP=10.0.0.9\n"
                      "DC-POLL-INTERVAL=010\n"
                      "EVENTLOG-MONITOR-NTLM=TRUE\n"
                      "DC-HOST=dc1.ex.test\n"
                      "; a comment\n"
                      "[ZIR-COLLECTOR]\n"
                      "DEAD-ENTRY-TIMEOUT=30\n"
                      "POLLING-MODE=WMI\n"
                      "TSSO-SERVER-PORT=  -1\n"
                      "[LOGOFF-DETECTION]\n"
                      "ENABLED=TRUE\n"
                      "DETECTION-MODE=WORKSTATION-POLL\n"
                      "DETECTION-INTERVAL=3600\n"
                      "DETECTION-RETRY=8\n"
                      "PING-TIMEOUT=1500\n"
                      "[HA-SETTING]\n"
                      "HA-ENABLED=TRUE\n"
                      "HA-MODE=backup\n"
                      "MONITORING-IP=10.0.0.2\n"
                      "MONITORING-PORT=7000\n"
                      "[EDIRECTORY-SETTING]\n"
                      "EDIRECTORY-SERVER-PORT=636\n"
                      "SOMETHING-ELSE=ignored\n";
    // On failure the log is printed, which shows the key that stopped the parse.
    ASSERT_EQ(parse(ini), 0) << log_text();
    EXPECT_EQ(cfg_->threadpool_size, 32 + 2 * 3);
    EXPECT_EQ(cfg_->domain_type, "AD");
    EXPECT_EQ(cfg_->agent_enabled, 0);
    EXPECT_EQ(cfg_->dca_mode, DCA_MODE_EVENTLOG);  // the invalid value keeps the earlier one
    EXPECT_EQ(cfg_->server_port, 4464);            // low 16 bits of 70000
    EXPECT_EQ(cfg_->server_ip, "10.0.0.9");
    EXPECT_EQ(cfg_->dc_poll_interval, 8);          // octal
    EXPECT_EQ(dca_eventlog_get_monitor_ntlm(), 1);
    EXPECT_EQ(cfg_->dc_host, "dc1.ex.test");
    EXPECT_EQ(cfg_->dead_entry_timeout, 30);
    EXPECT_EQ(cfg_->polling_mode, POLLING_MODE_WMI);
    // After the leading spaces, -1 becomes 65535, the low 16 bits of -1, in the same way that
    // 70000 becomes 4464.
    EXPECT_EQ(cfg_->tsso_server_port, 65535);
    EXPECT_EQ(cfg_->logoff_enabled, 1);
    EXPECT_EQ(cfg_->detection_mode, DETECTION_MODE_WORKSTATION_POLL);
    // The expected interval is 1800 although DETECTION-INTERVAL gives 3600.
    EXPECT_EQ(cfg_->detection_interval, 1800);
    EXPECT_EQ(cfg_->detection_retry, 8);
    // DETECTION-RETRY and PING-TIMEOUT reach the workstation-ping module as well as the
    // configuration.
    EXPECT_EQ(wrkstping_get_attempts(), 8);
    EXPECT_EQ(wrkstping_get_timeout(), 1500);
    EXPECT_EQ(cfg_->ha_enabled, 1);
    EXPECT_EQ(cfg_->ha_mode, HA_MODE_BACKUP);
    EXPECT_EQ(cfg_->monitoring_ip, "10.0.0.2");
    EXPECT_EQ(cfg_->monitoring_port, 7000);
    EXPECT_EQ(cfg_->edir_server_port, 636);
    ASSERT_EQ(cfg_->dc_list.size(), 3u);
    // Each DC name from dc-list.ini is stored with two leading backslashes.
    EXPECT_EQ(cfg_->dc_list[0].name, "\\\\DC01");
    std::string log = log_text();
    // The invalid DCA-MODE value is logged at error level, yet parse_configfile still returns 0.
    EXPECT_NE(log.find("ERROR\t"), std::string::npos);
    EXPECT_NE(log.find("\tparse_keyvalue_dca: Invalid DCA-MODE Value: KERBEROS\n"), std::string::npos);
    EXPECT_NE(log.find("\tparse_keyvalue_dca: SERVER-PORT: 4464\n"), std::string::npos);
    EXPECT_NE(log.find("\tparse_keyvalue_logoffdetect: DETECTION-MODE to be WORKSTATION-POLL\n"),
              std::string::npos);
    EXPECT_NE(log.find("parse_keyvalue_edirectory: Key: SOMETHING-ELSE\n"), std::string::npos);
}

// Each row gives the settings line, the dc-list.ini contents, the DETECTION-RETRY line, and the
// expected pool size and ping attempts. Worked: 1020 + 2 * 3 DCs is 1026, held to 1024;
// 99999999999 saturates and is also held to 1024; no THREADPOOL-SIZE gives the default 16. A retry
// count of 12 is held to 10, while 2 and 0 leave the attempts at 3.
TEST_F(ConfigTest, PoolSizeAndPingAttemptLimits)
{
    struct {
        std::string settings;
        std::string dcs;
        std::string retry;
        int pool;
        int attempts;
    } cases[] = {
        {"THREADPOOL-SIZE=1020\n", "A\nB\nC\n", "DETECTION-RETRY=2\n", 1024, 3},
        {"THREADPOOL-SIZE=5\n", "", "DETECTION-RETRY=12\n", 5, 10},
        {"THREADPOOL-SIZE=99999999999\n", "", "DETECTION-RETRY=0\n", 1024, 3},
        {"", "", "DETECTION-RETRY=4\n", 16, 4},
    };
    for (const auto& c : cases) {
        reset();
        // An empty dc-list.ini gives no DCs, so the pool size is then the given value alone.
        write_file(dir_.file("dc-list.ini"), c.dcs);
        ASSERT_EQ(parse(HOST + c.settings + "[LOGOFF-DETECTION]\n" + c.retry), 0);
        EXPECT_EQ(cfg_->threadpool_size, c.pool) << c.settings;
        EXPECT_EQ(wrkstping_get_attempts(), c.attempts) << c.retry;
        EXPECT_EQ(cfg_->detection_interval, 600) << "the retry count leaves the interval alone";
    }
}

// Each case must make the parse return -1 and log its message; the first two rows share one INI,
// so the ERROR marker and the exact message are checked separately.
TEST_F(ConfigTest, FatalErrorsStopParsing)
{
    // SETTING is not SETTINGS. Each of these ends the parse: a line without = (ENABLED), a key
    // unknown to its section, an HA value outside the accepted set, or a missing HOST-DOMAIN or
    // HOST-DOMAIN-FQDN, each checked on its own. An empty file fails in the same way as a missing
    // HOST-DOMAIN.
    struct {
        std::string ini;
        const char* message;
    } cases[] = {
        {HOST + "[SETTING]\nX=1\n", "ERROR\t"},
        {HOST + "[SETTING]\nX=1\n", "parse_keyvalue: Invalid SectionName: SETTING\n"},
        {HOST + "[ZIR-AGENT]\nMODE=1\n", "parse_keyvalue_dca: Invalid Key: MODE\n"},
        {HOST + "[ZIR-COLLECTOR]\nENABLED\n", "parse_keyvalue_cidmgr: Invalid KeyValue: ENABLED\n"},
        {HOST + "[LOGOFF-DETECTION]\nRETRY=1\n", "parse_keyvalue_logoffdetect: Invalid Key: RETRY\n"},
        {HOST + "[HA-SETTING]\nHA-MODE=SECONDARY\n",
         "parse_keyvalue_ha_setting: Invalid Key value: SECONDARY\n"},
        {HOST + "[HA-SETTING]\nHA-ENABLED=YES\n", "parse_keyvalue_ha_setting: Invalid Key value: YES\n"},
        {HOST + "[LOGGING]\nLOG-COLOUR=red\n", "parse_keyvalue_logging: Invalid Key: LOG-COLOUR\n"},
        {HOST + "[ACCOUNT-CREDENTIALS]\nDOMAIN=x\n", "parse_keyvalue_accountcred: Invalid Key: DOMAIN\n"},
        {"[SETTINGS]\nHOST-DOMAIN-FQDN=65'0'\n", "config_postinit: Unknown HOST-DOMAIN\n"},
        {"[SETTINGS]\nHOST-DOMAIN=65'0'\n", "config_postinit: Unknown HOST-DOMAIN-FQDN\n"},
        {"", "config_postinit: Unknown HOST-DOMAIN\n"},
    };
    for (const auto& c : cases) {
        reset();
        EXPECT_EQ(parse(c.ini), -1) << c.ini;
        std::string log = log_text();
        EXPECT_NE(log.find(c.message), std::string::npos) << c.message;
    }

    // A failed key also makes parse_configfile log the section it was parsing.
    reset();
    std::string unknown = HOST + "[ZIR-AGENT]\nBAD=1\n";
    ASSERT_EQ(parse(unknown), -1);
    EXPECT_NE(log_text().find("parse_configfile: KeyValue parsing failed for Section: ZIR-AGENT\n"),
              std::string::npos);

    // A missing file has no sections: post-configuration misses HOST-DOMAIN.
    reset();
    EXPECT_EQ(parse_configfile(dir_.file("absent.ini").c_str(), cfg_), -1);
    // A null path is refused with the Invalid Input Parameters message.
    EXPECT_EQ(parse_configfile(nullptr, cfg_), -1);
    EXPECT_NE(log_text().find("parse_configfile: Invalid Input Parameters\n"), std::string::npos);
}

TEST_F(ConfigTest, SectionBufferOverflow)
{
    // 120 section names are more than the section-name buffer holds, and 400 values of one key are
    // more than one section's key-value buffer holds; either overflow fails the whole parse.
    std::string many = HOST;
    for (int i = 0; i < 120; ++i)
        many += "[EDIRECTORY-SETTING-" + std::to_string(i) + "]\n";
    EXPECT_EQ(parse(many), -1);
    EXPECT_NE(log_text().find("parse_configfile: GetSections: buffer overflow\n"), std::string::npos);

    reset();
    // Repeated USER-BASE-DN lines all count toward the section's key-value buffer, so duplicates
    // alone can overflow it.
    std::string big = HOST + "[EDIRECTORY-SETTING]\n";
    for (int i = 0; i < 400; ++i)
        big += "USER-BASE-DN=ou=people" + std::to_string(i) + "\n";
    EXPECT_EQ(parse(big), -1);
    EXPECT_NE(log_text().find("parse_configfile: GetKeyValue: buffer overflow\n"), std::string::npos);
}

TEST_F(ConfigTest, SecretsInEncryptedAndByteListForm)
{
    // USERNAME is given in byte-list form with a backslash, a space and a non-ASCII letter; the
    // passwords and the admin DN are given in the encrypted form, and the password holds an
    // apostrophe, the byte-list separator, yet still decodes whole.
    std::string ini = HOST + "[ACCOUNT-CREDENTIALS]\nUSERNAME=" + bytelist("EXAMPLE\\svc \xc3\xa9") +
                      "\nPASSWORD=" + encrypted("S3cret!'x") +
                      "\n[EDIRECTORY-SETTING]\nADMIN-USER-DN=" + encrypted("cn=admin,o=org") +
                      "\nPASSWORD=" + encrypted("dirpass") + "\n";
    ASSERT_EQ(parse(ini), 0) << log_text();
    EXPECT_EQ(cfg_->account_username, "EXAMPLE\\svc \xc3\xa9");
    EXPECT_EQ(cfg_->account_password, "S3cret!'x");
    EXPECT_EQ(cfg_->edir_admin_dn, "cn=admin,o=org");
    EXPECT_EQ(cfg_->edir_password, "dirpass");
    std::string log = log_text();
    EXPECT_NE(log.find("parse_keyvalue_edirectory: parsed admin DN.."), std::string::npos);
    EXPECT_EQ(log.find("S3cret"), std::string::npos) << "secrets stay out of the log";

    reset();
    // 1015 characters are too long for the decryptor's data: SetData fails and the parse returns
    // -1, in ACCOUNT-CREDENTIALS and EDIRECTORY-SETTING alike.
    std::string too_long(1015, '1');
    EXPECT_EQ(parse(HOST + "[ACCOUNT-CREDENTIALS]\nPASSWORD=" + too_long + "\n"), -1);
    EXPECT_NE(log_text().find("parse_keyvalue_accountcred: Decryption Data Set failed\n"),
              std::string::npos);
    reset();
    EXPECT_EQ(parse(HOST + "[EDIRECTORY-SETTING]\nPASSWORD=" + too_long + "\n"), -1);
    EXPECT_NE(log_text().find("parse_keyvalue_edirectory: Decryption Data Set failed\n"),
              std::string::npos);
}

// HOST-DOMAIN is read in byte-list form: decimal numbers, each ended by an apostrophe, taken in
// pairs as UTF-16LE units. Worked from the rows: 321 keeps its low 8 bits, 321 - 256 = 65, so A; x
// has no digits and counts as 0, a NUL unit that ends the text at once; a value with no apostrophe
// decodes to nothing.
TEST_F(ConfigTest, ByteListDecoding)
{
    struct {
        std::string value;
        std::string decoded;
    } cases[] = {
        {"69'0'88'0'65'0'77'0'80'0'76'0'69'0'", "EXAMPLE"},
        {"no apostrophe", ""},
        {"65'0'66'0'67", "AB"},         // text after the last apostrophe is ignored
        {"65'0'0'0'66'0'", "A"},        // a NUL unit ends the text
        {"321'0'", "A"},                // low 8 bits of 321
        {"x'0'", ""},                   // no digits count as 0
        {"233'0'", "\xc3\xa9"},
        {"61'216'0'222'", "\xf0\x9f\x98\x80"},  // surrogate pair
    };
    for (const auto& c : cases) {
        reset();
        // HOST-DOMAIN-FQDN is given empty, so the check after parsing passes whatever HOST-DOMAIN
        // decodes to.
        ASSERT_EQ(parse("[SETTINGS]\nHOST-DOMAIN=" + c.value + "\nHOST-DOMAIN-FQDN=\n"), 0) << c.value;
        EXPECT_EQ(cfg_->host_domain, c.decoded) << c.value;
        EXPECT_EQ(cfg_->host_domain_fqdn, "");  // present though empty
    }

    // A value far beyond the 1024-byte buffer is cut, never overflows.
    reset();
    // 700 copies of 65'0' make 3500 characters, far more than the value buffer holds; HOST-DOMAIN
    // is cut to at most 511 characters, all of them A.
    std::string huge;
    for (int i = 0; i < 700; ++i)
        huge += "65'0'";
    ASSERT_EQ(parse("[SETTINGS]\nHOST-DOMAIN-FQDN=" + huge + "\nHOST-DOMAIN=" + huge + "\n"), 0);
    EXPECT_FALSE(cfg_->host_domain->empty());
    EXPECT_LE(cfg_->host_domain->size(), 511u);
    EXPECT_EQ(cfg_->host_domain->find_first_not_of('A'), std::string::npos);

    // Account credentials are decoded whole up to the 1024-byte buffer.
    reset();
    // ACCOUNT-CREDENTIALS yields exactly 511 characters from the same value, which is 1024 / 2 -
    // 1.
    ASSERT_EQ(parse(HOST + "[ACCOUNT-CREDENTIALS]\nUSERNAME=" + huge + "\n"), 0);
    EXPECT_EQ(cfg_->account_username->size(), 511u);
}

TEST_F(ConfigTest, LoggingSettingsTakeEffect)
{
    // LOG-FILE, a relative name, is joined to base_dir, and the rotated path is that name with 1
    // appended. The parse re-opens the log there: the old file gets notices that point to the new
    // one, and the new file holds the marker and the LOG-LEVEL message checked below.
    std::string moved = dir_.file("moved.log");
    std::string ini = HOST + "[LOGGING]\nLOG-FILE=moved.log\nLOG-LEVEL=0\nBUFFER-SIZE=4096\n"
                             "OVERFLOW-ACTION=TRUNCATE\nLOG-SLIM=TRUE\n";
    ASSERT_EQ(parse(ini), 0);
    EXPECT_EQ(cfg_->log_path, moved);
    EXPECT_EQ(cfg_->log_path_rotated, moved + "1");
    EXPECT_EQ(cfg_->log_slim, 1);
    // LOG-LEVEL=0 means MSG only.
    EXPECT_EQ(log_get_loglevel(), LOG_MSG);
    // At LOG_MSG an error-level message is dropped while a MSG-level one is written, and the new
    // file's contents confirm both.
    log_message(LOG_ERROR, "not written\n");
    log_message(LOG_MSG, "written\n");

    std::string old_log = log_text();
    EXPECT_NE(old_log.find("\tparse_keyvalue_logging: log file is being re-initialized to '" + moved + "'\n"),
              std::string::npos);
    EXPECT_NE(old_log.find("\tparse_keyvalue_logging: please read next log messages from '" + moved + "'\n"),
              std::string::npos);
    std::string new_log = read_utf16le_file(moved);
    EXPECT_NE(new_log.find("TESSAVANE"), std::string::npos);
    EXPECT_NE(new_log.find("\tparse_keyvalue_logging: LOG-LEVEL: 0\n"), std::string::npos);
    EXPECT_EQ(new_log.find("not written"), std::string::npos);
    EXPECT_NE(new_log.find("written\n"), std::string::npos);

    // Not given: the level stays where it was.
    reset();
    // reset() sets LOG_DEBUG, and a parse with no LOGGING section leaves the level there.
    ASSERT_EQ(parse(HOST), 0);
    EXPECT_EQ(log_get_loglevel(), LOG_DEBUG);
}

TEST_F(ConfigTest, StringJoinRespectsItsBuffer)
{
    std::string out;
    // config_string_cat joins the directory, a slash and the file name into out when the result
    // fits CONFIG_PATH_BYTES; 1020 d's plus /zirk.ini do not fit, so it returns -1, leaves out as
    // it was and logs the failure code.
    ASSERT_EQ(config_string_cat("zirk.ini", "/opt/zirk", &out, CONFIG_PATH_BYTES), 0);
    EXPECT_EQ(out, "/opt/zirk/zirk.ini");
    std::string long_dir(1020, 'd');
    EXPECT_EQ(config_string_cat("zirk.ini", long_dir, &out, CONFIG_PATH_BYTES), -1);
    EXPECT_EQ(out, "/opt/zirk/zirk.ini");
    EXPECT_NE(log_text().find("config_string_cat: string concatanation failed: 0x8007007a\n"),
              std::string::npos);

    // config_strtol reads a 32-bit integer: leading spaces are skipped, 0x means hex, a leading 0
    // means octal, digits are read up to the first non-digit, no digits give 0, and values beyond
    // the range are held at INT32_MAX or INT32_MIN.
    struct {
        const char* text;
        int32_t value;
    } numbers[] = {{"42", 42}, {"  -7", -7}, {"0x1F", 31}, {"017", 15}, {"12abc", 12},
                   {"abc", 0}, {"", 0}, {"4294967296", INT32_MAX}, {"-99999999999", INT32_MIN}};
    for (const auto& n : numbers)
        EXPECT_EQ(config_strtol(n.text), n.value) << n.text;
}

}  // namespace
