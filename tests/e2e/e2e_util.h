// Helpers shared by the end-to-end tests: free ports on loopback, an
// appliance's socket, the appliance simulator as a child process, the
// simulator's JSON lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <string>
#include <vector>

// True when a UDP socket can bind addr:port right now.
bool udp_port_free(const char* addr, uint16_t port);

// A free UDP port with four digits (5000-9999), so that port announcements
// have the length of the default port's.
uint16_t free_four_digit_port();

// A free UDP port on addr, chosen by the kernel.
uint16_t free_port_on(const char* addr);

// A free TCP port on 127.0.0.1 (5000-9999).
uint16_t free_tcp_port();

// An appliance's UDP socket bound to addr:port (port 0: chosen by the
// kernel), with a receive buffer of rcvbuf bytes when not 0. Sends requests
// to the service's request port on 127.0.0.1 and reads what comes back.
class appliance_socket {
public:
    explicit appliance_socket(const char* addr, uint16_t port = 0, int rcvbuf = 0);
    ~appliance_socket();
    appliance_socket(const appliance_socket&) = delete;
    appliance_socket& operator=(const appliance_socket&) = delete;

    bool bound() const { return port_ != 0; }
    int fd() const { return fd_; }
    uint16_t port() const { return port_; }

    // A request without items (is-active, passive, get-all-users...).
    bool send_request(uint8_t code, uint16_t service_port);

    // The next datagram, waiting up to timeout; false when none came.
    bool receive(std::vector<uint8_t>* d, std::chrono::milliseconds timeout);

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

struct sim_result {
    int status = -1;
    std::vector<std::string> lines;  // one JSON object per datagram
};

// Runs the appliance simulator (APPLIANCE_SIM) to its end with
// "--json --hex" plus args.
sim_result run_sim(const std::string& sim_binary, const std::string& args);
std::future<sim_result> start_sim(const std::string& sim_binary, const std::string& args);

// The value of a field of the simulator's flat JSON objects ("" if absent).
std::string field(const std::string& json, const std::string& name);

std::string hex(const std::string& bytes);

// Polls until pred() holds or timeout_ms passes.
bool eventually(const std::function<bool()>& pred, int timeout_ms = 10000);
