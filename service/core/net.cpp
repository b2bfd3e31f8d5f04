#include "service/core/net.h"

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <new>

#include "service/core/log.h"

namespace {

constexpr int kListenBacklog = 10;
constexpr int kMaxSendCalls = 5;

void close_socket(net_handle* h)
{
    if (h->sock >= 0) {
        close(h->sock);
        h->sock = -1;
    }
}

// Completes a blocking connect() that a signal interrupted. Returns 0, or -1
// with errno set to the connection's error.
int finish_interrupted_connect(int sock)
{
    struct pollfd pfd {};
    pfd.fd = sock;
    pfd.events = POLLOUT;
    int r;
    do {
        r = poll(&pfd, 1, -1);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        return -1;
    }
    int err = 0;
    socklen_t err_len = sizeof(err);
    if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &err_len) != 0) {
        return -1;
    }
    if (err != 0) {
        errno = err;
        return -1;
    }
    return 0;
}

// Largest count one send or receive call handles, so results fit an int.
size_t clamp_io_size(size_t n)
{
    return n > static_cast<size_t>(INT_MAX) ? static_cast<size_t>(INT_MAX) : n;
}

// Waits until the socket is readable (data, close, reset or error: the
// receive that follows tells which). Returns 0 when it is, -1 on time-out or
// failure. A zero time-out means no wait at all: the receive blocks.
int wait_readable(int sock, const struct timeval& tv)
{
    if (tv.tv_sec == 0 && tv.tv_usec == 0) {
        return 0;
    }
    if (tv.tv_sec < 0 || tv.tv_usec < 0) {
        return -1;
    }
    // Keep the deadline arithmetic far from overflow; 68 years is "forever".
    long long sec = tv.tv_sec > INT_MAX ? INT_MAX : tv.tv_sec;
    long long usec = tv.tv_usec;
    sec += usec / 1000000;
    usec %= 1000000;

    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    struct timespec deadline {};
    deadline.tv_sec = static_cast<time_t>(now.tv_sec + sec);
    deadline.tv_nsec = now.tv_nsec + static_cast<long>(usec) * 1000;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }

    // ppoll rather than select: select cannot watch descriptors at or above
    // FD_SETSIZE, and a busy service can get there.
    for (;;) {
        struct timespec left {};
        left.tv_sec = deadline.tv_sec - now.tv_sec;
        left.tv_nsec = deadline.tv_nsec - now.tv_nsec;
        if (left.tv_nsec < 0) {
            left.tv_sec -= 1;
            left.tv_nsec += 1000000000L;
        }
        if (left.tv_sec < 0) {
            return -1;
        }
        struct pollfd pfd {};
        pfd.fd = sock;
        pfd.events = POLLIN;
        int r = ppoll(&pfd, 1, &left, nullptr);
        if (r > 0) {
            return 0;
        }
        if (r == 0 || errno != EINTR) {
            return -1;
        }
        clock_gettime(CLOCK_MONOTONIC, &now);
    }
}

// One receive, retried only when a signal interrupts it before any data.
// A datagram that does not fit is an error (EMSGSIZE), as on the platforms
// this protocol grew up on, rather than a silently shortened message.
ssize_t receive_once(int sock, void* buf, size_t size, struct sockaddr* from,
                     socklen_t* from_len)
{
    struct iovec iov {};
    iov.iov_base = buf;
    iov.iov_len = clamp_io_size(size);
    struct sockaddr_storage peer {};
    struct msghdr msg {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_name = &peer;
    msg.msg_namelen = sizeof(peer);

    ssize_t n;
    do {
        n = recvmsg(sock, &msg, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        return -1;
    }
    if ((msg.msg_flags & MSG_TRUNC) != 0) {
        errno = EMSGSIZE;
        return -1;
    }
    // Connected stream sockets report no sender; leave the caller's as is.
    if (msg.msg_namelen > 0 && from_len != nullptr) {
        if (from != nullptr) {
            socklen_t copy = msg.msg_namelen < *from_len ? msg.msg_namelen : *from_len;
            memcpy(from, &peer, copy);
        }
        *from_len = msg.msg_namelen;
    }
    return n;
}

// A peer that is gone reads as an orderly close. For TCP that is a reset;
// for a connected UDP socket it is the refused port of an earlier datagram.
bool is_peer_gone(int err)
{
    return err == ECONNRESET || err == ECONNREFUSED;
}

int recv_common(net_handle* h, void* buf, size_t size, struct sockaddr* from,
                socklen_t* from_len, bool datagram_api)
{
    if (h == nullptr) {
        log_message(LOG_ERROR, datagram_api ? "net_recvfrom: network handle is invalid\n"
                                            : "net_recv: network handle is invalid\n");
        return -1;
    }
    if (h->sock < 0) {
        return -1;
    }
    if (wait_readable(h->sock, h->recv_timeout) != 0) {
        return -1;
    }
    ssize_t n = receive_once(h->sock, buf, size, from, from_len);
    if (n == 0 || (n < 0 && is_peer_gone(errno))) {
        log_message(LOG_DEBUG, datagram_api ? "net_recvfrom: peer has closed the connection\n"
                                            : "net_recv: peer has closed the connection\n");
        return 0;
    }
    if (n < 0) {
        log_message(LOG_ERROR, datagram_api ? "net_recvfrom: receive failed: %d\n"
                                            : "net_recv: receive failed: %d\n",
                    errno);
        return -1;
    }
    log_message(LOG_DEBUG, datagram_api ? "net_recvfrom: %d bytes received\n"
                                        : "net_recv: %d bytes received\n",
                static_cast<int>(n));
    return static_cast<int>(n);
}

}  // namespace

net_handle* net_init(const char* addr_or_null, uint16_t port, int server)
{
    auto* h = new (std::nothrow) net_handle{};
    if (h == nullptr) {
        log_message(LOG_ERROR, "net_init: network handle allocation failed\n");
        return nullptr;
    }
    h->sock = -1;
    h->server = server;
    h->recv_timeout.tv_sec = NET_DEFAULT_RECV_TIMEOUT_SEC;
    h->recv_timeout.tv_usec = 0;
    h->addr.sin_family = AF_INET;
    h->addr.sin_port = htons(port);
    h->addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (addr_or_null != nullptr && inet_pton(AF_INET, addr_or_null, &h->addr.sin_addr) != 1) {
        log_message(LOG_ERROR, "net_init: ip string to address translation failed: %d\n", EINVAL);
        delete h;
        return nullptr;
    }
    return h;
}

int net_open(net_handle* h, int type)
{
    if (h == nullptr) {
        log_message(LOG_ERROR, "net_open: network handle is invalid\n");
        return -1;
    }
    if (h->sock >= 0) {
        log_message(LOG_DEBUG, "net_open: socket is not closed yet. let close it first\n");
        close_socket(h);
    }
    const bool tcp = type == NET_TCP;
    h->sock = socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    if (h->sock < 0) {
        log_message(LOG_ERROR, "net_open: socket creation failed: %d\n", errno);
        h->sock = -1;
        return -1;
    }
    const auto* sa = reinterpret_cast<const struct sockaddr*>(&h->addr);
    if (h->server == 1) {
        if (tcp) {
            // A restarted service must get its port back at once, while
            // connections of the previous run still linger in TIME_WAIT.
            // (Not for UDP: there it would let two processes share the port.)
            int one = 1;
            setsockopt(h->sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        }
        if (bind(h->sock, sa, sizeof(h->addr)) != 0) {
            log_message(LOG_ERROR, "net_open: server socket bind failed: %d\n", errno);
            close_socket(h);
            return -1;
        }
        if (tcp && listen(h->sock, kListenBacklog) != 0) {
            log_message(LOG_ERROR, "net_open: server socket listen failed\n");
            close_socket(h);
            return -1;
        }
        return 0;
    }
    int r = connect(h->sock, sa, sizeof(h->addr));
    if (r != 0 && errno == EINTR) {
        // The connection attempt goes on after the signal; wait for its end.
        r = finish_interrupted_connect(h->sock);
    }
    if (r != 0) {
        log_message(LOG_ERROR, "net_open: server couldnt connected: %d\n", errno);
        close_socket(h);
        return -1;
    }
    return 0;
}

void net_close(net_handle* h)
{
    if (h == nullptr) {
        log_message(LOG_ERROR, "net_close: network handle is invalid\n");
        return;
    }
    close_socket(h);
}

void net_fini(net_handle* h)
{
    if (h == nullptr) {
        log_message(LOG_ERROR, "net_fini: network handle is invalid\n");
        return;
    }
    close_socket(h);
    delete h;
}

void net_set_recv_timeout(net_handle* h, long sec, long usec)
{
    if (h == nullptr) {
        log_message(LOG_ERROR, "net_set_recv_timeout: network handle is invalid\n");
        return;
    }
    h->recv_timeout.tv_sec = sec;
    h->recv_timeout.tv_usec = usec;
}

int net_accept(net_handle* h, struct sockaddr* peer, socklen_t* peer_len)
{
    if (h == nullptr || h->sock < 0) {
        return -1;
    }
    int fd;
    do {
        fd = accept4(h->sock, peer, peer_len, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd < 0 ? -1 : fd;
}

int net_send(net_handle* h, const void* data, size_t len)
{
    if (h == nullptr) {
        log_message(LOG_ERROR, "net_send: network handle is invalid\n");
        return -1;
    }
    if (h->sock < 0) {
        return -1;
    }
    const auto* p = static_cast<const char*>(data);
    size_t sent = 0;
    bool refused_retried = false;
    for (int call = 0; call < kMaxSendCalls && sent < len;) {
        ssize_t n = send(h->sock, p + sent, clamp_io_size(len - sent), MSG_NOSIGNAL);
        if (n < 0) {
            // A signal before any byte went out is not a failure of the link.
            if (errno == EINTR) {
                continue;
            }
            // On a connected UDP socket this reports that an earlier datagram
            // found the port closed; this one was not sent yet, so try once
            // more rather than drop it for its predecessor's fate.
            if (errno == ECONNREFUSED && !refused_retried) {
                refused_retried = true;
                continue;
            }
            log_message(LOG_ERROR, "net_send: send failed: %d\n", errno);
            return -1;
        }
        ++call;
        sent += static_cast<size_t>(n);
        log_message(LOG_DEBUG, "net_send: bytes sent: %d\n", static_cast<int>(n));
    }
    if (sent < len) {
        log_message(LOG_ERROR, "net_send: full packet couldnt sent\n");
        return -1;
    }
    if (len > 0) {
        log_message(LOG_DEBUG, "net_send: full packet sent\n");
    }
    return 1;
}

int net_recv(net_handle* h, void* buf, size_t size)
{
    return recv_common(h, buf, size, nullptr, nullptr, false);
}

int net_recvfrom(net_handle* h, void* buf, size_t size, struct sockaddr* from,
                 socklen_t* from_len)
{
    return recv_common(h, buf, size, from, from_len, true);
}

int net_wait_recvfrom(int sock, void* buf, size_t size, struct sockaddr* from,
                      socklen_t* from_len)
{
    if (sock < 0) {
        return 0;
    }
    struct pollfd pfd {};
    pfd.fd = sock;
    pfd.events = POLLIN;
    int r;
    do {
        r = poll(&pfd, 1, -1);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        return -1;
    }
    if ((pfd.revents & POLLNVAL) != 0) {
        return 0;
    }
    return static_cast<int>(receive_once(sock, buf, size, from, from_len));
}
