/*
 * Each filter checks one field of a user record, or one dotted address, against the lists held by
 * dca_lists, and leaves both the record and the lists unchanged. Network filters parse the address
 * with str_to_ipv4 and test it against stored networks through in_networks. Name, domain and
 * IP-list filters compare text with str_iequal. The login and logoff network filters return 0 to
 * drop; every other filter returns 1 to drop.
 */
#include "service/agent/dca_filter.h"

#include <cerrno>
#include <vector>

#include "service/core/log.h"
#include "service/core/strutil.h"

namespace {

bool in_networks(uint32_t addr, const std::vector<authnet_entry>& nets)
{
    for (const authnet_entry& n : nets) {
        if ((addr & n.mask) == n.network)
            return true;
    }
    return false;
}

// Log messages get an empty string for an absent field instead of dereferencing an empty optional.
const char* text(const std::optional<std::string>& v) { return v ? v->c_str() : ""; }

// The two exclusion-network filters share everything but their list and
// their prefix.
int filter_exclusion_networks(const std::string& ip, const std::vector<authnet_entry>& nets,
                              const char* bad_address_fmt, const char* drop_fmt)
{
    // An empty exclusion list keeps every address without parsing it, so a malformed address is
    // not even logged in that case.
    if (nets.empty())
        return 1;
    uint32_t addr = 0;
    if (!str_to_ipv4(ip, &addr)) {
        log_message(LOG_ERROR, bad_address_fmt, EINVAL);
        return 1;
    }
    if (in_networks(addr, nets)) {
        log_message(LOG_DEBUG, drop_fmt, ip.c_str());
        return 0;
    }
    return 1;
}

}  // namespace

int dca_filter_wellknown(const userinfo& rec)
{
    // A '$' anywhere in the name counts, not only a trailing one; a record without a user is kept.
    if (rec.user && rec.user->find('$') != std::string::npos) {
        log_message(LOG_DEBUG, "dca_filter_wellknown: User '%s' represent Workstation, so Filtered-Out\n",
                    rec.user->c_str());
        return 1;
    }
    return 0;
}

int dca_filter_by_authnet(const std::string& ip)
{
    uint32_t addr = 0;
    // An address that fails to parse is logged and then falls through to the drop message too, so
    // it is dropped just like an address outside every network.
    if (!str_to_ipv4(ip, &addr)) {
        log_message(LOG_ERROR, "dca_filter_by_authnet: ip string to address translation failed: %d\n", EINVAL);
    } else if (in_networks(addr, dca_authnetlist())) {
        return 0;
    }
    log_message(LOG_DEBUG, "dca_filter_by_authnet: Workstation IP '%s' has been Filtered-Out\n", ip.c_str());
    return 1;
}

int dca_filter_by_domainname(const userinfo& rec)
{
    // A record without a domain is always dropped: every comparison below also requires
    // rec.domain, so even an empty-string entry cannot match it.
    const std::string domain = rec.domain.value_or("");
    bool keep = false;
    // A host domain, when set, replaces the monitored domain list entirely; with no host domain
    // and an empty list, every record is dropped.
    if (dca_hostdomain()) {
        keep = (rec.domain && str_iequal(domain, *dca_hostdomain())) ||
               (rec.domain && dca_hostdomain_fqdn() && str_iequal(domain, *dca_hostdomain_fqdn()));
    } else {
        for (const std::string& d : dca_domainlist()) {
            if (rec.domain && str_iequal(domain, d)) {
                keep = true;
                break;
            }
        }
    }
    if (keep)
        return 0;
    log_message(LOG_DEBUG, "dca_filter_by_domainname: Domain '%s' has been Filtered-Out\n", text(rec.domain));
    return 1;
}

int dca_filter_by_sidtype(const userinfo& rec)
{
    if (rec.UserSidType == 1)
        return 0;
    log_message(LOG_DEBUG, "dca_filter_by_sidtype: SidType '%d' has been Filtered-Out\n",
                static_cast<int>(rec.UserSidType));
    return 1;
}

int dca_filter_by_username(const userinfo& rec)
{
    const std::string user = rec.user.value_or("");
    for (const std::string& excluded : dca_userexcllist()) {
        log_message(LOG_DEBUG,
                    "dca_filter_by_username: comparing username for exclusion: User from UTM '%s' (%d) : "
                    "User in the list '%s' (%d) \n",
                    user.c_str(), static_cast<int>(utf16_length(user)), excluded.c_str(),
                    static_cast<int>(utf16_length(excluded)));
        // rec.user is required so that an absent user is never matched, even by an empty entry;
        // each entry is logged with its UTF-16 length before the comparison.
        if (rec.user && str_iequal(user, excluded)) {
            log_message(LOG_DEBUG, "dca_filter_by_username: User '%s' has been filtered out\n", user.c_str());
            return 1;
        }
    }
    log_message(LOG_DEBUG, "dca_filter_by_username\n");
    return 0;
}

int dca_filter_by_ip(const userinfo& rec, dca_iplist list)
{
    if (!rec.wrkst_ip)
        return 0;
    for (const std::string& ip : dca_ipexcllist(list)) {
        if (str_iequal(*rec.wrkst_ip, ip)) {
            log_message(LOG_DEBUG, "dca_filter_by_ip: IP '%s' has been filtered out\n", rec.wrkst_ip->c_str());
            return 1;
        }
    }
    return 0;
}

int dca_filter_by_login_authnet(const std::string& ip)
{
    return filter_exclusion_networks(
        ip, dca_login_ipexc_authnetlist(),
        "dca_filter_by_login_authnet: ip string to address translation failed: %d\n",
        "dca_filter_by_login_authnet: Workstation IP '%s' has been Filtered-Out\n");
}

int dca_filter_by_logoff_authnet(const std::string& ip)
{
    return filter_exclusion_networks(
        ip, dca_logoff_ipexc_authnetlist(),
        "dca_filter_by_logoff_authnet: ip string to address translation failed: %d\n",
        "dca_filter_by_logoff_authnet: Workstation IP '%s' has been Filtered-Out\n");
}
