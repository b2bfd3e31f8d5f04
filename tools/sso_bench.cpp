// sso_bench: how many updates per second go from the update queue to the
// appliances, for 1, 4 and 16 appliances (UDP sockets on 127.0.0.1 standing
// in for them). Also the encoder alone, for reference.
//
//   sso_bench [--records N] [--window N]
//
// The producer keeps at most --window updates in flight (queued but not yet
// received by every appliance), so loopback receive buffers do not overflow
// and the figure is the pipeline's own pace: dequeue, subnet filter, encode
// (once per update), one send per appliance.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "service/appliance/ferrow_update_queue.h"
#include "service/appliance/sso_client.h"
#include "service/appliance/sso_message.h"
#include <arpa/inet.h>

namespace {

using clock_type = std::chrono::steady_clock;

// One UDP socket per simulated appliance, all read by a single thread. datagrams counts every
// datagram received on any of them, whatever its content.
struct receivers {
    std::vector<int> socks;
    std::vector<ferrow_entry> entries;
    std::atomic<long> datagrams { 0 };
    std::atomic<bool> stop { false };

    explicit receivers(int n)
    {
        for (int i = 0; i < n; i++) {
            // Binding to port 0 lets the kernel pick a port; getsockname then reads it back so
            // entries can name it to SSOclient_init.
            int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            // Asks for a 4 MiB receive buffer (4 << 20 bytes); the kernel may cap it, and the
            // result is not checked.
            int size = 4 << 20;
            setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
            sockaddr_in a {};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                perror("bind");
                exit(1);
            }
            socklen_t len = sizeof a;
            getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
            socks.push_back(s);
            ferrow_entry e;
            e.name = "127.0.0.1";
            e.port = ntohs(a.sin_port);
            entries.push_back(e);
        }
    }
    ~receivers()
    {
        for (int s : socks)
            close(s);
    }

    void run()
    {
        std::vector<pollfd> fds;
        for (int s : socks)
            fds.push_back(pollfd { s, POLLIN, 0 });
        // Leaves room past the largest update, so a read is not cut short for any update size.
        char buf[SSO_UPDATE_MAX + 16];
        // The 50 ms poll timeout bounds how long the loop takes to notice stop.
        while (!stop.load()) {
            if (poll(fds.data(), fds.size(), 50) <= 0)
                continue;
            for (const pollfd& p : fds) {
                if ((p.revents & POLLIN) == 0)
                    continue;
                // Reads each readable socket without blocking until it is empty, so one wake-up
                // takes a whole backlog.
                while (recv(p.fd, buf, sizeof buf, MSG_DONTWAIT) > 0)
                    datagrams.fetch_add(1, std::memory_order_relaxed);
            }
        }
    }
};

userinfo_ptr make_record(long i)
{
    userinfo_ptr rec = userdb_allocate_userinfo();
    rec->user = "user" + std::to_string(i);
    rec->domain = "CORP.EXAMPLE.COM";
    rec->wrkst_ip = "10.0." + std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255);
    rec->logon_type = 2;
    rec->flags = USERINFO_LOGON;
    return rec;
}

void bench_encoder(long records)
{
    userinfo_ptr rec = make_record(12345);
    uint8_t buf[SSO_UPDATE_MAX];
    // The encoded lengths are summed and printed, so the result of every call is used.
    long sum = 0;
    auto t0 = clock_type::now();
    for (long i = 0; i < records; i++)
        sum += sso_message_encode_update(*rec, buf, sizeof buf);
    double s = std::chrono::duration<double>(clock_type::now() - t0).count();
    printf("encoder alone: %ld updates in %.3f s, %.0f updates/s (%ld bytes)\n", records, s,
        records / s, sum);
}

void bench_appliances(int n, long records, long window)
{
    receivers rx(n);
    // No directory: the benchmark keeps no active-appliance file.
    if (ferrow_update_queue_init() != 0 || SSOclient_init(rx.entries, "") != 0) {
        fprintf(stderr, "sso_bench: set-up failed\n");
        exit(1);
    }
    // Every appliance node is made passive before the sender thread starts.
    for (ferrow_node* node = SSOclient_first_ferrownode(); node != nullptr; node = node->next)
        SSOclient_set_ferrow_state(node, FERROW_STATE_PASSIVE);

    std::thread receiver([&rx] { rx.run(); });
    std::thread sender(SSOclient_thread, nullptr);

    auto t0 = clock_type::now();
    // Production stops after 60 s even if fewer than records updates were queued.
    auto give_up = t0 + std::chrono::seconds(60);
    long queued = 0;
    while (queued < records && clock_type::now() < give_up) {
        // datagrams / n approximates the updates received by all n appliances. With n = 4, 4000
        // datagrams and window 256, the producer waits once 1256 updates are queued.
        if (queued - rx.datagrams.load() / n >= window) {
            std::this_thread::yield();
            continue;
        }
        userinfo_ptr rec = make_record(queued);
        // An enqueue failure ends production early; the shortfall shows up in the lost column.
        if (ferrow_update_queue_enqueue(rec) != 0)
            break;
        queued++;
    }
    long want = records * n;
    // Wait for the tail; datagrams lost on the way would stall this.
    auto quiet_since = clock_type::now();
    long last = -1;
    // Ends once every expected datagram has arrived or the count has not changed for 2 s, so s
    // includes up to 2 s of waiting when datagrams are missing.
    while (
        rx.datagrams.load() < want && clock_type::now() - quiet_since < std::chrono::seconds(2)) {
        long now = rx.datagrams.load();
        if (now != last) {
            last = now;
            quiet_since = clock_type::now();
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    double s = std::chrono::duration<double>(clock_type::now() - t0).count();
    long got = rx.datagrams.load();

    // The sender thread is joined only after SSOclient_fini, and the receiver is stopped last,
    // after got was read.
    SSOclient_fini();
    sender.join();
    rx.stop = true;
    receiver.join();
    ferrow_update_queue_fini();

    // The columns are appliances, updates, seconds, updates/s (datagrams per appliance per
    // second), datagrams/s, and lost (expected datagrams minus received).
    printf("%10d %9ld %9.3f %12.0f %13.0f %6ld\n", n, records, s,
        (got / static_cast<double>(n)) / s, got / s, want - got);
}

} // namespace

int main(int argc, char** argv)
{
    long records = 20000;
    long window = 256;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--records") == 0 && i + 1 < argc) {
            // atol gives 0 for non-numbers, which the positivity check below rejects.
            records = atol(argv[++i]);
        } else if (strcmp(argv[i], "--window") == 0 && i + 1 < argc) {
            window = atol(argv[++i]);
        } else {
            fprintf(stderr, "usage: sso_bench [--records N] [--window N]\n");
            // --help and -h print the usage line and exit 0; any other argument exits 1.
            return strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0 ? 0 : 1;
        }
    }
    if (records < 1 || window < 1) {
        fprintf(stderr, "sso_bench: --records and --window must be positive\n");
        return 1;
    }
    bench_encoder(records);
    printf("%10s %9s %9s %12s %13s %6s\n", "appliances", "updates", "seconds", "updates/s",
        "datagrams/s", "lost");
    for (int n : { 1, 4, 16 })
        bench_appliances(n, records, window);
    return 0;
}
