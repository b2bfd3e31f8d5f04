// Operating-system version (GetVersionEx on Windows): on Linux the kernel
// release, e.g. "6.1.0-28-amd64" gives major 6, minor 1.
#pragma once

// Returns 0 and fills major/minor, or -1 with errno set.
int osversion_get(unsigned long* major, unsigned long* minor);

// Oldest kernel the service supports: 3.10. Everything it uses is older
// (inotify, ICMP datagram sockets, accept4, SOCK_CLOEXEC, eventfd), and 3.10
// is the oldest long-term kernel still found on supported distributions.
constexpr unsigned long OSVERSION_MIN_MAJOR = 3;
constexpr unsigned long OSVERSION_MIN_MINOR = 10;

// True when (major, minor) is at least the supported minimum.
bool osversion_supported(unsigned long major, unsigned long minor);
