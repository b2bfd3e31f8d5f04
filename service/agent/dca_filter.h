// The agent pipeline's filters over the configured lists (dca_lists.h). Each
// returns an int whose sense is part of its contract; read the comment.
// Safe from any thread once the lists are loaded (they are read-only then).
#pragma once

#include <string>

#include "service/agent/dca_lists.h"
#include "service/userstore/userinfo.h"

// 1 (drop) when the user name contains "$" (a machine account), else 0.
int dca_filter_wellknown(const userinfo& rec);

// 1 (drop) when the address lies in no authentication network (also when
// the list is empty or the address does not parse), else 0.
int dca_filter_by_authnet(const std::string& ip);

// 1 (drop) when the domain is not the host domain (NetBIOS or FQDN form,
// ignoring case) or, without a host domain, not on the monitored domain list.
int dca_filter_by_domainname(const userinfo& rec);

// 1 (drop) when UserSidType is not 1, else 0.
int dca_filter_by_sidtype(const userinfo& rec);

// 1 (drop) when the user is on the user exclusion list (ignoring case).
int dca_filter_by_username(const userinfo& rec);

// 1 (drop) when wrkst_ip is on the given IP exclusion list (ignoring case);
// a record without wrkst_ip is never dropped.
int dca_filter_by_ip(const userinfo& rec, dca_iplist list);

// 0 (drop) when the address lies in a login / logoff IP-exclusion network;
// 1 (keep) otherwise, also when the list is empty or the address does not
// parse.
int dca_filter_by_login_authnet(const std::string& ip);
int dca_filter_by_logoff_authnet(const std::string& ip);
