// Network handle: one IPv4 TCP or UDP socket with its address, its role
// (server or client) and a receive time-out, behind small logged wrappers.
//
// A handle lives from net_init() to net_fini(); in between its socket may be
// opened and closed any number of times. A handle is used by one thread at a
// time; modules that share one across threads lock it themselves. The
// functions keep no state of their own, so different handles may be used from
// different threads freely.
//
// Sockets are created close-on-exec, and sends never raise SIGPIPE: a peer
// that went away shows up as a failed send.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <memory>

// Socket types for net_open(); any value other than NET_TCP opens UDP.
inline constexpr int NET_TCP = 1;
inline constexpr int NET_UDP = 2;

// Default receive time-out of a new handle.
inline constexpr long NET_DEFAULT_RECV_TIMEOUT_SEC = 10;

struct net_handle {
    int sock;                     // -1 when not open
    struct sockaddr_in addr;      // AF_INET; port and address in network byte order
    int server;                   // 1: bind (and listen for TCP); otherwise connect
    struct timeval recv_timeout;  // both 0: receives block
};

// New handle for a dotted-quad IPv4 address (nullptr: any local address) and
// a port, with the server flag and a 10 s receive time-out; no socket yet.
// Returns nullptr after an ERROR log line when the address is not a dotted
// quad or memory runs out. The caller owns the handle; release it with
// net_fini() (or hold it in a net_handle_ptr).
net_handle* net_init(const char* addr_or_null, uint16_t port, int server);

// Opens the socket: TCP for type NET_TCP, UDP otherwise. A socket that is
// still open is closed first. Server: bind to the handle's address and port
// (TCP also listens, backlog 10). Client: connect to them (for UDP this fixes
// the peer). Returns 0, or -1 after an ERROR log line with the socket closed.
int net_open(net_handle* h, int type);

// Closes the socket (if open); the handle stays usable for net_open().
void net_close(net_handle* h);

// Closes an open socket and frees the handle. nullptr is logged as an error.
void net_fini(net_handle* h);

struct net_handle_deleter {
    void operator()(net_handle* h) const { net_fini(h); }
};
using net_handle_ptr = std::unique_ptr<net_handle, net_handle_deleter>;

// Receive time-out for net_recv()/net_recvfrom(); 0 s and 0 us means block.
void net_set_recv_timeout(net_handle* h, long sec, long usec);

// Accepts one connection on a listening TCP handle. Returns the new socket
// (close-on-exec, owned by the caller, who closes it), or -1 when the handle
// is missing, not open or the accept fails. peer and peer_len may be nullptr.
int net_accept(net_handle* h, struct sockaddr* peer, socklen_t* peer_len);

// Sends all len bytes with at most 5 send calls, each continuing where the
// previous one stopped. Returns 1 when every byte went out (also for len 0),
// -1 otherwise (missing handle, socket not open, send failure, bytes left
// after 5 calls).
int net_send(net_handle* h, const void* data, size_t len);

// One receive of at most size bytes, after waiting up to the handle's receive
// time-out for the socket to become readable. Returns the number of bytes
// (> 0), 0 when the peer closed or reset the connection (for a connected UDP
// socket: the peer's port was unreachable), -1 on time-out (silently), on an
// error, or when the socket is not open. A datagram larger than size is
// dropped and reported as an error (EMSGSIZE), never returned truncated.
int net_recv(net_handle* h, void* buf, size_t size);

// As net_recv(), also storing the sender's address in from/from_len (either
// may be nullptr).
int net_recvfrom(net_handle* h, void* buf, size_t size, struct sockaddr* from,
                 socklen_t* from_len);

// Waits without time limit until the raw socket is readable or closed, then
// receives once (datagrams larger than size fail with EMSGSIZE). Returns the
// byte count, 0 for an orderly close (or when the wait cannot be set up: bad
// socket), -1 when the wait or the receive fails.
int net_wait_recvfrom(int sock, void* buf, size_t size, struct sockaddr* from,
                      socklen_t* from_len);
