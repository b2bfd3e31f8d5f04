/*
 * Asks the kernel's routing table which local IPv4 address it would use towards a destination. A
 * throwaway UDP socket is connected to that destination, and its bound local address is then read
 * back as text.
 */
#include "platform/iphelper/iphelper.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

int iphelper_route_source(const char* dest, std::string* local_ip)
{
    sockaddr_in to {};
    to.sin_family = AF_INET;
    // The port only completes the address for connect(); nothing is ever sent to it.
    to.sin_port = htons(53);
    if (dest == nullptr || inet_pton(AF_INET, dest, &to.sin_addr) != 1) {
        errno = EINVAL;
        return -1;
    }
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // connect() on a UDP socket only picks the route and the source address;
    // no packet leaves the machine.
    sockaddr_in local {};
    socklen_t len = sizeof local;
    int rc = -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
        char text[INET_ADDRSTRLEN];
        if (inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) != nullptr) {
            *local_ip = text;
            rc = 0;
        }
    }
    // Saving errno keeps close() from overwriting the reason that connect, getsockname or
    // inet_ntop failed.
    int err = errno;
    close(fd);
    errno = err;
    return rc;
}
