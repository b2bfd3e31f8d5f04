// The service configuration: "zirk.ini" in the base directory, read once at
// start-up, plus the list files it pulls in (config_lists.h).
//
// The record is written only by the service thread during start-up, before
// any worker exists, and read without locks afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// One network of an address list: network already masked, both in host byte
// order. An address a lies in it when (a & mask) == network.
struct authnet_entry {
    uint32_t network = 0;
    uint32_t mask = 0;
};

// A domain controller of "dc-list.ini"; the name always starts with two
// backslashes and has at most 16 characters.
struct dc_node {
    std::string name;
};

// An appliance of "ferrow-list.ini". No subnets means it serves every network.
struct ferrow_entry {
    std::string name;  // address text as written in the file
    uint16_t port = 0;  // 0: the update client uses its default port
    std::vector<authnet_entry> subnets;
};

// A collector of "coll-list.ini". A line without ":" gives a node without a
// name and with port 0.
struct coll_node {
    std::optional<std::string> name;
    int32_t port = 0;
};

enum dca_mode_value : int32_t { DCA_MODE_EVENTLOG = 1, DCA_MODE_NETAPI = 2, DCA_MODE_EDIRECTORY = 3 };
enum polling_mode_value : uint8_t { POLLING_MODE_WMI = 1, POLLING_MODE_REGISTRY = 2, POLLING_MODE_LDAP = 3 };
enum detection_mode_value : uint8_t {
    DETECTION_MODE_PING = 1,
    DETECTION_MODE_WORKSTATION_POLL = 2,
    DETECTION_MODE_LDAP = 3,
};
enum ha_mode_value : uint8_t { HA_MODE_PRIMARY = 1, HA_MODE_BACKUP = 2 };

// Text fields are UTF-8; an absent value (never set) is std::nullopt, which is
// not the same as a value set to the empty string.
struct service_config {
    std::optional<std::string> account_username;   // ACCOUNT-CREDENTIALS USERNAME
    std::optional<std::string> account_password;   // ACCOUNT-CREDENTIALS PASSWORD
    std::optional<std::string> edir_admin_dn;      // EDIRECTORY-SETTING ADMIN-USER-DN
    std::optional<std::string> edir_user_base_dn;  // USER-BASE-DN
    std::optional<std::string> edir_password;      // EDIRECTORY-SETTING PASSWORD
    std::optional<std::string> edir_server_ip;     // EDIRECTORY-SERVER-IP
    int32_t edir_server_port = 0;                  // EDIRECTORY-SERVER-PORT
    int32_t threadpool_size = 0;                   // SETTINGS THREADPOOL-SIZE
    std::optional<std::string> host_domain;        // HOST-DOMAIN (byte-list form)
    std::optional<std::string> host_domain_fqdn;   // HOST-DOMAIN-FQDN (byte-list form)
    std::optional<std::string> domain_type;        // DOMAIN-TYPE
    std::string base_dir;
    std::string config_path;
    std::string userdb_path;
    int32_t agent_enabled = 0;      // ZIR-AGENT ENABLED
    int32_t dca_mode = 0;           // DCA-MODE
    int32_t monitor_ntlm = 0;       // EVENTLOG-MONITOR-NTLM
    int32_t dc_poll_interval = 0;   // DC-POLL-INTERVAL
    std::optional<std::string> server_ip;  // ZIR-AGENT SERVER-IP
    uint16_t server_port = 0;       // ZIR-AGENT SERVER-PORT
    std::optional<std::string> dc_host;    // DC-HOST
    int32_t collector_enabled = 0;  // ZIR-COLLECTOR ENABLED
    uint8_t polling_mode = 0;       // POLLING-MODE
    uint16_t dcaserver_port = 0;    // DCASERVER-PORT
    uint16_t tsso_server_port = 0;  // TSSO-SERVER-PORT
    int32_t dead_entry_timeout = 0; // DEAD-ENTRY-TIMEOUT, hours
    int32_t logoff_enabled = 0;     // LOGOFF-DETECTION ENABLED
    uint8_t detection_mode = 0;     // DETECTION-MODE
    uint8_t detection_retry = 0;    // DETECTION-RETRY
    uint16_t detection_interval = 0;  // DETECTION-INTERVAL, seconds
    int32_t ping_timeout = 0;       // PING-TIMEOUT, milliseconds
    std::string log_path;           // main log (LOGGING LOG-FILE moves it)
    std::string log_path_rotated;
    std::string events_log_path;
    std::string events_log_path_rotated;
    int32_t log_maxsize = 0;         // BUFFER-SIZE (0: not set)
    int32_t events_log_maxsize = 0;  // LOGGING-EVENTS-BUFFER-SIZE (0: not set)
    uint8_t overflow_action = 0;     // OVERFLOW-ACTION (0: not set)
    uint8_t log_level = 0;           // LOG-LEVEL (0: not set)
    int32_t log_slim = 0;            // LOG-SLIM
    int32_t ha_enabled = 0;          // HA-SETTING HA-ENABLED
    uint8_t ha_mode = 0;             // HA-MODE
    std::optional<std::string> monitoring_ip;  // MONITORING-IP
    uint16_t monitored_port = 0;     // MONITORED-PORT
    uint16_t monitoring_port = 0;    // MONITORING-PORT
    std::vector<dc_node> dc_list;        // "dc-list.ini"
    std::vector<ferrow_entry> ferrow_list;  // "ferrow-list.ini"
    std::vector<coll_node> coll_list;    // "coll-list.ini"
};

// The one configuration record of the process.
service_config& config_get();

// Resets the record to its cleared state (all zeros, no strings, no lists).
void config_clear();

// Reads the configuration file into cfg: defaults, every section in file
// order, then config_postinit(). Returns 0, or -1 after the logged reason.
int parse_configfile(const char* path, service_config* cfg);

// One "key=value" entry of a section. Returns 0 to go on, -1 to stop parsing.
int parse_keyvalue(std::string_view entry, service_config* cfg, std::string_view section);

// Checks, derived values, list files and logging settings. 0 or -1.
int config_postinit(service_config* cfg);

// Joins dir and name as "dir/name" into *out when the result, as UTF-16 with
// its terminator, fits in size_bytes bytes. Returns 0, or -1 after ERROR
// "config_string_cat: string concatanation failed: 0x%x\n".
int config_string_cat(std::string_view name, std::string_view dir, std::string* out,
                      size_t size_bytes);

// Room for a file path: 1024 UTF-16 units.
constexpr size_t CONFIG_PATH_BYTES = 2048;

// The status printed by config_string_cat and the controller-name join when
// the result does not fit (the Windows "insufficient buffer" result).
constexpr unsigned CONFIG_STATUS_INSUFFICIENT_BUFFER = 0x8007007A;

// Number conversion of the configuration: a signed 32-bit long with
// automatic base (leading white space, sign, 0x hexadecimal, 0 octal), stops
// at the first character that does not fit, no digits give 0, values beyond
// 32 bits saturate.
int32_t config_strtol(std::string_view text);
