// Workstation ping: is the workstation of a stored user still there?
//
// The ping job confirms a user whose workstation answers an ICMP echo (new
// expiry, valid again) and logs off a user whose workstation does not
// answer within the configured attempts.
#pragma once

#include <cstdint>
#include <string>

// Ping time-out per attempt in milliseconds (default 5000). Start-up only.
void wrkstping_set_timeout(int milliseconds);
int wrkstping_get_timeout();

// Ping attempts per check (default 3). Start-up only.
void wrkstping_set_attempts(int attempts);
int wrkstping_get_attempts();

// Pings the IPv4 address (dotted text, at most 63 bytes) with up to
// wrkstping_get_attempts() echo requests, each waiting up to
// wrkstping_get_timeout() ms, and stops at the first echo reply. Returns 1
// reachable; 0 not reachable (every attempt failed, no attempts, the text is
// too long or not an address); -1 when this machine cannot send ICMP echoes
// at all (no socket could be opened), which says nothing about the
// workstation. Any thread; blocks for at most attempts x time-out.
int wrkstping_ping(const std::string& address);

// The ping job (thread pool): takes ownership of the userinfo record.
// Reachable: expire_time = now + detection interval, flags 1, row updated.
// Unreachable (or no address): the logoff request by address. When the ping
// cannot be done at all (-1 above) the user is kept as if reachable, with an
// ERROR line, and checked again after the interval.
void wrkstping_workerthread(void* rec);

// Log text of a ping status (11001..11018); "" for any other code.
const char* wrkstping_status_text(uint32_t code);
