#include "service/agent/dca_client.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "service/agent/dca_frame.h"
#include "service/core/crypto.h"
#include "service/core/log.h"
#include "service/core/net.h"

namespace {

// What one receive of the handshake may take; bytes past the header are
// ignored.
constexpr size_t RESPONSE_RECV_SIZE = 10240;

// One collector of "coll-list.ini".
struct dcaclient_conn {
    std::optional<std::string> address;
    int32_t port = 0;
    net_handle_ptr net; // nullptr: the entry could not be set up
    int connected = 0;
};

struct dca_client_state {
    std::mutex lock; // the client lock
    crypto_handle_ptr crypto;
    std::vector<dcaclient_conn> conns;
    uint8_t enc_type = DCA_ENC_RC4;
    std::atomic<int> initialized { 0 };

    // The monitor's pause and its stop request.
    std::mutex monitor_lock;
    std::condition_variable monitor_cv;
    bool monitor_stop = false;
    int monitors_running = 0;
    std::atomic<int> monitor_interval_ms { 60000 };
};

dca_client_state g_client;

const char* text_or_empty(const std::optional<std::string>& v)
{
    return v ? v->c_str() : "";
}

int dcaclient_crypto_init()
{
    g_client.crypto.reset(crypto_open());
    if (!g_client.crypto) {
        log_message(LOG_ERROR, "dcaclient_crypto_init: crypto handle couldnt initialized\n");
        return -1;
    }
    return 0;
}

// Client network context towards the collector. The address must be a
// dotted IPv4 address: an entry without one would otherwise become "any
// address", which on this platform means the local host.
int dcaclient_net_init(dcaclient_conn& conn)
{
    if (conn.address && conn.port >= 1 && conn.port <= 65535)
        conn.net.reset(net_init(conn.address->c_str(), static_cast<uint16_t>(conn.port), 0));
    if (!conn.net) {
        log_message(LOG_ERROR, "dcaclient_net_init: network context couldnt initialized\n");
        return -1;
    }
    return 0;
}

int dcaclient_net_open(dcaclient_conn& conn)
{
    if (!conn.net) {
        log_message(LOG_ERROR, "dcaclient_net_open: network context is not initialized yet\n");
        return -1;
    }
    return net_open(conn.net.get(), NET_TCP);
}

int dcaclient_send_request(dcaclient_conn& conn)
{
    uint8_t hdr[DCA_HEADER_LEN];
    dca_frame_encode_handshake(DCA_MSG_REQUEST, g_client.enc_type, hdr);
    if (net_send(conn.net.get(), hdr, sizeof hdr) != 1)
        return -1;
    log_message(LOG_DEBUG, "dcaclient_send_request: REQUEST Header Sent\n");
    return 0;
}

int dcaclient_receive_response(dcaclient_conn& conn)
{
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[RESPONSE_RECV_SIZE]);
    if (!buf) {
        log_message(LOG_ERROR, "dcaclient_receive_response: receive failed\n");
        return -1;
    }
    uint8_t hdr[DCA_HEADER_LEN];
    size_t got = 0;
    while (got < DCA_HEADER_LEN) {
        int n = net_recv(conn.net.get(), buf.get(), RESPONSE_RECV_SIZE);
        if (n < 0) {
            log_message(LOG_ERROR, "dcaclient_receive_response: receive failed\n");
            return -1;
        }
        if (n == 0) {
            log_message(LOG_ERROR, "dcaclient_receive_response: connection closed\n");
            return -1;
        }
        log_message(LOG_DEBUG, "dcaclient_receive_response: %d bytes received\n", n);
        size_t take = DCA_HEADER_LEN - got;
        if (static_cast<size_t>(n) < take)
            take = static_cast<size_t>(n);
        std::copy(buf.get(), buf.get() + take, hdr + got);
        got += take;
    }
    dca_header h = dca_frame_decode_handshake(hdr);
    if (h.msg_type != DCA_MSG_RESPONSE) {
        log_message(LOG_ERROR, "dcaclient_receive_response: Invalid RESPONSE Header\n");
        return -1;
    }
    if (h.enc_type != g_client.enc_type) {
        log_message(LOG_ERROR, "dcaclient_receive_response: encryption type mismatched\n");
        return -1;
    }
    log_message(LOG_DEBUG, "dcaclient_receive_response: encryption type matched\n");
    return 0;
}

int dcaclient_peer_handshake(dcaclient_conn& conn)
{
    if (dcaclient_send_request(conn) != 0) {
        log_message(LOG_ERROR, "dcaclient_peer_handshake: REQUEST couldn't sent\n");
        return -1;
    }
    if (dcaclient_receive_response(conn) != 0) {
        log_message(LOG_ERROR, "dcaclient_peer_handshake: RESPONSE couldn't received\n");
        return -1;
    }
    log_message(LOG_DEBUG, "dcaclient_peer_handshake: peer handshake completed successfully\n");
    return 0;
}

// Opens the connection and shakes hands. 0, or -1 with the connection
// closed.
int dcaclient_connect(dcaclient_conn& conn)
{
    if (dcaclient_net_open(conn) != 0)
        return -1;
    if (dcaclient_peer_handshake(conn) != 0) {
        net_close(conn.net.get());
        return -1;
    }
    return 0;
}

// The collector never sends anything after its RESPONSE, so a connection
// that reads as closed (or reset) is one the collector has given up, for
// instance because it was restarted. Without this check the first record
// after such a restart could vanish: sends into a connection the peer has
// closed succeed locally until the peer's reset comes back, which over a
// real network is after both parts of the message have gone.
bool dcaclient_peer_gone(const dcaclient_conn& conn)
{
    uint8_t probe;
    ssize_t n;
    do {
        n = recv(conn.net->sock, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n == 0)
        return true;
    return n < 0 && errno != EAGAIN && errno != EWOULDBLOCK;
}

const char* const SEND_LABELS[DCA_FIELD_COUNT] = {
    "dcaclient_send_data: Offset: %d; User: %s\n",
    "dcaclient_send_data: Offset: %d; Domain: %s\n",
    "dcaclient_send_data: Offset: %d; Group: %s\n",
    "dcaclient_send_data: Offset: %d; WrkstName: %s\n",
    "dcaclient_send_data: Offset: %d; WrkstIP: %s\n",
};

// In the order the strings are packed.
constexpr dca_field LOG_ORDER[DCA_FIELD_COUNT] = { DCA_FIELD_USER, DCA_FIELD_GROUP,
    DCA_FIELD_WRKST_NAME, DCA_FIELD_WRKST_IP, DCA_FIELD_DOMAIN };

// One DATA message with the record. 1 when both the header and the payload
// went out, -1 otherwise.
int dcaclient_send_data(dcaclient_conn& conn, const userinfo& rec)
{
    if (!conn.net || conn.net->sock < 0)
        return -1;
    if (dcaclient_peer_gone(conn)) {
        log_message(LOG_NOTICE, "dcaclient_send_data: collector has closed the connection\n");
        return -1;
    }
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[DCA_DATA_MAX]);
    if (!buf) {
        log_message(LOG_ERROR, "dcaclient_send_data: data buffer allocation failed\n");
        return -1;
    }
    dca_encoded info;
    int len = dca_frame_encode_data(rec, buf.get(), DCA_DATA_MAX, &info);
    if (len < 0)
        return -1;
    log_message(LOG_DEBUG, "dcaclient_send_data: CreateTime: %d\n", info.head.create_time);
    log_message(LOG_DEBUG, "dcaclient_send_data: ExpireTime: %d\n", info.head.expire_time);
    log_message(LOG_DEBUG, "dcaclient_send_data: Flags: %d\n", info.head.flags);
    log_message(
        LOG_DEBUG, "dcaclient_send_data: LogonType: %d\n", static_cast<int>(info.head.logon_type));
    for (dca_field f : LOG_ORDER) {
        if (info.text[f])
            log_message(LOG_DEBUG, SEND_LABELS[f], info.head.off[f], info.text[f]->c_str());
    }

    auto n = static_cast<uint32_t>(len);
    if (g_client.enc_type != DCA_ENC_CLEAR
        && crypto_encrypt_data(g_client.crypto.get(), buf.get(), &n) != 0) {
        log_message(LOG_ERROR, "dcaclient_send_data: Data Encryption failed\n");
        return -1;
    }

    uint8_t hdr[DCA_HEADER_LEN];
    dca_frame_encode_data_header(g_client.enc_type, n, hdr);
    log_message(LOG_DEBUG, "dcaclient_send_data: Sending DATA Header\n");
    if (net_send(conn.net.get(), hdr, sizeof hdr) != 1) {
        log_message(LOG_ERROR, "dcaclient_send_data: data header couldn't send\n");
        return -1;
    }
    log_message(LOG_DEBUG, "dcaclient_send_data: DATA Header Sent\n");
    log_message(LOG_DEBUG, "dcaclient_send_data: Sending DATA\n");
    if (net_send(conn.net.get(), buf.get(), n) != 1) {
        log_message(LOG_ERROR, "dcaclient_send_data: userinfo data couldn't send\n");
        return -1;
    }
    log_message(LOG_DEBUG, "dcaclient_send_data: DATA Sent\n");
    return 1;
}

int monitor_interval_ms()
{
    return g_client.monitor_interval_ms.load();
}

} // namespace

int dca_client_init(const std::vector<coll_node>& collectors)
{
    if (g_client.initialized.load()) {
        log_message(LOG_ERROR, "dca_client_init: DCA Client is already Initialized\n");
        return -1;
    }
    std::lock_guard<std::mutex> lock(g_client.lock);
    if (dcaclient_crypto_init() != 0) {
        log_message(LOG_ERROR, "dca_client_init: DCA Client Initialization failed\n");
        return -1;
    }
    g_client.conns.clear();
    g_client.conns.reserve(collectors.size());
    for (const coll_node& c : collectors) {
        dcaclient_conn conn;
        conn.address = c.name;
        conn.port = c.port;
        g_client.conns.push_back(std::move(conn));
    }
    // The first entry that cannot be set up ends the set-up: it and the ones
    // after it stay without a network context.
    for (dcaclient_conn& conn : g_client.conns) {
        if (dcaclient_net_init(conn) != 0)
            break;
    }
    {
        std::lock_guard<std::mutex> mon(g_client.monitor_lock);
        g_client.monitor_stop = false;
    }
    g_client.initialized.store(1);
    log_message(LOG_INFO, "dca_client_init: DCA Client Initialized\n");
    return 0;
}

void dca_client_fini()
{
    if (!g_client.initialized.load()) {
        log_message(LOG_ERROR, "dca_client_fini: DCA Client is not Initialized\n");
        return;
    }
    {
        std::unique_lock<std::mutex> mon(g_client.monitor_lock);
        g_client.monitor_stop = true;
        g_client.monitor_cv.notify_all();
        g_client.monitor_cv.wait(mon, [] { return g_client.monitors_running == 0; });
    }
    std::lock_guard<std::mutex> lock(g_client.lock);
    g_client.initialized.store(0);
    g_client.conns.clear(); // closes the sockets
    g_client.crypto.reset();
}

int dca_client_is_initialized()
{
    return g_client.initialized.load();
}

std::mutex& dcaclient_lock()
{
    return g_client.lock;
}

void dcaclient_send_all(const userinfo& rec)
{
    for (dcaclient_conn& conn : g_client.conns) {
        if (conn.connected != 1)
            continue;
        if (dcaclient_send_data(conn, rec) == 1)
            continue;
        net_close(conn.net.get());
        conn.connected = 0;
        if (dcaclient_connect(conn) == 0) {
            dcaclient_send_data(conn, rec);
            conn.connected = 1;
        }
    }
}

void monitor_dcaserver_workerthread(void*)
{
    {
        std::lock_guard<std::mutex> mon(g_client.monitor_lock);
        if (g_client.monitor_stop || !g_client.initialized.load())
            return;
        ++g_client.monitors_running;
    }
    for (;;) {
        for (size_t i = 0;; ++i) {
            std::lock_guard<std::mutex> lock(g_client.lock);
            if (i >= g_client.conns.size())
                break;
            dcaclient_conn& conn = g_client.conns[i];
            if (conn.connected == 1)
                continue;
            log_message(LOG_DEBUG, "monitor_dcaserver_workerthread \n");
            if (dcaclient_connect(conn) == 0) {
                log_message(LOG_INFO,
                    "monitor_dcaserver_workerthread: collector  connected again %s\n",
                    text_or_empty(conn.address));
                conn.connected = 1;
            }
        }
        std::unique_lock<std::mutex> mon(g_client.monitor_lock);
        int ms = monitor_interval_ms();
        g_client.monitor_cv.wait_for(
            mon, std::chrono::milliseconds(ms < 1 ? 1 : ms), [] { return g_client.monitor_stop; });
        if (g_client.monitor_stop)
            break;
    }
    std::lock_guard<std::mutex> mon(g_client.monitor_lock);
    --g_client.monitors_running;
    g_client.monitor_cv.notify_all();
}

int dca_client_connected_count()
{
    std::lock_guard<std::mutex> lock(g_client.lock);
    int n = 0;
    for (const dcaclient_conn& conn : g_client.conns)
        n += conn.connected == 1 ? 1 : 0;
    return n;
}

void dca_client_set_monitor_interval_ms(int ms)
{
    g_client.monitor_interval_ms.store(ms < 1 ? 1 : ms);
}
