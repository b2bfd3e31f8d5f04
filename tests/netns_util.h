// Network namespaces made by a test, so that pings get every kind of answer
// without any traffic leaving this machine: namespace A (10.204.2.1/24)
// joined by a veth link to namespace B (10.204.2.2/24), which routes on.
//   10.204.2.2     answers
//   10.204.2.77    unassigned on the link: no ARP answer, host unreachable
//                  from A after about 3 s
//   10.250.0.5     B has an unreachable route: host unreachable at once
//   10.254.0.5     B drops it silently (blackhole): time-out
//   10.251.0.5     A has a prohibit route: the send fails (EACCES)
//   10.252.0.5     A has an unreachable route: the send fails (EHOSTUNREACH)
//   10.253.0.5     A has a blackhole route: the send fails (EINVAL)
// Needs root and iproute2; create() says why when it cannot be done.
// A thread joins A with enter_a(); children it starts stay there too.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

class netns_pair {
public:
    netns_pair()
    {
        std::string tag = std::to_string(getpid());
        a_ = "zlo" + tag + "a";
        b_ = "zlo" + tag + "b";
    }
    ~netns_pair()
    {
        if (created_) {
            run("ip netns del " + a_);
            run("ip netns del " + b_);
        }
    }
    netns_pair(const netns_pair&) = delete;
    netns_pair& operator=(const netns_pair&) = delete;

    // Builds both namespaces; false with *why when namespaces are not
    // available here.
    bool create(std::string* why)
    {
        if (geteuid() != 0) {
            *why = "network namespaces need root";
            return false;
        }
        if (!run("ip -V")) {
            *why = "iproute2 ('ip') is not installed";
            return false;
        }
        run("ip netns del " + a_);
        run("ip netns del " + b_);
        if (!run("ip netns add " + a_) || !run("ip netns add " + b_)) {
            *why = "cannot create network namespaces here";
            return false;
        }
        created_ = true;
        const std::vector<std::string> steps = {
            "ip link add za0 netns " + a_ + " type veth peer name zb0 netns " + b_,
            "ip -n " + a_ + " addr add 10.204.2.1/24 dev za0",
            "ip -n " + b_ + " addr add 10.204.2.2/24 dev zb0",
            "ip -n " + a_ + " link set lo up",
            "ip -n " + b_ + " link set lo up",
            "ip -n " + a_ + " link set za0 up",
            "ip -n " + b_ + " link set zb0 up",
            "ip netns exec " + b_ + " sysctl -qw net.ipv4.ip_forward=1",
            "ip -n " + b_ + " route add unreachable 10.250.0.0/24",
            "ip -n " + b_ + " route add blackhole 10.254.0.0/24",
            "ip -n " + a_ + " route add 10.250.0.0/24 via 10.204.2.2",
            "ip -n " + a_ + " route add 10.254.0.0/24 via 10.204.2.2",
            "ip -n " + a_ + " route add prohibit 10.251.0.0/24",
            "ip -n " + a_ + " route add unreachable 10.252.0.0/24",
            "ip -n " + a_ + " route add blackhole 10.253.0.0/24",
        };
        for (const std::string& s : steps) {
            if (!run(s)) {
                *why = "namespace set-up failed: " + s;
                return false;
            }
        }
        return true;
    }

    // Lets ICMP datagram sockets work in A (for every group) or not.
    bool allow_ping_sockets_in_a(bool allow)
    {
        return run("ip netns exec " + a_ + " sysctl -qw net.ipv4.ping_group_range=\"" +
                   std::string(allow ? "0 2147483647" : "1 0") + "\"");
    }

    // Moves the calling thread into namespace A. false on failure.
    bool enter_a() const
    {
        int fd = open(("/var/run/netns/" + a_).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        bool ok = setns(fd, CLONE_NEWNET) == 0;
        close(fd);
        return ok;
    }

    const std::string& a() const { return a_; }
    const std::string& b() const { return b_; }

private:
    static bool run(const std::string& cmd) { return system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

    std::string a_, b_;
    bool created_ = false;
};
