/*
 * Reads the service's INI configuration into a service_config record, then pushes the derived
 * settings into the logging, workstation-ping, event-log and DC-agent modules. parse_configfile
 * writes defaults, passes each key=value entry of each section to parse_keyvalue, which hands it
 * to the parser for that section name, and ends with config_postinit. The section parsers share
 * split_entry for splitting and tracing, parse_bool for TRUE/FALSE and config_strtol for numbers,
 * and write into the record passed in; config_get returns the process-wide record. The first entry
 * a parser rejects stops the parse with -1, leaving the record partly filled.
 */
#include "service/core/config.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "service/agent/dca_eventlog.h"
#include "service/agent/dca_lists.h"
#include "service/core/config_lists.h"
#include "service/core/encrypt_decrypt.h"
#include "service/core/ini_reader.h"
#include "service/core/log.h"
#include "service/core/strutil.h"
#include "service/logoff/wrkstping.h"

namespace {

// Buffers of the Windows profile reads: a result of size - 2 means "too small".
constexpr size_t SECTION_NAMES_BYTES = 2048;
constexpr size_t SECTION_ENTRIES_BYTES = 8192;

// A SETTINGS byte-list value is first printed into 260 characters.
constexpr size_t SETTINGS_VALUE_CHARS = 260;
// Decoded byte-list and decrypted values live in 1024-byte zero-filled
// buffers; two bytes stay zero so the UTF-16 text is always terminated.
constexpr size_t DECODED_BYTES = 1024;

// Upper bound for the pool size that config_postinit computes after adding the per-DC threads.
constexpr int MAX_THREADPOOL_SIZE = 1024;
// config_postinit lowers any larger DETECTION-INTERVAL to this; the parser itself stores whatever
// the 16-bit cast leaves.
constexpr uint16_t MAX_DETECTION_INTERVAL = 1800;

struct config_module {
    // The record that config_get returns and config_clear resets.
    service_config cfg;
    // LOG-LEVEL=0 is a real level (MSG only); the record's 0 means "not set",
    // so whether the key was given is kept apart.
    bool log_level_set = false;
};

config_module& module()
{
    // Allocated on first use and never freed, so the record exists as soon as anything asks for it
    // and stays valid during process teardown.
    static config_module* m = new config_module;
    return *m;
}

// How one section parser logs: its name, the level of "Invalid KeyValue", the
// level of the Key/Value trace and whether that trace starts with a tab.
struct section_style {
    const char* name;
    int invalid_entry_level;
    int trace_level;
    bool trace_tab;
};

// Splits "key=value" at the first '='. Logs "<name>: Invalid KeyValue: %s\n"
// and returns false when there is none; otherwise traces key and value.
bool split_entry(const section_style& st, std::string_view entry, std::string* key,
                 std::string* value)
{
    // Only the first '=' splits, so "A=b=c" gives key "A" and value "b=c"; nothing is trimmed
    // here, so spaces around '=' stay in the key and value, and a key with a trailing space
    // matches no known name.
    size_t eq = entry.find('=');
    std::string e(entry);
    if (eq == std::string_view::npos) {
        log_message(st.invalid_entry_level, "%s: Invalid KeyValue: %s\n", st.name, e.c_str());
        return false;
    }
    *key = std::string(entry.substr(0, eq));
    *value = std::string(entry.substr(eq + 1));
    const char* tab = st.trace_tab ? "\t" : "";
    log_message(st.trace_level, "%s%s: Key: %s\n", tab, st.name, key->c_str());
    log_message(st.trace_level, "%s%s: Value: %s\n", tab, st.name, value->c_str());
    return true;
}

// TRUE -> 1, FALSE -> 0, anything else -> -1.
int parse_bool(std::string_view v)
{
    // The comparison ignores case, so "true" and "False" count; anything else, including an empty
    // value or "1", gives -1, and each caller decides what -1 means.
    if (str_iequal(v, "TRUE"))
        return 1;
    if (str_iequal(v, "FALSE"))
        return 0;
    return -1;
}

// Byte-list form: decimal byte values each followed by an apostrophe, read as
// UTF-16LE. Text after the last apostrophe is ignored; at most 1022 bytes are
// kept so that the text stays terminated inside its 1024-byte buffer.
std::string decode_bytelist(std::string_view text)
{
    // Example: "65'0'66'0'" gives the bytes 65 0 66 0, read as the UTF-16 units 0x0041 and 0x0042,
    // so the result is "AB".
    std::string bytes;
    size_t pos = 0;
    while (true) {
        size_t q = text.find('\'', pos);
        if (q == std::string_view::npos)
            break;
        std::string_view part = text.substr(pos, q - pos);
        unsigned long v = 0;
        // Digits are read only up to the first non-digit of the part, so "12x3'" yields 12, while
        // an empty part or one starting with a space or sign yields 0.
        for (char c : part) {
            if (c < '0' || c > '9')
                break;
            // The mask keeps the running value in 32 bits, and only its low byte is stored, so
            // "321'" stores 321 & 0xFF = 65.
            v = (v * 10 + static_cast<unsigned long>(c - '0')) & 0xFFFFFFFFul;
        }
        // Bytes beyond 1022 are dropped, but the scan still runs on to the last apostrophe.
        if (bytes.size() < DECODED_BYTES - 2)
            bytes.push_back(static_cast<char>(v & 0xFF));
        pos = q + 1;
    }
    std::u16string wide;
    // The i + 1 < size test drops a trailing odd byte that has no partner.
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        char16_t u = static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                           (static_cast<unsigned char>(bytes[i + 1]) << 8));
        // The first zero unit ends the text, so anything after an embedded "0'0'" pair is ignored.
        if (u == 0)
            break;
        wide.push_back(u);
    }
    return utf16_to_utf8(wide);
}

enum decrypt_result { DECRYPT_OK = 0, DECRYPT_SET_FAILED = -1, DECRYPT_GET_FAILED = -2 };

// Encrypted form: 10 key characters and three digits per byte. The plain
// bytes are read as UTF-8 up to the first zero byte.
decrypt_result decrypt_value(std::string_view text, std::string* plain)
{
    CEncryptDecrypt cipher;
    // Text longer than the cipher's kInputSize is refused before SetData; both that case and a
    // SetData failure come back as DECRYPT_SET_FAILED.
    if (text.size() > static_cast<size_t>(CEncryptDecrypt::kInputSize) ||
        cipher.SetData(text.data(), static_cast<int>(text.size())) != 0)
        return DECRYPT_SET_FAILED;
    cipher.Decrypt();
    uint8_t buf[DECODED_BYTES] = {};
    // Asking for one byte less than the buffer keeps its last byte zero, so the strnlen below
    // always stops inside buf.
    int n = cipher.GetData(buf, static_cast<int>(sizeof buf - 1));
    // A negative count is the only failure; a count of 0 gives an empty value with DECRYPT_OK.
    if (n < 0)
        return DECRYPT_GET_FAILED;
    *plain = std::string(reinterpret_cast<const char*>(buf), strnlen(reinterpret_cast<const char*>(buf), static_cast<size_t>(n)));
    return DECRYPT_OK;
}

// Runs at the start of every parse_configfile. Fields not set here keep whatever cfg already held,
// so a second parse into the same record keeps earlier values unless config_clear ran first.
void preconfigure(service_config* cfg)
{
    cfg->threadpool_size = 16;
    cfg->agent_enabled = 1;
    cfg->dca_mode = DCA_MODE_NETAPI;
    cfg->server_port = 5566;
    cfg->collector_enabled = 1;
    cfg->polling_mode = POLLING_MODE_REGISTRY;
    cfg->dcaserver_port = 5566;
    cfg->tsso_server_port = 6677;
    cfg->detection_mode = DETECTION_MODE_PING;
    cfg->detection_retry = 1;
    cfg->detection_interval = 600;
    // Clearing the flag here means LOG-LEVEL counts only if it appears in the file being parsed
    // now.
    module().log_level_set = false;
}

int parse_keyvalue_settings(std::string_view entry, service_config* cfg)
{
    static const section_style st {"parse_keyvalue_settings", LOG_ERROR, LOG_MSG, true};
    std::string key, value;
    if (!split_entry(st, entry, &key, &value))
        return -1;
    // config_strtol accepts the 0x and leading-0 forms, so 0x20 gives 32 and 010 gives 8;
    // config_postinit later adds threads for each DC.
    if (str_iequal(key, "THREADPOOL-SIZE")) {
        cfg->threadpool_size = config_strtol(value);
        log_message(LOG_MSG, "\tparse_keyvalue_settings: Threadpool Size: %d\n", cfg->threadpool_size);
    } else if (str_iequal(key, "HOST-DOMAIN")) {
        // The value is cut to SETTINGS_VALUE_CHARS - 1 = 259 before decoding, so a longer byte
        // list loses its tail. HOST-DOMAIN and HOST-DOMAIN-FQDN must both appear, or
        // config_postinit fails.
        cfg->host_domain = decode_bytelist(utf8_cut_units(value, SETTINGS_VALUE_CHARS - 1));
        log_message(LOG_MSG, "\tparse_keyvalue_settings: Host Domain: %s\n", cfg->host_domain->c_str());
    } else if (str_iequal(key, "HOST-DOMAIN-FQDN")) {
        cfg->host_domain_fqdn = decode_bytelist(utf8_cut_units(value, SETTINGS_VALUE_CHARS - 1));
        log_message(LOG_MSG, "\tparse_keyvalue_settings: Host Domain (FQDN): %s\n",
                    cfg->host_domain_fqdn->c_str());
    } else if (str_iequal(key, "DOMAIN-TYPE")) {
        cfg->domain_type = tsso_string_dup_w(value);
        log_message(LOG_MSG, "\tparse_keyvalue_settings: Domain Type : %s\n", cfg->domain_type->c_str());
    } else {
        // An unknown key returns -1, and parse_configfile then stops reading the whole file.
        log_message(LOG_ERROR, "parse_keyvalue_settings: Invalid Key: %s\n", key.c_str());
        return -1;
    }
    return 0;
}

int parse_keyvalue_dca(std::string_view entry, service_config* cfg)
{
    // Unlike most sections, an entry without '=' is logged here at LOG_MSG, not LOG_ERROR; it
    // still fails with -1.
    static const section_style st {"parse_keyvalue_dca", LOG_MSG, LOG_MSG, true};
    std::string key, value;
    if (!split_entry(st, entry, &key, &value))
        return -1;
    if (str_iequal(key, "ENABLED")) {
        // A value that is neither TRUE nor FALSE is only logged: the earlier setting (default 1)
        // stays and the entry counts as parsed.
        int b = parse_bool(value);
        if (b == 1) {
            cfg->agent_enabled = 1;
            log_message(LOG_MSG, "\tparse_keyvalue_dca: DC Agent to be Enabled\n");
        } else if (b == 0) {
            cfg->agent_enabled = 0;
            log_message(LOG_MSG, "\tparse_keyvalue_dca: DC Agent to be Disabled\n");
        } else {
            log_message(LOG_ERROR, "\tparse_keyvalue_dca: Invalid ENABLED Value: %s\n", value.c_str());
        }
    } else if (str_iequal(key, "DCA-MODE")) {
        // An unknown DCA-MODE likewise leaves dca_mode at its previous value, NETAPI by default.
        if (str_iequal(value, "EVENTLOG")) {
            cfg->dca_mode = DCA_MODE_EVENTLOG;
            log_message(LOG_MSG, "\tparse_keyvalue_dca: dca_mode to be EVENTLOG\n");
        } else if (str_iequal(value, "NETAPI")) {
            cfg->dca_mode = DCA_MODE_NETAPI;
            log_message(LOG_MSG, "\tparse_keyvalue_dca: dca_mode to be NETAPI\n");
        } else if (str_iequal(value, "EDIRECTORY")) {
            cfg->dca_mode = DCA_MODE_EDIRECTORY;
            log_message(LOG_MSG, "\tparse_keyvalue_dca: dca_mode to be NOVELL EDIRECTORY\n");
        } else {
            log_message(LOG_ERROR, "\tparse_keyvalue_dca: Invalid DCA-MODE Value: %s\n", value.c_str());
        }
    } else if (str_iequal(key, "EVENTLOG-MONITOR-NTLM")) {
        int b = parse_bool(value);
        if (b == 1) {
            cfg->monitor_ntlm = 1;
            log_message(LOG_MSG, "\tparse_keyvalue_dca: NTLM Eventlog to be Monitored\n");
        } else if (b == 0) {
            cfg->monitor_ntlm = 0;
            log_message(LOG_MSG, "\tparse_keyvalue_dca: NTLM Eventlog not to be Monitored\n");
        } else {
            log_message(LOG_ERROR, "\tparse_keyvalue_dca: Invalid EVENTLOG-MONITOR-NTLM Value: %s\n",
                        value.c_str());
        }
    } else if (str_iequal(key, "DC-POLL-INTERVAL")) {
        // Stored as a plain int; neither this parser nor config_postinit checks its range.
        cfg->dc_poll_interval = config_strtol(value);
        log_message(LOG_MSG, "\tparse_keyvalue_dca: DC-POLL-INTERVAL: %d\n", cfg->dc_poll_interval);
    } else if (str_iequal(key, "SERVER-IP")) {
        cfg->server_ip = tsso_string_dup_w(value);
        log_message(LOG_MSG, "\tparse_keyvalue_dca: SERVER-IP: %s\n", cfg->server_ip->c_str());
    } else if (str_iequal(key, "SERVER-PORT")) {
        // The 32-bit result is cut to 16 bits, so SERVER-PORT=70000 becomes 70000 - 65536 = 4464
        // and is not rejected.
        cfg->server_port = static_cast<uint16_t>(config_strtol(value));
        log_message(LOG_MSG, "\tparse_keyvalue_dca: SERVER-PORT: %d\n", cfg->server_port);
    } else if (str_iequal(key, "DC-HOST")) {
        cfg->dc_host = tsso_string_dup_w(value);
        log_message(LOG_MSG, "\tparse_keyvalue_dca: DC-HOST: %s\n", cfg->dc_host->c_str());
    } else {
        log_message(LOG_ERROR, "parse_keyvalue_dca: Invalid Key: %s\n", key.c_str());
        return -1;
    }
    return 0;
}

int parse_keyvalue_cidmgr(std::string_view entry, service_config* cfg)
{
    static const section_style st {"parse_keyvalue_cidmgr", LOG_ERROR, LOG_MSG, true};
    std::string key, value;
    if (!split_entry(st, entry, &key, &value))
        return -1;
    if (str_iequal(key, "ENABLED")) {
        int b = parse_bool(value);
        if (b == 1) {
            cfg->collector_enabled = 1;
            log_message(LOG_MSG, "\tparse_keyvalue_cidmgr: CID Manager to be Enabled\n");
        } else if (b == 0) {
            cfg->collector_enabled = 0;
            log_message(LOG_MSG, "\tparse_keyvalue_cidmgr: CID Manager to be Disabled\n");
        } else {
            log_message(LOG_ERROR, "\tparse_keyvalue_cidmgr: Invalid ENABLED Value: %s\n", value.c_str());
        }
    } else if (str_iequal(key, "POLLING-MODE")) {
        if (str_iequal(value, "WMI")) {
            cfg->polling_mode = POLLING_MODE_WMI;
            log_message(LOG_MSG, "\tparse_keyvalue_cidmgr: POLLING-MODE to be WMI\n");
        } else if (str_iequal(value, "REGISTRY")) {
            cfg->polling_mode = POLLING_MODE_REGISTRY;
            log_message(LOG_MSG, "\tparse_keyvalue_cidmgr: POLLING-MODE to be REGISTRY\n");
        } else if (str_iequal(value, "LDAP")) {
            cfg->polling_mode = POLLING_MODE_LDAP;
            log_message(LOG_MSG, "\tparse_keyvalue_cidmgr: POLLING-MODE to be LDAP\n");
        } else {
            log_message(LOG_ERROR, "\tparse_keyvalue_cidmgr: Invalid POLLING-MODE value: %s\n",
                        value.c_str());
        }
    } else if (str_iequal(key, "DCASERVER-PORT")) {
        cfg->dcaserver_port = static_cast<uint16_t>(config_strtol(value));
        log_message(LOG_MSG, "\tparse_keyvalue_cidmgr: DCASERVER-PORT: %d\n", cfg->dcaserver_port);
    } else if (str_iequal(key, "TSSO-SERVER-PORT")) {
        // Cut to 16 bits like SERVER-PORT; a 0 is stored as given and is not replaced by the
        // default here.
        cfg->tsso_server_port = static_cast<uint16_t>(config_strtol(value));
        log_message(LOG_MSG, "\tparse_keyvalue_cidmgr: TSSO-SERVER-PORT: %d\n", cfg->tsso_server_port);
    } else if (str_iequal(key, "DEAD-ENTRY-TIMEOUT")) {
        cfg->dead_entry_timeout = config_strtol(value);
        log_message(LOG_MSG, "\tparse_keyvalue_cidmgr: DEAD-ENTRY-TIMEOUT: %d\n", cfg->dead_entry_timeout);
    } else {
        log_message(LOG_ERROR, "parse_keyvalue_cidmgr: Invalid Key: %s\n", key.c_str());
        return -1;
    }
    return 0;
}

int parse_keyvalue_logoffdetect(std::string_view entry, service_config* cfg)
{
    static const section_style st {"parse_keyvalue_logoffdetect", LOG_ERROR, LOG_MSG, true};
    std::string key, value;
    if (!split_entry(st, entry, &key, &value))
        return -1;
    if (str_iequal(key, "ENABLED")) {
        int b = parse_bool(value);
        if (b == 1) {
            cfg->logoff_enabled = 1;
            log_message(LOG_MSG, "\tparse_keyvalue_logoffdetect: Logoff Detector to be Enabled\n");
        } else if (b == 0) {
            cfg->logoff_enabled = 0;
            log_message(LOG_MSG, "\tparse_keyvalue_logoffdetect: Logoff Detector to be Disabled\n");
        } else {
            log_message(LOG_ERROR, "\tparse_keyvalue_logoffdetect: Invalid ENABLED Value: %s\n",
                        value.c_str());
        }
    } else if (str_iequal(key, "DETECTION-MODE")) {
        if (str_iequal(value, "PING")) {
            cfg->detection_mode = DETECTION_MODE_PING;
            log_message(LOG_MSG, "\tparse_keyvalue_logoffdetect: DETECTION-MODE to be WORKSTATION-PING\n");
        } else if (str_iequal(value, "WORKSTATION-POLL")) {
            cfg->detection_mode = DETECTION_MODE_WORKSTATION_POLL;
            log_message(LOG_MSG, "\tparse_keyvalue_logoffdetect: DETECTION-MODE to be WORKSTATION-POLL\n");
        } else if (str_iequal(value, "LDAP")) {
            cfg->detection_mode = DETECTION_MODE_LDAP;
            log_message(LOG_MSG, "\tparse_keyvalue_logoffdetect: DETECTION-MODE to be LDAP-FILTER\n");
        } else {
            log_message(LOG_ERROR, "\tparse_keyvalue_logoffdetect: Invalid DETECTION-MODE Value: %s\n",
                        value.c_str());
        }
    } else if (str_iequal(key, "DETECTION-INTERVAL")) {
        // The cut to 16 bits happens before config_postinit applies the 1800 cap, so 66000 becomes
        // 464 and passes the cap unchanged.
        cfg->detection_interval = static_cast<uint16_t>(config_strtol(value));
        log_message(LOG_MSG, "\tparse_keyvalue_logoffdetect: DETECTION-INTERVAL: %d\n",
                    cfg->detection_interval);
    } else if (str_iequal(key, "DETECTION-RETRY")) {
        // Cut to 8 bits, so 300 becomes 44; config_postinit then maps the stored value into 3..10
        // ping attempts.
        cfg->detection_retry = static_cast<uint8_t>(config_strtol(value));
        log_message(LOG_MSG, "\tparse_keyvalue_logoffdetect: DETECTION-RETRY: %d\n", cfg->detection_retry);
    } else if (str_iequal(key, "PING-TIMEOUT")) {
        // A 0 leaves the ping module's own time-out in place, because config_postinit forwards
        // only a nonzero value.
        cfg->ping_timeout = config_strtol(value);
        log_message(LOG_MSG, "\tparse_keyvalue_logoffdetect: PING-TIMEOUT: %d\n", cfg->ping_timeout);
    } else {
        // This section logs unknown keys at LOG_MSG, not as errors, but they still stop the parse.
        log_message(LOG_MSG, "parse_keyvalue_logoffdetect: Invalid Key: %s\n", key.c_str());
        return -1;
    }
    return 0;
}

// LOG-FILE: the main log moves at once; the events log stays where it is.
// A relative path is taken from the installation directory, not from the
// working directory of whoever started the service.
int move_main_log(std::string_view value, service_config* cfg)
{
    std::string path(value);
    // An empty value skips the join and is used as it is. A relative one becomes base_dir/value:
    // "logs/a.log" under "/opt/x" gives "/opt/x/logs/a.log". Passing &path as the output works
    // because config_string_cat builds the join in its own string before assigning it.
    if (!path.empty() && path[0] != '/' && config_string_cat(path, cfg->base_dir, &path,
                                                             CONFIG_PATH_BYTES) != 0)
        return -1;
    // The rotated name is the path with "1" appended; it gets its own check because the join above
    // checked only the path.
    std::string rotated = path + "1";
    // Same limit as config_string_cat: the UTF-16 units plus a terminator, two bytes each, must
    // fit in CONFIG_PATH_BYTES.
    if (utf16_length(rotated) + 1 > CONFIG_PATH_BYTES / 2) {
        log_message(LOG_ERROR, "config_string_cat: string concatanation failed: 0x%x\n",
                    CONFIG_STATUS_INSUFFICIENT_BUFFER);
        return -1;
    }
    // These notices still go to the old log, which stays open until log_close, so a reader of the
    // old file sees where the log went.
    log_message(LOG_NOTICE, "\tparse_keyvalue_logging: log file is being re-initialized to '%s'\n",
                path.c_str());
    log_message(LOG_NOTICE, "\tparse_keyvalue_logging: please read next log messages from '%s'\n",
                path.c_str());
    log_close();
    // log_int gets cfg's current events-log paths unchanged, so only the main log moves.
    if (log_int(path.c_str(), rotated.c_str(), cfg->events_log_path.c_str(),
                cfg->events_log_path_rotated.c_str()) != 0) {
        // The old log is gone and the new one did not open: say it where
        // someone can still see it.
        fprintf(stderr, "\tparse_keyvalue_logging: log file couldn't re-initialized to '%s'\n",
                path.c_str());
        log_message(LOG_ERROR, "\tparse_keyvalue_logging: log file couldn't re-initialized to '%s'\n",
                    path.c_str());
        return -1;
    }
    // cfg changes only after log_int succeeded; on failure it still holds the previous paths.
    cfg->log_path = path;
    cfg->log_path_rotated = rotated;
    return 0;
}

int parse_keyvalue_logging(std::string_view entry, service_config* cfg)
{
    static const section_style st {"parse_keyvalue_logging", LOG_MSG, LOG_MSG, true};
    std::string key, value;
    if (!split_entry(st, entry, &key, &value))
        return -1;
    if (str_iequal(key, "LOG-LEVEL")) {
        // Cut to 8 bits. config_postinit applies the level because of the flag, not the value, so
        // LOG-LEVEL=0 takes effect.
        cfg->log_level = static_cast<uint8_t>(config_strtol(value));
        module().log_level_set = true;
        log_message(LOG_MSG, "\tparse_keyvalue_logging: LOG-LEVEL: %d\n", cfg->log_level);
    } else if (str_iequal(key, "LOG-FILE")) {
        // Takes effect at once, so entries parsed after LOG-FILE, in this section and in later
        // ones, are logged to the new file.
        if (move_main_log(value, cfg) != 0)
            return -1;
    } else if (str_iequal(key, "BUFFER-SIZE")) {
        // A 0 keeps the logging module's own maximum, since config_postinit forwards only nonzero
        // sizes.
        cfg->log_maxsize = config_strtol(value);
        log_message(LOG_MSG, "\tparse_keyvalue_logging: BUFFER-SIZE: %d\n", cfg->log_maxsize);
    } else if (str_iequal(key, "OVERFLOW-ACTION")) {
        if (str_iequal(value, "TRUNCATE")) {
            // config_postinit forwards 1 or 2 to log_set_overflow_action; 0 means the key was not
            // given.
            cfg->overflow_action = 1;
            log_message(LOG_MSG, "\tparse_keyvalue_logging: OVERFLOW-ACTION to be TRUNCATE the Logfile\n");
        } else if (str_iequal(value, "ROTATE")) {
            cfg->overflow_action = 2;
            log_message(LOG_MSG, "\tparse_keyvalue_logging: OVERFLOW-ACTION to be ROTATE the Logfile\n");
        } else {
            log_message(LOG_ERROR, "\tparse_keyvalue_logging: Invalid OVERFLOW-ACTION Value: %s\n",
                        value.c_str());
        }
    } else if (str_iequal(key, "LOGGING-EVENTS-BUFFER-SIZE")) {
        cfg->events_log_maxsize = config_strtol(value);
        log_message(LOG_MSG, "\tparse_keyvalue_logging: LOGGING-EVENTS-BUFFER-SIZE: %d\n",
                    cfg->events_log_maxsize);
    } else if (str_iequal(key, "LOG-SLIM")) {
        // Any value other than TRUE, including an invalid one, turns slim logging off without
        // logging an error.
        if (parse_bool(value) == 1) {
            cfg->log_slim = 1;
            log_message(LOG_MSG, "\tparse_keyvalue_logging: Slim log enabled\n");
        } else {
            cfg->log_slim = 0;
            log_message(LOG_MSG, "\tparse_keyvalue_logging: Full log enabled\n");
        }
    } else {
        log_message(LOG_ERROR, "parse_keyvalue_logging: Invalid Key: %s\n", key.c_str());
        return -1;
    }
    return 0;
}

int parse_keyvalue_accountcred(std::string_view entry, service_config* cfg)
{
    // This section traces its Key and Value lines at LOG_MAX instead of LOG_MSG.
    static const section_style st {"parse_keyvalue_accountcred", LOG_ERROR, LOG_MAX, true};
    std::string key, value;
    if (!split_entry(st, entry, &key, &value))
        return -1;
    // Points at the field the key selects, so both keys share the decoding below.
    std::optional<std::string>* field;
    if (str_iequal(key, "USERNAME")) {
        field = &cfg->account_username;
    } else if (str_iequal(key, "PASSWORD")) {
        field = &cfg->account_password;
    } else {
        log_message(LOG_ERROR, "parse_keyvalue_accountcred: Invalid Key: %s\n", key.c_str());
        return -1;
    }
    // Any apostrophe marks the byte-list form, which is decoded without the cipher and cannot
    // fail; all other text goes through decrypt_value.
    if (value.find('\'') != std::string::npos) {
        *field = decode_bytelist(value);
        return 0;
    }
    std::string plain;
    // Both failure kinds return -1 and leave the field as it was.
    switch (decrypt_value(value, &plain)) {
    case DECRYPT_SET_FAILED:
        log_message(LOG_ERROR, "parse_keyvalue_accountcred: Decryption Data Set failed\n");
        return -1;
    case DECRYPT_GET_FAILED:
        log_message(LOG_ERROR, "parse_keyvalue_accountcred: Decryption Data Get failed\n");
        return -1;
    case DECRYPT_OK:
        break;
    }
    *field = std::move(plain);
    return 0;
}

int parse_keyvalue_edirectory(std::string_view entry, service_config* cfg)
{
    // This is the only section whose Key/Value trace is at LOG_DEBUG and starts without a tab.
    static const section_style st {"parse_keyvalue_edirectory", LOG_ERROR, LOG_DEBUG, false};
    std::string key, value;
    if (!split_entry(st, entry, &key, &value))
        return -1;
    if (str_iequal(key, "EDIRECTORY-SERVER-IP")) {
        cfg->edir_server_ip = tsso_string_dup_w(value);
        log_message(LOG_DEBUG, "parse_keyvalue_edirectory: novell edirectory ip address: %s\n",
                    cfg->edir_server_ip->c_str());
    } else if (str_iequal(key, "EDIRECTORY-SERVER-PORT")) {
        // Stored as a full int, with no 16-bit cut as the other ports get.
        cfg->edir_server_port = config_strtol(value);
        log_message(LOG_DEBUG, "parse_keyvalue_edirectory: novell edirectory port : %d\n",
                    cfg->edir_server_port);
    } else if (str_iequal(key, "USER-BASE-DN")) {
        cfg->edir_user_base_dn = tsso_string_dup_w(value);
        log_message(LOG_DEBUG, "parse_keyvalue_edirectory: novell edirectory user DN : %s\n",
                    cfg->edir_user_base_dn->c_str());
    } else if (str_iequal(key, "ADMIN-USER-DN") || str_iequal(key, "PASSWORD")) {
        // ADMIN-USER-DN and PASSWORD accept only the encrypted form. Unlike ACCOUNT-CREDENTIALS, a
        // value with apostrophes is not read as a byte list; it goes to the cipher as it is.
        bool is_password = str_iequal(key, "PASSWORD");
        if (is_password)
            log_message(LOG_DEBUG, "parse_keyvalue_edirectory: parsing password..");
        std::string plain;
        switch (decrypt_value(value, &plain)) {
        case DECRYPT_SET_FAILED:
            log_message(LOG_ERROR, "parse_keyvalue_edirectory: Decryption Data Set failed\n");
            return -1;
        case DECRYPT_GET_FAILED:
            log_message(LOG_ERROR, "parse_keyvalue_edirectory: Decryption Data Get failed\n");
            return -1;
        case DECRYPT_OK:
            break;
        }
        if (is_password) {
            cfg->edir_password = std::move(plain);
        } else {
            cfg->edir_admin_dn = std::move(plain);
            log_message(LOG_DEBUG, "parse_keyvalue_edirectory: parsed admin DN..");
        }
    }
    // Unknown keys of this section are ignored.
    return 0;
}

int parse_keyvalue_ha_setting(std::string_view entry, service_config* cfg)
{
    static const section_style st {"parse_keyvalue_ha_setting", LOG_DEBUG, LOG_DEBUG, true};
    std::string key, value;
    if (!split_entry(st, entry, &key, &value))
        return -1;
    // HA-ENABLED and HA-MODE are the only enumerated values whose invalid text fails the entry
    // instead of being logged and skipped.
    if (str_iequal(key, "HA-ENABLED")) {
        int b = parse_bool(value);
        if (b < 0) {
            log_message(LOG_ERROR, "parse_keyvalue_ha_setting: Invalid Key value: %s\n", value.c_str());
            return -1;
        }
        // b is 0 or 1 here, because a negative result returned above.
        cfg->ha_enabled = b;
        log_message(LOG_DEBUG, b ? "\tparse_keyvalue_ha_setting: HA Mode of Agent is Enabled\n"
                                 : "\tparse_keyvalue_ha_setting: HA Mode of Agent is Disabled\n");
    } else if (str_iequal(key, "HA-MODE")) {
        if (str_iequal(value, "PRIMARY")) {
            cfg->ha_mode = HA_MODE_PRIMARY;
            log_message(LOG_DEBUG, "\tparse_keyvalue_ha_setting: HA Mode of Agent to be Primary\n");
        } else if (str_iequal(value, "BACKUP")) {
            cfg->ha_mode = HA_MODE_BACKUP;
            log_message(LOG_DEBUG, "\tparse_keyvalue_ha_setting: HA Mode of Agent to be Backup\n");
        } else {
            log_message(LOG_ERROR, "parse_keyvalue_ha_setting: Invalid Key value: %s\n", value.c_str());
            return -1;
        }
    } else if (str_iequal(key, "MONITORED-PORT")) {
        // Cut to 16 bits like the other ports; this section also logs these values at LOG_ERROR.
        cfg->monitored_port = static_cast<uint16_t>(config_strtol(value));
        log_message(LOG_ERROR, "\tparse_keyvalue_ha_setting: Monitored Port: %d\n", cfg->monitored_port);
    } else if (str_iequal(key, "MONITORING-IP")) {
        cfg->monitoring_ip = tsso_string_dup_w(value);
        log_message(LOG_ERROR, "\tparse_keyvalue_ha_setting: Monitoring IP: %s\n",
                    cfg->monitoring_ip->c_str());
    } else if (str_iequal(key, "MONITORING-PORT")) {
        cfg->monitoring_port = static_cast<uint16_t>(config_strtol(value));
        log_message(LOG_ERROR, "\tparse_keyvalue_ha_setting: Monitoring Port: %d\n", cfg->monitoring_port);
    } else {
        log_message(LOG_ERROR, "parse_keyvalue_ha_setting: Invalid Key: %s\n", key.c_str());
        return -1;
    }
    return 0;
}

// Attempt count handed to workstation ping: at least 3, at most 10.
int clamp_ping_attempts(int retry)
{
    // Example: DETECTION-RETRY 1, the default, gives 3 attempts; 7 gives 7; 25 gives 10.
    if (retry < 4)
        return 3;
    if (retry > 10)
        return 10;
    return retry;
}

}  // namespace

// Returns the process-wide record; callers share it and no lock is taken here.
service_config& config_get() { return module().cfg; }

void config_clear()
{
    // Resets every field to its in-class default, unlike preconfigure, and forgets any LOG-LEVEL
    // seen earlier.
    module().cfg = service_config {};
    module().log_level_set = false;
}

int32_t config_strtol(std::string_view text)
{
    // The copy gives strtoll a terminated string.
    std::string s(text);
    errno = 0;
    // Base 0 reads "0x1F" as 31 and "017" as 15. Text with no leading number gives 0, and trailing
    // text is ignored, so "30s" gives 30.
    long long v = strtoll(s.c_str(), nullptr, 0);
    // Clamping keeps the result within int32_t; narrower fields cut it again afterwards, so
    // 99999999999 becomes INT32_MAX before any port cast.
    if (v > INT32_MAX)
        return INT32_MAX;
    if (v < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(v);
}

int config_string_cat(std::string_view name, std::string_view dir, std::string* out,
                      size_t size_bytes)
{
    // dir and name are always joined with '/', even when dir is empty or already ends with one, so
    // "" and "a" give "/a".
    std::string joined;
    joined.reserve(dir.size() + 1 + name.size());
    joined.append(dir);
    joined.push_back('/');
    joined.append(name);
    // Example: "/opt" and "log" join to "/opt/log", which is 8 units plus a terminator, so 18
    // bytes; a size_bytes below 18 fails and leaves out unchanged.
    if ((utf16_length(joined) + 1) * 2 > size_bytes) {
        log_message(LOG_ERROR, "config_string_cat: string concatanation failed: 0x%x\n",
                    CONFIG_STATUS_INSUFFICIENT_BUFFER);
        return -1;
    }
    *out = std::move(joined);
    return 0;
}

int parse_keyvalue(std::string_view entry, service_config* cfg, std::string_view section)
{
    // Section names are compared without case. An unknown section fails at its first entry, but
    // one with no entries is never passed here and so does not fail.
    if (str_iequal(section, "SETTINGS"))
        return parse_keyvalue_settings(entry, cfg);
    if (str_iequal(section, "ZIR-AGENT"))
        return parse_keyvalue_dca(entry, cfg);
    if (str_iequal(section, "ZIR-COLLECTOR"))
        return parse_keyvalue_cidmgr(entry, cfg);
    if (str_iequal(section, "LOGOFF-DETECTION"))
        return parse_keyvalue_logoffdetect(entry, cfg);
    if (str_iequal(section, "LOGGING"))
        return parse_keyvalue_logging(entry, cfg);
    if (str_iequal(section, "ACCOUNT-CREDENTIALS"))
        return parse_keyvalue_accountcred(entry, cfg);
    if (str_iequal(section, "EDIRECTORY-SETTING"))
        return parse_keyvalue_edirectory(entry, cfg);
    if (str_iequal(section, "HA-SETTING"))
        return parse_keyvalue_ha_setting(entry, cfg);
    std::string name(section);
    log_message(LOG_ERROR, "parse_keyvalue: Invalid SectionName: %s\n", name.c_str());
    return -1;
}

int config_postinit(service_config* cfg)
{
    // Both domain names are required because dca_set_hostdomain receives them; a missing one fails
    // the parse after all sections were read.
    if (!cfg->host_domain) {
        log_message(LOG_ERROR, "config_postinit: Unknown HOST-DOMAIN\n");
        return -1;
    }
    if (!cfg->host_domain_fqdn) {
        log_message(LOG_ERROR, "config_postinit: Unknown HOST-DOMAIN-FQDN\n");
        return -1;
    }
    dca_set_hostdomain(cfg->host_domain, cfg->host_domain_fqdn);

    // Without SERVER-IP in the file, the loopback address is used.
    if (!cfg->server_ip)
        cfg->server_ip = "127.0.0.1";

    // Only the enabling case is passed on; a 0 makes no call into the event-log module, which
    // keeps whatever setting it had.
    if (cfg->monitor_ntlm)
        dca_eventlog_set_monitor_ntlm(1);

    // Applied to the stored 16-bit value, so 3600 becomes 1800.
    if (cfg->detection_interval > MAX_DETECTION_INTERVAL)
        cfg->detection_interval = MAX_DETECTION_INTERVAL;

    if (cfg->ping_timeout != 0)
        wrkstping_set_timeout(cfg->ping_timeout);

    // DETECTION-RETRY is the number of ping attempts and nothing else; it
    // does not touch the detection interval.
    if (cfg->detection_retry != 0)
        wrkstping_set_attempts(clamp_ping_attempts(cfg->detection_retry));

    // Must come before the pool size below, which counts the DCs loaded into dc_list.
    config_load_dclist(cfg);

    // Two threads per DC are added to the configured size: with the default 16 and 5 DCs this
    // gives 16 + 2 * 5 = 26, capped at 1024.
    long pool = static_cast<long>(cfg->threadpool_size) + 2L * static_cast<long>(cfg->dc_list.size());
    if (pool > MAX_THREADPOOL_SIZE)
        pool = MAX_THREADPOOL_SIZE;
    cfg->threadpool_size = static_cast<int32_t>(pool);
    log_message(LOG_MSG, "config_postinit: Threadpool Size Reset to '%d' threads\n", cfg->threadpool_size);

    config_load_lists(cfg);

    // Log settings from the file are applied only here, at the end; messages logged while the
    // sections were parsed used the earlier level and sizes.
    if (module().log_level_set)
        log_set_loglevel(cfg->log_level);
    if (cfg->log_maxsize != 0)
        log_set_logfile_maxsize(static_cast<uint32_t>(cfg->log_maxsize));
    if (cfg->events_log_maxsize != 0)
        log_set_loggingfile_maxsize(static_cast<uint32_t>(cfg->events_log_maxsize));
    if (cfg->overflow_action != 0)
        log_set_overflow_action(cfg->overflow_action);

    log_message(LOG_DEBUG, "Starting the service configuration is done now..\n");
    return 0;
}

int parse_configfile(const char* path, service_config* cfg)
{
    // A null argument fails before any default is written to cfg.
    if (path == nullptr || cfg == nullptr) {
        log_message(LOG_ERROR, "parse_configfile: Invalid Input Parameters\n");
        return -1;
    }
    // Defaults come first, so any key the file leaves out keeps its default.
    preconfigure(cfg);

    // A missing file reads as no sections (post-configuration then misses
    // HOST-DOMAIN); one that exists but cannot be read is an error of its own.
    ini_file ini;
    if (ini_load_file(path, &ini) != 0) {
        log_message(LOG_ERROR, "parse_configfile: configuration file '%s' couldn't be read: %d\n", path,
                    errno);
        return -1;
    }
    // Sections are handled in the order ini_section_names returns them; when one key reaches a
    // parser twice, the later value overwrites the earlier one.
    std::vector<std::string> sections = ini_section_names(ini);
    // Example: a name list that fills the 2048-byte buffer to 2046 is taken as truncated, and the
    // parse stops before any section is read.
    if (ini_profile_result(sections, SECTION_NAMES_BYTES) == SECTION_NAMES_BYTES - 2) {
        log_message(LOG_ERROR, "parse_configfile: GetSections: buffer overflow\n");
        return -1;
    }
    for (const std::string& section : sections) {
        log_message(LOG_MSG, "parse_configfile: SectionName: %s\n", section.c_str());
        std::vector<std::string> entries = ini_section_entries(ini, section);
        // Checked before any entry of this section is parsed, so an oversized section changes
        // nothing itself, while earlier sections stay applied.
        if (ini_profile_result(entries, SECTION_ENTRIES_BYTES) == SECTION_ENTRIES_BYTES - 2) {
            log_message(LOG_ERROR, "parse_configfile: GetKeyValue: buffer overflow\n");
            return -1;
        }
        for (const std::string& entry : entries) {
            // The first rejected entry stops the parse; whatever was already stored stays in cfg,
            // including a LOG-FILE move.
            if (parse_keyvalue(entry, cfg, section) == -1) {
                log_message(LOG_ERROR, "parse_configfile: KeyValue parsing failed for Section: %s\n",
                            section.c_str());
                return -1;
            }
        }
    }

    // Runs only after every section, because it needs HOST-DOMAIN, the DC list and the final log
    // settings together.
    if (config_postinit(cfg) != 0) {
        log_message(LOG_ERROR, "parse_configfile: post-configuration failed\n");
        return -1;
    }
    return 0;
}
