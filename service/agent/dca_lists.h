// The agent pipeline's configured lists: user, domain and IP exclusions, the
// authentication networks and the two exclusion-network lists, the host
// domain and where the collector runs.
//
// They are filled once during start-up (from the list files and "zirk.ini"),
// before any agent thread runs, and only read afterwards, so reads take no
// lock. Strings are UTF-8.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/core/config.h"

enum dca_iplist { DCA_IPLIST_LOGIN = 0, DCA_IPLIST_LOGOFF = 1 };

// Receivers, one line each. 0, or -1 when the line is rejected (logged).
int dca_adduser_userexcllist(std::string_view user);
int dca_adddomain_domainlist(std::string_view domain);
int dca_addip_ipexcllist(std::string_view ip, dca_iplist list);
int dca_addnet_authnetlist(std::string_view entry);
int dca_login_ipexc_addnet_authnetlist(std::string_view entry);
int dca_logoff_ipexc_addnet_authnetlist(std::string_view entry);

// Host domain in NetBIOS and fully qualified form; replaces earlier values.
void dca_set_hostdomain(const std::optional<std::string>& netbios,
                        const std::optional<std::string>& fqdn);

// Whether the collector runs in this process (1, the initial value) or
// elsewhere (0).
void dca_set_local_cidmgr();
void dca_clear_local_cidmgr();
int dca_is_local_cidmgr();

// Log the lists (once, after loading).
void dca_print_userexcllist();
void dca_print_domainlist();
void dca_print_ipexcllist();
void dca_print_authnetlist();
void dca_print_login_ipexc_authnetlist();
void dca_print_logoff_ipexc_authnetlist();

// Read access for the filters.
const std::vector<std::string>& dca_userexcllist();
const std::vector<std::string>& dca_domainlist();
const std::vector<std::string>& dca_ipexcllist(dca_iplist list);
const std::vector<authnet_entry>& dca_authnetlist();
const std::vector<authnet_entry>& dca_login_ipexc_authnetlist();
const std::vector<authnet_entry>& dca_logoff_ipexc_authnetlist();
const std::optional<std::string>& dca_hostdomain();
const std::optional<std::string>& dca_hostdomain_fqdn();

// Empties every list and the host domain and makes the collector local again
// (start of a configuration read; tests).
void dca_lists_reset();
