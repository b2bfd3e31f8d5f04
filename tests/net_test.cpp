#include "service/core/net.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

sockaddr_in local_addr(int sock)
{
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    EXPECT_EQ(getsockname(sock, reinterpret_cast<sockaddr*>(&a), &len), 0);
    return a;
}

uint16_t local_port(int sock)
{
    return ntohs(local_addr(sock).sin_port);
}

// A handle around a socket from net_accept(), as the servers of the service
// hold their connections.
net_handle_ptr wrap_socket(int fd)
{
    net_handle_ptr h(net_init(nullptr, 0, 0));
    h->sock = fd;
    return h;
}

struct tcp_pair {
    net_handle_ptr server;
    net_handle_ptr client;
    net_handle_ptr conn;  // server side of the connection
};

tcp_pair connect_pair()
{
    tcp_pair p;
    p.server.reset(net_init("127.0.0.1", 0, 1));
    EXPECT_EQ(net_open(p.server.get(), NET_TCP), 0);
    p.client.reset(net_init("127.0.0.1", local_port(p.server->sock), 0));
    EXPECT_EQ(net_open(p.client.get(), NET_TCP), 0);
    int fd = net_accept(p.server.get(), nullptr, nullptr);
    EXPECT_GE(fd, 0);
    p.conn = wrap_socket(fd);
    return p;
}

TEST(Net, TcpServerWithoutAddressListensOnAnyAddressAndAccepts)
{
    net_handle_ptr server(net_init(nullptr, 0, 1));
    ASSERT_TRUE(server);
    EXPECT_EQ(server->recv_timeout.tv_sec, 10);
    EXPECT_EQ(server->recv_timeout.tv_usec, 0);
    ASSERT_EQ(net_open(server.get(), NET_TCP), 0);
    const sockaddr_in bound = local_addr(server->sock);
    EXPECT_EQ(bound.sin_addr.s_addr, htonl(INADDR_ANY));
    int listening = 0;
    socklen_t opt_len = sizeof(listening);
    ASSERT_EQ(getsockopt(server->sock, SOL_SOCKET, SO_ACCEPTCONN, &listening, &opt_len), 0);
    EXPECT_EQ(listening, 1);

    net_handle_ptr client(net_init("127.0.0.1", ntohs(bound.sin_port), 0));
    ASSERT_TRUE(client);
    ASSERT_EQ(net_open(client.get(), NET_TCP), 0);
    sockaddr_in peer{};
    socklen_t peer_len = sizeof(peer);
    int fd = net_accept(server.get(), reinterpret_cast<sockaddr*>(&peer), &peer_len);
    ASSERT_GE(fd, 0);
    net_handle_ptr conn = wrap_socket(fd);
    EXPECT_EQ(peer.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(peer.sin_port, local_addr(client->sock).sin_port);

    // Both directions.
    char buf[16] = {};
    ASSERT_EQ(net_send(client.get(), "hello", 5), 1);
    ASSERT_EQ(net_recv(conn.get(), buf, sizeof(buf)), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    ASSERT_EQ(net_send(conn.get(), "ok", 2), 1);
    ASSERT_EQ(net_recv(client.get(), buf, sizeof(buf)), 2);
    EXPECT_EQ(std::string(buf, 2), "ok");
    EXPECT_EQ(net_send(client.get(), buf, 0), 1);
}

void ignore_signal(int) {}

// A large message, with the sending thread hit by a signal while it is
// blocked on a full socket: the send call returns early, and the remaining
// calls must continue where it stopped.
TEST(Net, LargeSendArrivesWholeAndInOrderWhenInterrupted)
{
    struct sigaction sa {};
    sa.sa_handler = ignore_signal;  // no SA_RESTART: the blocked send returns
    sigemptyset(&sa.sa_mask);
    struct sigaction old {};
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

    tcp_pair p = connect_pair();
    std::vector<uint8_t> data(32u << 20);  // far more than the socket buffers hold
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>((i * 7 + i / 251) & 0xff);
    }
    int send_result = 0;
    std::thread sender([&] { send_result = net_send(p.client.get(), data.data(), data.size()); });
    std::this_thread::sleep_for(100ms);
    pthread_kill(sender.native_handle(), SIGUSR1);

    std::vector<uint8_t> got;
    got.reserve(data.size());
    std::vector<uint8_t> chunk(1 << 16);
    while (got.size() < data.size()) {
        int n = net_recv(p.conn.get(), chunk.data(), chunk.size());
        ASSERT_GT(n, 0);
        got.insert(got.end(), chunk.begin(), chunk.begin() + n);
    }
    sender.join();
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_EQ(send_result, 1);
    EXPECT_TRUE(got == data);
}

TEST(Net, PeerCloseAndPeerResetBothReadAsClosed)
{
    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "orderly close");
        tcp_pair p = connect_pair();
        if (reset) {
            linger lg{1, 0};  // close with RST
            ASSERT_EQ(setsockopt(p.client->sock, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg)), 0);
        }
        net_close(p.client.get());
        char buf[8];
        EXPECT_EQ(net_recv(p.conn.get(), buf, sizeof(buf)), 0);
    }
}

TEST(Net, ReceiveTimesOutOrBlocksWhenTimeoutIsZero)
{
    tcp_pair p = connect_pair();
    char buf[8];

    net_set_recv_timeout(p.conn.get(), 0, 50000);
    auto start = steady::now();
    EXPECT_EQ(net_recv(p.conn.get(), buf, sizeof(buf)), -1);
    auto waited = steady::now() - start;
    EXPECT_GE(waited, 45ms);
    EXPECT_LT(waited, 5s);

    // 0/0: no time-out at all; the data arrives later than any short wait.
    net_set_recv_timeout(p.conn.get(), 0, 0);
    std::thread late([&] {
        std::this_thread::sleep_for(200ms);
        net_send(p.client.get(), "late", 4);
    });
    start = steady::now();
    EXPECT_EQ(net_recv(p.conn.get(), buf, sizeof(buf)), 4);
    EXPECT_GE(steady::now() - start, 150ms);
    late.join();
    EXPECT_EQ(std::string(buf, 4), "late");
}

// The service restarts on its fixed ports while connections of its previous
// run, closed from its side, are still in TIME_WAIT.
TEST(Net, ServerPortCanBeReopenedAtOnce)
{
    tcp_pair p = connect_pair();
    const uint16_t port = local_port(p.server->sock);
    net_handle_ptr server(net_init(nullptr, port, 1));
    net_close(p.server.get());
    net_close(p.conn.get());  // server side closes first: its end lingers
    char buf[4];
    EXPECT_EQ(net_recv(p.client.get(), buf, sizeof(buf)), 0);
    net_close(p.client.get());

    ASSERT_EQ(net_open(server.get(), NET_TCP), 0);
    // Opening an open handle again replaces its socket.
    ASSERT_EQ(net_open(server.get(), NET_TCP), 0);
    EXPECT_EQ(local_port(server->sock), port);
}

TEST(Net, UdpClientAndServerExchangeDatagrams)
{
    net_handle_ptr server(net_init("127.0.0.1", 0, 1));
    ASSERT_EQ(net_open(server.get(), NET_UDP), 0);
    const uint16_t port = local_port(server->sock);
    net_handle_ptr client(net_init("127.0.0.1", port, 0));
    ASSERT_EQ(net_open(client.get(), NET_UDP), 0);

    ASSERT_EQ(net_send(client.get(), "ping", 4), 1);
    char buf[64] = {};
    sockaddr_in from{};
    socklen_t from_len = sizeof(from);
    ASSERT_EQ(net_recvfrom(server.get(), buf, sizeof(buf), reinterpret_cast<sockaddr*>(&from),
                           &from_len),
              4);
    EXPECT_EQ(std::string(buf, 4), "ping");
    ASSERT_EQ(from_len, sizeof(sockaddr_in));
    const sockaddr_in client_addr = local_addr(client->sock);
    EXPECT_EQ(from.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(from.sin_port, client_addr.sin_port);

    // The reply reaches the connected client.
    ASSERT_EQ(sendto(server->sock, "pong", 4, 0, reinterpret_cast<sockaddr*>(&from), from_len), 4);
    ASSERT_EQ(net_recv(client.get(), buf, sizeof(buf)), 4);
    EXPECT_EQ(std::string(buf, 4), "pong");

    // A datagram larger than the buffer is an error, not a shortened message;
    // the next one arrives intact.
    const std::string big(100, 'x');
    ASSERT_EQ(net_send(client.get(), big.data(), big.size()), 1);
    ASSERT_EQ(net_send(client.get(), "small", 5), 1);
    char small_buf[10];
    EXPECT_EQ(net_recvfrom(server.get(), small_buf, sizeof(small_buf), nullptr, nullptr), -1);
    EXPECT_EQ(net_recvfrom(server.get(), small_buf, sizeof(small_buf), nullptr, nullptr), 5);

    // The raw-socket wait returns when a datagram comes, however late.
    std::thread late([&] {
        std::this_thread::sleep_for(100ms);
        net_send(client.get(), "wait", 4);
    });
    from_len = sizeof(from);
    EXPECT_EQ(net_wait_recvfrom(server->sock, buf, sizeof(buf),
                                reinterpret_cast<sockaddr*>(&from), &from_len),
              4);
    late.join();
    EXPECT_EQ(from.sin_port, client_addr.sin_port);
}

// Sends towards a closed UDP port keep going out (the refusal of one datagram
// must not swallow the next), and a receive reports the peer as gone.
TEST(Net, UdpToClosedPortKeepsSendingAndReadsAsClosed)
{
    uint16_t port = 0;
    {
        net_handle_ptr probe(net_init("127.0.0.1", 0, 1));
        ASSERT_EQ(net_open(probe.get(), NET_UDP), 0);
        port = local_port(probe->sock);
    }
    net_handle_ptr client(net_init("127.0.0.1", port, 0));
    ASSERT_EQ(net_open(client.get(), NET_UDP), 0);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(net_send(client.get(), "x", 1), 1) << "send " << i;
        std::this_thread::sleep_for(10ms);  // let the refusal come back
    }
    char buf[4];
    net_set_recv_timeout(client.get(), 2, 0);
    EXPECT_EQ(net_recv(client.get(), buf, sizeof(buf)), 0);
}

TEST(Net, InitRejectsAnythingButADottedQuad)
{
    for (const char* bad : {"", "localhost", "256.0.0.1", "1.2.3", " 127.0.0.1", "127.0.0.1 ",
                            "127.0.0.1:80", "::1"}) {
        EXPECT_EQ(net_init(bad, 80, 0), nullptr) << '"' << bad << '"';
    }
    net_handle_ptr h(net_init("127.0.0.2", 5566, 0));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->sock, -1);
    EXPECT_EQ(h->addr.sin_family, AF_INET);
    EXPECT_EQ(h->addr.sin_port, htons(5566));
    EXPECT_EQ(h->addr.sin_addr.s_addr, htonl(0x7f000002));
}

TEST(Net, CallsWithoutHandleOrSocketFail)
{
    net_handle_ptr h(net_init("127.0.0.1", 9, 0));
    char buf[4];
    EXPECT_EQ(net_send(h.get(), "a", 1), -1);
    EXPECT_EQ(net_recv(h.get(), buf, sizeof(buf)), -1);
    EXPECT_EQ(net_recvfrom(h.get(), buf, sizeof(buf), nullptr, nullptr), -1);
    EXPECT_EQ(net_accept(h.get(), nullptr, nullptr), -1);
    net_close(h.get());
    net_close(h.get());

    EXPECT_EQ(net_open(nullptr, NET_TCP), -1);
    EXPECT_EQ(net_send(nullptr, "a", 1), -1);
    EXPECT_EQ(net_recv(nullptr, buf, sizeof(buf)), -1);
    EXPECT_EQ(net_recvfrom(nullptr, buf, sizeof(buf), nullptr, nullptr), -1);
    EXPECT_EQ(net_accept(nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(net_wait_recvfrom(-1, buf, sizeof(buf), nullptr, nullptr), 0);
    net_set_recv_timeout(nullptr, 1, 0);
    net_close(nullptr);
    net_fini(nullptr);

    // A refused connection leaves the handle closed and reusable.
    uint16_t port = 0;
    {
        net_handle_ptr probe(net_init("127.0.0.1", 0, 1));
        ASSERT_EQ(net_open(probe.get(), NET_TCP), 0);
        port = local_port(probe->sock);
    }
    net_handle_ptr client(net_init("127.0.0.1", port, 0));
    EXPECT_EQ(net_open(client.get(), NET_TCP), -1);
    EXPECT_EQ(client->sock, -1);
}

}  // namespace
