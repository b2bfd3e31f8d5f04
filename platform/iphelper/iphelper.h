// Interface and address look-ups (the Windows IP helper): which local IPv4
// address the routing table would use towards a destination.
#pragma once

#include <string>

// The local IPv4 address of the route towards dest (dotted quad), found
// without sending anything: a UDP socket is connected (which only selects
// the route) and its local address read. 0, or -1 with errno set.
int iphelper_route_source(const char* dest, std::string* local_ip);
