/*
 * Shared helpers for the end-to-end tests. Port pickers test a port by binding a throwaway socket
 * and then closing it, so a port is only checked and never held. The simulator runs as a shell
 * pipeline whose stdout is collected line by line. run_sim blocks until the simulator exits, while
 * start_sim runs it on a thread of its own. appliance_socket sends item-less requests to the
 * service on loopback and polls for the replies.
 */
#include "tests/e2e/e2e_util.h"

#include "service/appliance/sso_message.h"

#include <arpa/inet.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <random>
#include <thread>

namespace {

// A function-local static, so both port pickers share one generator, seeded once from the process
// id mixed with the clock.
std::mt19937& rng()
{
    static std::mt19937 r(static_cast<unsigned>(getpid()) ^ static_cast<unsigned>(time(nullptr)));
    return r;
}

// True only if bind succeeded; the socket is closed at once, so another process can take the port
// before the caller binds it.
bool port_free(int type, const char* addr, uint16_t port)
{
    int s = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (type == SOCK_STREAM) {
        int one = 1;
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, addr, &a.sin_addr);
    bool ok = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

}  // namespace

bool udp_port_free(const char* addr, uint16_t port) { return port_free(SOCK_DGRAM, addr, port); }

uint16_t free_four_digit_port()
{
    for (;;) {
        // 5000 plus a draw modulo 5000 gives 5000-9999, for example 123457 gives 9457. The loop
        // retries until a bind works, with no limit on attempts.
        auto p = static_cast<uint16_t>(5000 + rng()() % 5000);
        if (udp_port_free("0.0.0.0", p))
            return p;
    }
}

uint16_t free_tcp_port()
{
    for (;;) {
        auto p = static_cast<uint16_t>(5000 + rng()() % 5000);
        if (port_free(SOCK_STREAM, "0.0.0.0", p))
            return p;
    }
}

// Binding with port 0 makes the kernel pick a port, which getsockname reads back before the socket
// is closed.
uint16_t free_port_on(const char* addr)
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, addr, &a.sin_addr);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

sim_result run_sim(const std::string& sim_binary, const std::string& args)
{
    // stderr is discarded so only the simulator's JSON lines reach the pipe. args goes into the
    // shell command exactly as given.
    std::string cmd = sim_binary + " --json --hex " + args + " 2>/dev/null";
    sim_result r;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return r;
    // A line longer than the buffer is stored as several entries.
    char line[16384];
    while (fgets(line, sizeof line, p) != nullptr) {
        std::string s(line);
        if (!s.empty() && s.back() == '\n')
            s.pop_back();
        r.lines.push_back(s);
    }
    int st = pclose(p);
    // A child ended by a signal reports -1.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

std::future<sim_result> start_sim(const std::string& sim_binary, const std::string& args)
{
    // std::launch::async forces a new thread, so the simulator is listening while the test goes
    // on, and get() blocks until it exits.
    return std::async(std::launch::async, run_sim, sim_binary, args);
}

// A text search for the first "name": in the string. A quoted value runs to the next quote, an
// unquoted one to the next comma or brace. For {"code":81,"user":"bob"}, code gives 81.
std::string field(const std::string& json, const std::string& name)
{
    std::string key = "\"" + name + "\":";
    size_t at = json.find(key);
    if (at == std::string::npos)
        return "";
    at += key.size();
    if (at < json.size() && json[at] == '"') {
        size_t end = json.find('"', at + 1);
        return json.substr(at + 1, end - at - 1);
    }
    size_t end = json.find_first_of(",}", at);
    return json.substr(at, end - at);
}

std::string hex(const std::string& bytes)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (unsigned char c : bytes) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

// The last check runs after the deadline, so a condition that became true during the final 20 ms
// sleep still counts.
bool eventually(const std::function<bool()>& pred, int timeout_ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
}

// port_ stays 0 if socket, bind or getsockname fails, and that is what bound() reports.
appliance_socket::appliance_socket(const char* addr, uint16_t port, int rcvbuf)
{
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        return;
    if (rcvbuf > 0)
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, addr, &a.sin_addr);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0
        && getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port_ = ntohs(a.sin_port);
}

appliance_socket::~appliance_socket()
{
    if (fd_ >= 0)
        close(fd_);
}

bool appliance_socket::send_request(uint8_t code, uint16_t service_port)
{
    uint8_t req[16];
    int n = sso_message_encode_request(code, 0, "", req, sizeof req);
    sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons(service_port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return n > 0
        && sendto(fd_, req, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&to), sizeof to)
        == n;
}

bool appliance_socket::receive(std::vector<uint8_t>* d, std::chrono::milliseconds timeout)
{
    pollfd pfd { fd_, POLLIN, 0 };
    if (poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0)
        return false;
    // Leaves room for SSO_UPDATE_MAX bytes plus 16, then shrinks to the received size.
    // MSG_DONTWAIT keeps recv from blocking after poll has reported data.
    d->resize(SSO_UPDATE_MAX + 16);
    ssize_t n = recv(fd_, d->data(), d->size(), MSG_DONTWAIT);
    if (n < 0)
        return false;
    d->resize(static_cast<size_t>(n));
    return true;
}
