/*
 * Keeps every configured list in one file-level state object, g_lists. The add functions fill it
 * while configuration is read, and the accessors hand out references to it for the filters.
 * Entries are appended without duplicate checks, and network entries are parsed once by
 * netlist_add into pairs of masked network and mask. The print functions only log the current
 * contents, and dca_lists_reset restores the defaults, including a local central ID manager.
 * Nothing here locks, so all additions have to finish before readers on other threads start.
 */
#include "service/agent/dca_lists.h"

#include <cerrno>
#include <string>

#include "service/core/config_lists.h"
#include "service/core/log.h"
#include "service/core/strutil.h"

namespace {

// All module state lives in one struct so that dca_lists_reset can restore it with a single
// assignment.
struct dca_lists_state {
    std::vector<std::string> users;
    std::vector<std::string> domains;
    std::vector<std::string> login_ips;
    std::vector<std::string> logoff_ips;
    std::vector<authnet_entry> authnets;
    std::vector<authnet_entry> login_nets;
    std::vector<authnet_entry> logoff_nets;
    std::optional<std::string> hostdomain;
    std::optional<std::string> hostdomain_fqdn;
    // Starts at 1, so the central ID manager counts as local until dca_clear_local_cidmgr runs; a
    // reset brings the 1 back.
    int local_cidmgr = 1;
};

dca_lists_state g_lists;

// The three network lists read their entries alike and differ only in the
// prefix of their messages.
struct netlist_texts {
    // Each member is a printf format for log_message. entry takes a string and bad_address an int,
    // netmask and subnet take a 32-bit value shown as 0x%08x, and invalid takes none.
    const char* entry;
    const char* invalid;
    const char* netmask;
    const char* bad_address;
    const char* subnet;
};

const netlist_texts AUTHNET_TEXTS = {
    "dca_addnet_authnetlist: AuthNetwork: %s\n",
    "dca_addnet_authnetlist: Invalid AuthNetwork\n",
    "dca_addnet_authnetlist: Netmask: 0x%08x\n",
    "dca_addnet_authnetlist: ip string to address translation failed: %d\n",
    "dca_addnet_authnetlist: Subnet: 0x%08x\n",
};

const netlist_texts LOGIN_NET_TEXTS = {
    "dca_login_ipexc_addnet_authnetlist: AuthNetwork: %s\n",
    "dca_login_ipexc_addnet_authnetlist: Invalid AuthNetwork\n",
    "dca_login_ipexc_addnet_authnetlist: Netmask: 0x%08x\n",
    "dca_login_ipexc_addnet_authnetlist: ip string to address translation failed: %d\n",
    "dca_login_ipexc_addnet_authnetlist: Subnet: 0x%08x\n",
};

const netlist_texts LOGOFF_NET_TEXTS = {
    "dca_logoff_ipexc_addnet_authnetlist: AuthNetwork: %s\n",
    "dca_logoff_ipexc_addnet_authnetlist: Invalid AuthNetwork\n",
    "dca_logoff_ipexc_addnet_authnetlist: Netmask: 0x%08x\n",
    "dca_logoff_ipexc_addnet_authnetlist: ip string to address translation failed: %d\n",
    "dca_logoff_ipexc_addnet_authnetlist: Subnet: 0x%08x\n",
};

const char* const CLOSING_LINE = "----------------------------------------------\n";

// "address/prefix": the address must be a dotted quad; the stored network is
// already masked.
int netlist_add(std::string_view entry, const netlist_texts& texts, std::vector<authnet_entry>* list)
{
    // The copy is needed because a string_view need not be NUL-terminated and log_message takes a
    // C string.
    std::string text(entry);
    log_message(LOG_DEBUG, texts.entry, text.c_str());

    // An entry without a slash is rejected before anything is parsed; on every failure the list is
    // left unchanged.
    size_t slash = entry.find('/');
    if (slash == std::string_view::npos) {
        log_message(LOG_ERROR, "%s", texts.invalid);
        return -1;
    }
    // Only the text after the first slash is used as the prefix, and the config helpers turn it
    // into the mask.
    uint32_t mask = config_prefix_to_mask(config_prefix_length(entry.substr(slash + 1)));
    log_message(LOG_DEBUG, texts.netmask, mask);

    uint32_t address = 0;
    if (!str_to_ipv4(entry.substr(0, slash), &address)) {
        log_message(LOG_ERROR, texts.bad_address, EINVAL);
        return -1;
    }
    log_message(LOG_DEBUG, texts.subnet, address);
    list->push_back(authnet_entry {address & mask, mask});
    return 0;
}

void print_netlist(const std::vector<authnet_entry>& list, const char* title)
{
    // All three network lists share this empty-list message. Their entries are numbered from 0 and
    // end with no closing line, unlike the user, domain and IP lists.
    if (list.empty()) {
        log_message(LOG_MSG, "dca_print_authnetlist: AuthNetwork List is Empty\n");
        return;
    }
    log_message(LOG_MSG, "%s", title);
    int i = 0;
    for (const authnet_entry& e : list) {
        log_message(LOG_MSG, "\tSUBNET[%d]: 0x%08x <-> SUBNET-MASK[%d]: 0x%08x\n", i, e.network, i,
                    e.mask);
        ++i;
    }
}

// Serves both IP lists. Each block is numbered from 1 and closed with CLOSING_LINE, but both
// blocks carry the same title.
void print_iplist(const std::vector<std::string>& list)
{
    if (list.empty()) {
        log_message(LOG_MSG, "dca_print_ipexcllist: IP Exclusion List is Empty\n");
        return;
    }
    log_message(LOG_MSG, "--------------- IP EXCLUSION LIST -----------------\n");
    int i = 1;
    for (const std::string& ip : list)
        log_message(LOG_MSG, "\tIP[%d]: %s\n", i++, ip.c_str());
    log_message(LOG_MSG, "%s", CLOSING_LINE);
}

}  // namespace

// Always returns 0; an entry that is already present is added again.
int dca_adduser_userexcllist(std::string_view user)
{
    g_lists.users.push_back(tsso_string_dup_w(user));
    log_message(LOG_DEBUG, "dca_adduser_userexcllist: User '%s' added to User Exclusion List\n",
                g_lists.users.back().c_str());
    return 0;
}

int dca_adddomain_domainlist(std::string_view domain)
{
    g_lists.domains.push_back(tsso_string_dup_w(domain));
    log_message(LOG_DEBUG, "dca_adddomain_domainlist: Domain '%s' added to Domain List\n",
                g_lists.domains.back().c_str());
    return 0;
}

int dca_addip_ipexcllist(std::string_view ip, dca_iplist list)
{
    // Any value other than DCA_IPLIST_LOGIN selects the logoff list, here and in dca_ipexcllist.
    std::vector<std::string>& ips = list == DCA_IPLIST_LOGIN ? g_lists.login_ips : g_lists.logoff_ips;
    ips.push_back(tsso_string_dup_w(ip));
    log_message(LOG_DEBUG, "dca_addip_ipexcllist: IP '%s' added to IP Exclusion List\n",
                ips.back().c_str());
    return 0;
}

int dca_addnet_authnetlist(std::string_view entry)
{
    return netlist_add(entry, AUTHNET_TEXTS, &g_lists.authnets);
}

int dca_login_ipexc_addnet_authnetlist(std::string_view entry)
{
    return netlist_add(entry, LOGIN_NET_TEXTS, &g_lists.login_nets);
}

int dca_logoff_ipexc_addnet_authnetlist(std::string_view entry)
{
    return netlist_add(entry, LOGOFF_NET_TEXTS, &g_lists.logoff_nets);
}

void dca_set_hostdomain(const std::optional<std::string>& netbios,
                        const std::optional<std::string>& fqdn)
{
    // Both forms are replaced together, so passing nullopt clears one of them. While the NetBIOS
    // form is set, the domain filter ignores the monitored domain list.
    g_lists.hostdomain = netbios;
    g_lists.hostdomain_fqdn = fqdn;
    if (netbios)
        log_message(LOG_MSG, "dca_set_hostdomain: Host Domain set to '%s'\n", netbios->c_str());
    if (fqdn)
        log_message(LOG_MSG, "dca_set_hostdomain: Host Domain (FQDN) set to '%s'\n", fqdn->c_str());
}

void dca_set_local_cidmgr()
{
    g_lists.local_cidmgr = 1;
    log_message(LOG_MSG, "dca_set_local_cidmgr: Central ID Manager is LOCAL to DC Agent\n");
}

void dca_clear_local_cidmgr()
{
    g_lists.local_cidmgr = 0;
    log_message(LOG_MSG, "dca_clear_local_cidmgr: Central ID Manager is REMOTE to DC Agent\n");
}

// Returns the flag as an int: 1 for local, 0 for remote.
int dca_is_local_cidmgr() { return g_lists.local_cidmgr; }

void dca_print_userexcllist()
{
    if (g_lists.users.empty()) {
        log_message(LOG_MSG, "dca_print_userexcllist: User Exclusion List is Empty\n");
        return;
    }
    log_message(LOG_MSG, "--------------- USER EXCLUSION LIST -----------------\n");
    int i = 1;
    for (const std::string& user : g_lists.users)
        log_message(LOG_MSG, "\tUSER[%d]: %s\n", i++, user.c_str());
    log_message(LOG_MSG, "%s", CLOSING_LINE);
}

void dca_print_domainlist()
{
    if (g_lists.domains.empty()) {
        log_message(LOG_MSG, "dca_print_domainlist: Monitored Domain List is Empty\n");
        return;
    }
    log_message(LOG_MSG, "--------------- MONITORED DOMAIN LIST -----------------\n");
    int i = 1;
    for (const std::string& domain : g_lists.domains)
        log_message(LOG_MSG, "\tDOMAIN[%d]: %s\n", i++, domain.c_str());
    log_message(LOG_MSG, "%s", CLOSING_LINE);
}

// Both IP lists, each as its own block, in the order their files are read:
// logoff exclusions first, then login exclusions.
void dca_print_ipexcllist()
{
    print_iplist(g_lists.logoff_ips);
    print_iplist(g_lists.login_ips);
}

void dca_print_authnetlist()
{
    print_netlist(g_lists.authnets,
                  "-------------------- AUTH NETWORK LIST --------------------------\n");
}

void dca_print_login_ipexc_authnetlist()
{
    print_netlist(g_lists.login_nets,
                  "------------------------- Logoin IP exlusion list AUTH NETWORK LIST "
                  "--------------------------\n");
}

void dca_print_logoff_ipexc_authnetlist()
{
    print_netlist(g_lists.logoff_nets,
                  "------------------------- Logoff IP exlusion list AUTH NETWORK LIST "
                  "--------------------------\n");
}

// The accessors return references into g_lists, so anyone holding one sees later additions.
const std::vector<std::string>& dca_userexcllist() { return g_lists.users; }
const std::vector<std::string>& dca_domainlist() { return g_lists.domains; }

const std::vector<std::string>& dca_ipexcllist(dca_iplist list)
{
    return list == DCA_IPLIST_LOGIN ? g_lists.login_ips : g_lists.logoff_ips;
}

const std::vector<authnet_entry>& dca_authnetlist() { return g_lists.authnets; }
const std::vector<authnet_entry>& dca_login_ipexc_authnetlist() { return g_lists.login_nets; }
const std::vector<authnet_entry>& dca_logoff_ipexc_authnetlist() { return g_lists.logoff_nets; }
const std::optional<std::string>& dca_hostdomain() { return g_lists.hostdomain; }
const std::optional<std::string>& dca_hostdomain_fqdn() { return g_lists.hostdomain_fqdn; }

// Assigning a fresh state empties every list in place. References handed out by the accessors
// still name the same members, but they now see empty lists and unset host domains.
void dca_lists_reset() { g_lists = dca_lists_state {}; }
