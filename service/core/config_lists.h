// The list files of the installation directory: one entry per line, read once
// during start-up (after "zirk.ini") into service_config or into the agent
// pipeline's lists (service/agent/dca_lists.h).
//
// Everything here runs on the service thread during start-up only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "service/core/config.h"

// Which list a line belongs to.
enum config_name_type : int {
    NAMETYPE_USER_EXCLUSION = 0,    // "user-exclusion-list.ini" (UTF-16LE)
    NAMETYPE_DOMAIN = 1,            // "domain-list.ini"
    NAMETYPE_DC = 2,                // "dc-list.ini"
    NAMETYPE_FERROW = 3,            // "ferrow-list.ini"
    NAMETYPE_AUTHNET = 4,           // "authnet-list.ini"
    NAMETYPE_LOGOFF_EXCLUSION = 5,  // "logoff-exclusion-list.ini"
    NAMETYPE_LOGIN_EXCLUSION = 6,   // "login-ip-exclusion-list.ini"
    NAMETYPE_COLLECTOR = 7,         // "coll-list.ini"
};

// Mask of a prefix length: 0 (or less) gives 0, 32 and more give all bits.
uint32_t config_prefix_to_mask(long prefix_length);

// A prefix length as written after "/": decimal, leading digits only (an
// optional sign before them); no digits give 0. Large values saturate.
long config_prefix_length(std::string_view text);

// Reads an 8-bit list file and hands every line to config_add_names. A file
// that does not exist is only logged. Returns 0, or -1 for bad arguments.
int config_parse_namefile(const char* path, int name_type, service_config* cfg);

// The same for a UTF-16LE list file (user exclusions).
int config_parse_unicode_namefile(const char* path, int name_type, service_config* cfg);

// Trims one line and dispatches it to the receiver of its list.
void config_add_names(std::string_view line, int name_type, service_config* cfg);
void config_add_names_w(std::string_view line, int name_type, service_config* cfg);

// Receivers of the three lists kept in service_config. 0 or -1.
int config_adddc_dclist(std::string_view name, service_config* cfg);
int config_addferrow_ferrowlist(std::string_view line, service_config* cfg);
int config_add_coll_list(std::string_view line, service_config* cfg);

void config_print_dclist(const service_config& cfg);
void config_print_ferrowlist(const service_config& cfg);
void config_print_colllist(const service_config& cfg);

// Loads "dc-list.ini" from the base directory and logs it.
void config_load_dclist(service_config* cfg);

// Loads, in order, "ferrow-list.ini", "authnet-list.ini",
// "logoff-exclusion-list.ini", "login-ip-exclusion-list.ini",
// "domain-list.ini", "user-exclusion-list.ini" and "coll-list.ini" from the
// base directory (each only when its path can be formed) and logs each list.
void config_load_lists(service_config* cfg);
