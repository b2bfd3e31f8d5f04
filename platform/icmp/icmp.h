// ICMP echo over IPv4, in the shape of the Windows ICMP helper: open a
// handle, send one echo request and wait for its answer, close the handle.
//
// Every outcome of an echo is one status: 0 for an echo reply from the
// destination, otherwise the Windows IP status code that comes nearest to
// what happened (an ICMP error message, a local send failure or the time-out),
// so that callers can log the same texts as on Windows.
//
// Back end: icmp_linux.cpp. It uses an unprivileged ICMP datagram socket
// where net.ipv4.ping_group_range admits the process's group, and a raw
// socket (CAP_NET_RAW) otherwise. A handle is used by one thread at a time;
// different handles may be used from different threads at once (each raw
// handle recognises its own echoes by identifier and sequence number).
#pragma once

#include <cstdint>
#include <memory>

// Status codes (the Windows IP_* values).
inline constexpr uint32_t ICMP_STATUS_SUCCESS = 0;
inline constexpr uint32_t ICMP_STATUS_BUF_TOO_SMALL = 11001;
inline constexpr uint32_t ICMP_STATUS_DEST_NET_UNREACHABLE = 11002;
inline constexpr uint32_t ICMP_STATUS_DEST_HOST_UNREACHABLE = 11003;
inline constexpr uint32_t ICMP_STATUS_DEST_PROT_UNREACHABLE = 11004;
inline constexpr uint32_t ICMP_STATUS_DEST_PORT_UNREACHABLE = 11005;
inline constexpr uint32_t ICMP_STATUS_NO_RESOURCES = 11006;
inline constexpr uint32_t ICMP_STATUS_BAD_OPTION = 11007;
inline constexpr uint32_t ICMP_STATUS_HW_ERROR = 11008;
inline constexpr uint32_t ICMP_STATUS_PACKET_TOO_BIG = 11009;
inline constexpr uint32_t ICMP_STATUS_REQ_TIMED_OUT = 11010;
inline constexpr uint32_t ICMP_STATUS_BAD_REQ = 11011;
inline constexpr uint32_t ICMP_STATUS_BAD_ROUTE = 11012;
inline constexpr uint32_t ICMP_STATUS_TTL_EXPIRED_TRANSIT = 11013;
inline constexpr uint32_t ICMP_STATUS_TTL_EXPIRED_REASSEM = 11014;
inline constexpr uint32_t ICMP_STATUS_PARAM_PROBLEM = 11015;
inline constexpr uint32_t ICMP_STATUS_SOURCE_QUENCH = 11016;
inline constexpr uint32_t ICMP_STATUS_OPTION_TOO_BIG = 11017;
inline constexpr uint32_t ICMP_STATUS_BAD_DESTINATION = 11018;
inline constexpr uint32_t ICMP_STATUS_GENERAL_FAILURE = 11050;

// Which kind of socket a handle uses.
enum icmp_socket_kind : int {
    ICMP_SOCKET_AUTO = 0,      // datagram where allowed, raw otherwise
    ICMP_SOCKET_DATAGRAM = 1,  // SOCK_DGRAM/IPPROTO_ICMP only
    ICMP_SOCKET_RAW = 2,       // SOCK_RAW/IPPROTO_ICMP only
};

struct icmp_handle;

// Opens a handle with a socket of the requested kind (close-on-exec).
// Returns the handle, or nullptr with errno set (EACCES/EPERM: neither kind
// is permitted to this process). The caller owns the handle.
icmp_handle* icmp_open(icmp_socket_kind kind = ICMP_SOCKET_AUTO);

// Closes the socket and frees the handle; accepts nullptr.
void icmp_close(icmp_handle* h);

struct icmp_handle_deleter {
    void operator()(icmp_handle* h) const { icmp_close(h); }
};
using icmp_handle_ptr = std::unique_ptr<icmp_handle, icmp_handle_deleter>;

// The kind of socket the handle ended up with (never ICMP_SOCKET_AUTO).
icmp_socket_kind icmp_get_kind(const icmp_handle* h);

// Sends one echo request without payload and without IP options to dest
// (IPv4, host byte order) and waits up to timeout_ms milliseconds for an
// answer about it. Returns ICMP_STATUS_SUCCESS for an echo reply, or:
//   ICMP error from the path: destination unreachable code 0/6/9/11 ->
//     11002, 1/7/8/10/12..15 -> 11003, 2 -> 11004, 3 -> 11005, 4 -> 11009,
//     5 -> 11012; time exceeded 0 -> 11013, 1 -> 11014; parameter problem
//     -> 11015; source quench -> 11016;
//   local send failure: EHOSTUNREACH/EACCES/EPERM (unreachable or
//     prohibit route, firewall) -> 11003, ENETUNREACH -> 11002, EINVAL
//     (blackhole route) -> 11012, EMSGSIZE -> 11009, ENOBUFS/ENOMEM/EAGAIN
//     -> 11006;
//   no answer within timeout_ms -> 11010;
//   dest 0.0.0.0, 255.255.255.255 or multicast (never sent) -> 11018;
//   anything else -> 11050.
// Answers to other requests (other handles, other processes, earlier
// attempts) are ignored.
uint32_t icmp_send_echo(icmp_handle* h, uint32_t dest, uint32_t timeout_ms);
