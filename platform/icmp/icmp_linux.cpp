// Linux back end of the ICMP echo: ping datagram sockets where the kernel
// allows them, raw sockets otherwise.
//
// A datagram socket gets only the replies to its own identifier from the
// kernel, and ICMP errors about its requests through the error queue
// (IP_RECVERR). A raw socket sees every ICMP packet of the host, so its
// reader skips the IP header and accepts only packets about its own request:
// an echo reply with its identifier and sequence number from the
// destination, or an error message whose quoted header is its own echo
// request to the destination.
#include "platform/icmp/icmp.h"

#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <linux/icmp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

struct icmp_handle {
    int fd = -1;
    icmp_socket_kind kind = ICMP_SOCKET_DATAGRAM;
    uint16_t id = 0;   // raw sockets: our identifier (datagram: kernel's)
    uint16_t seq = 0;  // sequence number of the last request
};

namespace {

constexpr size_t ICMP_HEADER_SIZE = 8;
constexpr uint8_t TYPE_ECHO_REPLY = 0;
constexpr uint8_t TYPE_DEST_UNREACH = 3;
constexpr uint8_t TYPE_SOURCE_QUENCH = 4;
constexpr uint8_t TYPE_ECHO_REQUEST = 8;
constexpr uint8_t TYPE_TIME_EXCEEDED = 11;
constexpr uint8_t TYPE_PARAM_PROBLEM = 12;

// Identifiers for raw handles: distinct per handle within the process and
// unlikely to meet another process's.
std::atomic<uint16_t> g_next_id {static_cast<uint16_t>(getpid() * 0x9E37u)};

uint16_t checksum(const uint8_t* data, size_t len)
{
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < len; i += 2)
        sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
    if (len & 1)
        sum += static_cast<uint32_t>(data[len - 1] << 8);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

uint32_t get32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

uint32_t status_from_icmp(uint8_t type, uint8_t code)
{
    switch (type) {
    case TYPE_DEST_UNREACH:
        switch (code) {
        case 0: case 6: case 9: case 11:
            return ICMP_STATUS_DEST_NET_UNREACHABLE;
        case 2:
            return ICMP_STATUS_DEST_PROT_UNREACHABLE;
        case 3:
            return ICMP_STATUS_DEST_PORT_UNREACHABLE;
        case 4:
            return ICMP_STATUS_PACKET_TOO_BIG;
        case 5:
            return ICMP_STATUS_BAD_ROUTE;
        default:
            return ICMP_STATUS_DEST_HOST_UNREACHABLE;
        }
    case TYPE_TIME_EXCEEDED:
        return code == 1 ? ICMP_STATUS_TTL_EXPIRED_REASSEM : ICMP_STATUS_TTL_EXPIRED_TRANSIT;
    case TYPE_PARAM_PROBLEM:
        return ICMP_STATUS_PARAM_PROBLEM;
    case TYPE_SOURCE_QUENCH:
        return ICMP_STATUS_SOURCE_QUENCH;
    default:
        return ICMP_STATUS_GENERAL_FAILURE;
    }
}

uint32_t status_from_errno(int err)
{
    switch (err) {
    case EHOSTUNREACH:
    case EACCES:
    case EPERM:
        return ICMP_STATUS_DEST_HOST_UNREACHABLE;
    case ENETUNREACH:
        return ICMP_STATUS_DEST_NET_UNREACHABLE;
    case EINVAL:
        return ICMP_STATUS_BAD_ROUTE;
    case EMSGSIZE:
        return ICMP_STATUS_PACKET_TOO_BIG;
    case ENOBUFS:
    case ENOMEM:
    case EAGAIN:
        return ICMP_STATUS_NO_RESOURCES;
    case ETIMEDOUT:
        return ICMP_STATUS_REQ_TIMED_OUT;
    default:
        return ICMP_STATUS_GENERAL_FAILURE;
    }
}

bool is_error_type(uint8_t type)
{
    return type == TYPE_DEST_UNREACH || type == TYPE_SOURCE_QUENCH || type == TYPE_TIME_EXCEEDED ||
           type == TYPE_PARAM_PROBLEM;
}

int open_socket(int type)
{
    return socket(AF_INET, type | SOCK_CLOEXEC, IPPROTO_ICMP);
}

// Throws away whatever earlier attempts left in the socket.
void drain(int fd, bool errqueue)
{
    uint8_t buf[512];
    while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) >= 0) {
    }
    if (errqueue) {
        for (;;) {
            char control[512];
            iovec iov {buf, sizeof buf};
            msghdr msg {};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            if (recvmsg(fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0)
                break;
        }
    }
}

// Datagram sockets: one entry of the error queue. Returns true with *status
// when it concerns the request with sequence number seq.
bool read_errqueue(icmp_handle* h, uint32_t* status)
{
    uint8_t data[512];
    char control[512];
    iovec iov {data, sizeof data};
    msghdr msg {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = recvmsg(h->fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT);
    if (n < 0)
        return false;
    // The queued data is the request that failed: match its sequence number.
    if (n >= static_cast<ssize_t>(ICMP_HEADER_SIZE) && get16(data + 6) != h->seq)
        return false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_IP || c->cmsg_type != IP_RECVERR)
            continue;
        sock_extended_err ee;
        memcpy(&ee, CMSG_DATA(c), sizeof ee);
        if (ee.ee_origin == SO_EE_ORIGIN_ICMP)
            *status = status_from_icmp(ee.ee_type, ee.ee_code);
        else
            *status = status_from_errno(static_cast<int>(ee.ee_errno));
        return true;
    }
    return false;
}

// Datagram sockets: the kernel passes only packets with our identifier and
// strips the IP header.
bool read_dgram_reply(icmp_handle* h, uint32_t* status)
{
    uint8_t buf[512];
    ssize_t n = recv(h->fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < static_cast<ssize_t>(ICMP_HEADER_SIZE))
        return false;
    if (buf[0] != TYPE_ECHO_REPLY || get16(buf + 6) != h->seq)
        return false;
    *status = ICMP_STATUS_SUCCESS;
    return true;
}

// Raw sockets: every ICMP packet of the host, with its IP header.
bool read_raw_packet(icmp_handle* h, uint32_t dest, uint32_t* status)
{
    uint8_t buf[1024];
    ssize_t n = recv(h->fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 20)
        return false;
    size_t len = static_cast<size_t>(n);
    size_t ihl = static_cast<size_t>(buf[0] & 0x0F) * 4;
    if (ihl < 20 || len < ihl + ICMP_HEADER_SIZE)
        return false;
    const uint8_t* icmp = buf + ihl;
    uint8_t type = icmp[0];
    if (type == TYPE_ECHO_REPLY) {
        if (get32(buf + 12) != dest || get16(icmp + 4) != h->id || get16(icmp + 6) != h->seq)
            return false;
        *status = ICMP_STATUS_SUCCESS;
        return true;
    }
    if (!is_error_type(type))
        return false;
    // The error quotes the offending IP header and the first 8 bytes after
    // it: our echo request to dest, with our identifier and sequence number.
    const uint8_t* inner = icmp + ICMP_HEADER_SIZE;
    size_t left = len - ihl - ICMP_HEADER_SIZE;
    if (left < 20)
        return false;
    size_t inner_ihl = static_cast<size_t>(inner[0] & 0x0F) * 4;
    if (inner_ihl < 20 || left < inner_ihl + ICMP_HEADER_SIZE)
        return false;
    if (inner[9] != IPPROTO_ICMP || get32(inner + 16) != dest)
        return false;
    const uint8_t* quoted = inner + inner_ihl;
    if (quoted[0] != TYPE_ECHO_REQUEST || get16(quoted + 4) != h->id || get16(quoted + 6) != h->seq)
        return false;
    *status = status_from_icmp(type, icmp[1]);
    return true;
}

}  // namespace

icmp_handle* icmp_open(icmp_socket_kind kind)
{
    int fd = -1;
    icmp_socket_kind got = ICMP_SOCKET_DATAGRAM;
    if (kind != ICMP_SOCKET_RAW)
        fd = open_socket(SOCK_DGRAM);
    if (fd < 0 && kind != ICMP_SOCKET_DATAGRAM) {
        fd = open_socket(SOCK_RAW);
        got = ICMP_SOCKET_RAW;
    }
    if (fd < 0)
        return nullptr;

    if (got == ICMP_SOCKET_DATAGRAM) {
        int on = 1;
        if (setsockopt(fd, SOL_IP, IP_RECVERR, &on, sizeof on) != 0) {
            int err = errno;
            close(fd);
            errno = err;
            return nullptr;
        }
    } else {
        // Only what can be an answer to an echo request reaches the reader.
        icmp_filter filter {};
        filter.data = ~((1u << TYPE_ECHO_REPLY) | (1u << TYPE_DEST_UNREACH) | (1u << TYPE_SOURCE_QUENCH) |
                        (1u << TYPE_TIME_EXCEEDED) | (1u << TYPE_PARAM_PROBLEM));
        setsockopt(fd, SOL_RAW, ICMP_FILTER, &filter, sizeof filter);
    }

    auto* h = new (std::nothrow) icmp_handle;
    if (h == nullptr) {
        close(fd);
        errno = ENOMEM;
        return nullptr;
    }
    h->fd = fd;
    h->kind = got;
    h->id = g_next_id.fetch_add(1);
    h->seq = 0;
    return h;
}

void icmp_close(icmp_handle* h)
{
    if (h == nullptr)
        return;
    if (h->fd >= 0)
        close(h->fd);
    delete h;
}

icmp_socket_kind icmp_get_kind(const icmp_handle* h) { return h->kind; }

uint32_t icmp_send_echo(icmp_handle* h, uint32_t dest, uint32_t timeout_ms)
{
    if (h == nullptr || h->fd < 0)
        return ICMP_STATUS_GENERAL_FAILURE;
    if (dest == 0 || dest == 0xFFFFFFFFu || (dest >> 28) == 0xE)
        return ICMP_STATUS_BAD_DESTINATION;

    bool dgram = h->kind == ICMP_SOCKET_DATAGRAM;
    drain(h->fd, dgram);

    h->seq = static_cast<uint16_t>(h->seq + 1);
    uint8_t pkt[ICMP_HEADER_SIZE] = {TYPE_ECHO_REQUEST, 0, 0, 0,
                                     static_cast<uint8_t>(h->id >> 8), static_cast<uint8_t>(h->id),
                                     static_cast<uint8_t>(h->seq >> 8), static_cast<uint8_t>(h->seq)};
    uint16_t sum = checksum(pkt, sizeof pkt);
    pkt[2] = static_cast<uint8_t>(sum >> 8);
    pkt[3] = static_cast<uint8_t>(sum);

    sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(dest);
    if (sendto(h->fd, pkt, sizeof pkt, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
        return status_from_errno(errno);

    using clock = std::chrono::steady_clock;
    const clock::time_point deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0)
            return ICMP_STATUS_REQ_TIMED_OUT;
        pollfd p {h->fd, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left));
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return status_from_errno(errno);
        }
        if (r == 0)
            return ICMP_STATUS_REQ_TIMED_OUT;
        uint32_t status = ICMP_STATUS_GENERAL_FAILURE;
        if (dgram) {
            if ((p.revents & POLLERR) && read_errqueue(h, &status))
                return status;
            if ((p.revents & POLLIN) && read_dgram_reply(h, &status))
                return status;
            if ((p.revents & POLLERR) && !(p.revents & POLLIN)) {
                // An error entry about another request: it has been consumed.
                continue;
            }
        } else if (read_raw_packet(h, dest, &status)) {
            return status;
        }
    }
}
