#include "service/agent/dcaserver.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "service/agent/dca_filter.h"
#include "service/agent/dca_pipeline.h"
#include "service/appliance/ferrow_update_queue.h"
#include "service/core/crypto.h"
#include "service/core/log.h"
#include "service/core/net.h"
#include "service/core/threadpool.h"
#include "service/logoff/logoff_detector.h"
#include "service/logoff/logoff_request.h"
#include "service/userstore/userdb.h"
#include <arpa/inet.h>

namespace {

constexpr int kMaxSendCalls = 5;
constexpr int kRunAtTail = 1;
// A failed accept (no descriptors left, say) is retried after this pause
// rather than in a tight loop.
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(100);

struct agent_conn_entry {
    uint32_t addr; // network byte order
    int sock;
};

// Tracked agents in insertion order; removal moves later entries up.
struct agent_conn_table {
    int count = 0;
    agent_conn_entry entries[DCASERVER_MAX_AGENTS];
};

struct dcaserver_state {
    // The cipher context is read-only after crypto_open(), so decryptions
    // on different connections share it without a lock.
    crypto_handle_ptr crypto;
    net_handle_ptr listener;
    uint8_t enc_type = DCA_ENC_RC4;
    std::atomic<bool> initialized { false };

    // table_lock guards the table, the live sockets, the task count and the
    // stop flag.
    std::mutex table_lock;
    agent_conn_table table;
    std::vector<int> live; // every socket being served, tracked or not
    int tasks = 0; // accept task plus connection tasks not yet ended
    bool stopping = false;
    std::condition_variable tasks_done;
};

dcaserver_state g_server;

std::string addr_text(uint32_t addr)
{
    char buf[INET_ADDRSTRLEN] = "";
    struct in_addr a { };
    a.s_addr = addr;
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

// --- agent_conn_table, called with table_lock held ---------------------------

int agent_conn_table_find(uint32_t addr)
{
    for (int i = 0; i < g_server.table.count; ++i) {
        if (g_server.table.entries[i].addr == addr)
            return i;
    }
    return -1;
}

// 1: the address was present and now maps to sock (*old_sock: the one it
// had); 0: appended; -1: the table is full.
int agent_conn_table_insert(uint32_t addr, int sock, int* old_sock)
{
    agent_conn_table& t = g_server.table;
    int i = agent_conn_table_find(addr);
    if (i >= 0) {
        *old_sock = t.entries[i].sock;
        t.entries[i].sock = sock;
        log_message(LOG_DEBUG,
            "Connection #%d for agent %s with new socket %u, old socket %u, current "
            "connections %d\n",
            i + 1, addr_text(addr).c_str(), static_cast<unsigned>(sock),
            static_cast<unsigned>(*old_sock), t.count);
        return 1;
    }
    if (t.count >= DCASERVER_MAX_AGENTS) {
        log_message(LOG_ERROR, "Hash map is full!!!");
        return -1;
    }
    t.entries[t.count] = agent_conn_entry { addr, sock };
    ++t.count;
    log_message(LOG_DEBUG, "Connection #%d for agent %s with socket %u\n", t.count,
        addr_text(addr).c_str(), static_cast<unsigned>(sock));
    return 0;
}

// The socket stored for the address, or -1 when it is not tracked.
int agent_conn_table_lookup(uint32_t addr)
{
    int i = agent_conn_table_find(addr);
    if (i < 0)
        return -1;
    log_message(LOG_DEBUG, "Retrieving connection #%d for agent %s with socket %u\n", i + 1,
        addr_text(addr).c_str(), static_cast<unsigned>(g_server.table.entries[i].sock));
    return g_server.table.entries[i].sock;
}

int agent_conn_table_remove(uint32_t addr)
{
    agent_conn_table& t = g_server.table;
    int i = agent_conn_table_find(addr);
    if (i < 0) {
        log_message(LOG_ERROR, "Cannot found connection for agent %s, nothing removed!!!\n",
            addr_text(addr).c_str());
        return -1;
    }
    log_message(LOG_DEBUG, "Removing connection #%d for agent %s with socket %u\n", i + 1,
        addr_text(addr).c_str(), static_cast<unsigned>(t.entries[i].sock));
    std::copy(t.entries + i + 1, t.entries + t.count, t.entries + i);
    --t.count;
    return 0;
}

// Leaves the table unless another socket of this agent holds the entry.
// 0 removed, 1 left to a newer connection, -1 not found.
int agent_conn_table_release(uint32_t addr, int sock)
{
    int stored = agent_conn_table_lookup(addr);
    if (stored >= 0 && stored != sock)
        return 1;
    return agent_conn_table_remove(addr);
}

void live_remove(int sock)
{
    auto it = std::find(g_server.live.begin(), g_server.live.end(), sock);
    if (it != g_server.live.end())
        g_server.live.erase(it);
}

void task_ended()
{
    --g_server.tasks;
    g_server.tasks_done.notify_all();
}

// --- socket I/O ---------------------------------------------------------------

// Receives exactly len bytes. 0, or -1 when the peer closed or reset the
// connection or the receive failed.
int dcaserver_net_recv(int sock, uint8_t* buf, size_t len)
{
    size_t got = 0;
    while (got < len) {
        ssize_t n = recv(sock, buf + got, len - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 || (n < 0 && errno == ECONNRESET)) {
            log_message(LOG_DEBUG, "dcaserver_net_recv: peer has closed the connection\n");
            return -1;
        }
        if (n < 0) {
            log_message(LOG_ERROR, "dcaserver_net_recv: receive failed: %d\n", errno);
            return -1;
        }
        got += static_cast<size_t>(n);
    }
    return 0;
}

int dcaserver_net_send(int sock, const uint8_t* buf, size_t len)
{
    size_t sent = 0;
    for (int call = 0; call < kMaxSendCalls && sent < len;) {
        ssize_t n = send(sock, buf + sent, len - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            log_message(LOG_ERROR, "dcaserver_net_send: send failed: %d\n", errno);
            return -1;
        }
        ++call;
        sent += static_cast<size_t>(n);
    }
    if (sent < len) {
        log_message(LOG_ERROR, "dcaserver_net_send: full packet couldnt sent\n");
        return -1;
    }
    return 0;
}

// --- handshake and DATA ---------------------------------------------------------

int dcaserver_receive_request(int sock)
{
    log_message(LOG_DEBUG, "dcaserver_receive_request: Receiving REQUEST Header\n");
    uint8_t raw[DCA_HEADER_LEN];
    if (dcaserver_net_recv(sock, raw, sizeof raw) != 0)
        return -1;
    dca_header h = dca_frame_decode_handshake(raw);
    if (h.msg_type != DCA_MSG_REQUEST) {
        log_message(LOG_ERROR, "dcaserver_receive_request: Invalid REQUEST Header\n");
        return -1;
    }
    if (h.enc_type != g_server.enc_type) {
        log_message(LOG_ERROR, "dcaserver_receive_request: requested encryption not supported\n");
        return -1;
    }
    log_message(LOG_DEBUG, "dcaserver_receive_request: encryption type matched\n");
    return 0;
}

int dcaserver_send_response(int sock)
{
    log_message(LOG_DEBUG, "dcaserver_send_response: Sending RESPONSE Header\n");
    uint8_t raw[DCA_HEADER_LEN];
    dca_frame_encode_handshake(DCA_MSG_RESPONSE, g_server.enc_type, raw);
    return dcaserver_net_send(sock, raw, sizeof raw);
}

// A refused request gets no response.
int dcaserver_peer_handshake(int sock)
{
    if (dcaserver_receive_request(sock) != 0) {
        log_message(LOG_ERROR, "dcaserver_peer_handshake: REQUEST couldn't Received\n");
        return -1;
    }
    if (dcaserver_send_response(sock) != 0) {
        log_message(LOG_ERROR, "dcaserver_peer_handshake: RESPONSE couldn't Sent\n");
        return -1;
    }
    log_message(LOG_DEBUG, "dcaserver_peer_handshake: peer handshake completed successfully\n");
    return 0;
}

// One DATA message. 0 when the connection may go on (whatever became of the
// record), -1 when it must end.
int dcaserver_receive_data(int sock)
{
    log_message(LOG_DEBUG, "dcaserver_receive_data: Receiving DATA Header\n");
    uint8_t raw[DCA_HEADER_LEN];
    if (dcaserver_net_recv(sock, raw, sizeof raw) != 0)
        return -1;
    dca_header h = dca_frame_decode_data_header(raw);
    if (h.msg_type != DCA_MSG_DATA) {
        log_message(LOG_ERROR, "dcaserver_receive_data: Invalid DATA Header\n");
        return -1;
    }
    // The length comes from the peer: never allocate more than an agent can
    // legitimately send. What follows such a header cannot be told apart
    // from the next message, so the connection ends.
    if (h.data_len > DCA_DATA_MAX) {
        log_message(LOG_ERROR, "dcaserver_receive_data: DATA length %u exceeds the maximum %u\n",
            h.data_len, static_cast<unsigned>(DCA_DATA_MAX));
        return -1;
    }
    // The message's lines go out together once it has been handled.
    log_defer_scope batch;
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[h.data_len > 0 ? h.data_len : 1]);
    if (!buf) {
        log_message(LOG_ERROR, "dcaserver_receive_data: data buffer allocation failed\n");
        return -1;
    }
    log_message(LOG_DEBUG, "dcaserver_receive_data: DATA Header Received\n");
    log_message(LOG_DEBUG, "dcaserver_receive_data: Receiving DATA\n");
    if (dcaserver_net_recv(sock, buf.get(), h.data_len) != 0)
        return -1;
    log_message(LOG_DEBUG, "dcaserver_receive_data: DATA Received\n");
    dcaserver_extract_data(h, buf.get(), h.data_len);
    return 0;
}

// --- decoding -----------------------------------------------------------------

constexpr uint32_t kMaxLogonType = 5;

struct field_texts {
    dca_field field;
    bool required;
    const char* invalid; // no line feed: these lines have always run on
    const char* taken;
};

// In the order of their offsets in the head.
const field_texts FIELD_TEXTS[DCA_FIELD_COUNT] = {
    { DCA_FIELD_USER, true, "dcaserver_extract_data: Invalid user_off:%d",
        "dcaserver_extract_data: Offset: %d ; User: %s\n" },
    { DCA_FIELD_DOMAIN, true, "dcaserver_extract_data: Invalid domain_off:%d",
        "dcaserver_extract_data: Offset: %d ; Domain: %s\n" },
    { DCA_FIELD_GROUP, false, "dcaserver_extract_data: Invalid group_off:%d",
        "dcaserver_extract_data: Offset: %d ; Group: %s\n" },
    { DCA_FIELD_WRKST_NAME, false, "dcaserver_extract_data: Invalid wrkst_name_off: %d",
        "dcaserver_extract_data: Offset: %d ; WrkstName: %s\n" },
    { DCA_FIELD_WRKST_IP, true, "dcaserver_extract_data: Invalid wrkst_ip_off : %d",
        "dcaserver_extract_data: Offset: %d ; WrkstIP: %s\n" },
};

// CreateTime plus the detection interval, kept within the 32-bit range a
// hostile or broken agent could otherwise push it out of.
int32_t expire_after(int32_t create_time)
{
    int64_t t = static_cast<int64_t>(create_time) + logoff_detector_get_interval();
    return t > INT32_MAX ? INT32_MAX : static_cast<int32_t>(t);
}

int file_logon(userinfo_ptr rec)
{
    if (dca_filter_by_ip(*rec, DCA_IPLIST_LOGIN) == 1
        || dca_filter_by_login_authnet(*rec->wrkst_ip) == 0) {
        log_message(LOG_INFO, "dcaserver_extract_data: IP %s found in exclusion list",
            rec->wrkst_ip->c_str());
        return -1;
    }
    // Stored and announced as the pipeline stores a local logon.
    return dca_insert_userinfo_db(std::move(rec));
}

int file_logoff(const userinfo& report)
{
    userinfo_ptr stored;
    if (userinfo_db_get_user_info(*report.user, &stored) != 0 || !stored || !stored->wrkst_ip)
        return 0; // nobody of that name to log off
    const std::string& ip = *stored->wrkst_ip;
    if (dca_filter_by_ip(*stored, DCA_IPLIST_LOGIN) == 1
        || dca_filter_by_ip(*stored, DCA_IPLIST_LOGOFF) == 1 || dca_filter_by_login_authnet(ip) == 0
        || dca_filter_by_logoff_authnet(ip) == 0) {
        log_message(LOG_INFO, "dcaserver_extract_data: IP %s found in exclusion list", ip.c_str());
        return -1;
    }
    stored->flags = USERINFO_LOGOUT;
    wrkstpoll_handle_logoff_req(std::move(stored), 1);
    return 0;
}

} // namespace

int dcaserver_extract_data(const dca_header& hdr, uint8_t* payload, size_t len)
{
    if (hdr.enc_type != DCA_ENC_CLEAR) {
        auto n = static_cast<uint32_t>(len);
        if (len > DCA_DATA_MAX || crypto_decrypt_data(g_server.crypto.get(), payload, &n) != 0) {
            log_message(LOG_ERROR, "dcaserver_extract_data: data decryption failed\n");
            return -1;
        }
    }
    dca_decoded d;
    if (dca_frame_decode_data(payload, len, &d) != 0) {
        log_message(LOG_ERROR,
            "dcaserver_extract_data: DATA of %u bytes dropped: no room for its head\n",
            static_cast<unsigned>(len));
        return -1;
    }

    userinfo_ptr rec = userdb_allocate_userinfo();
    if (!rec) {
        log_message(LOG_ERROR, "dcaserver_extract_data: userinfo allocation failed\n");
        return -1;
    }
    rec->create_time = static_cast<int32_t>(time(nullptr));
    rec->expire_time = expire_after(d.head.create_time);
    log_message(LOG_DEBUG, "dcaserver_extract_data: CreateTime: %d\n", d.head.create_time);
    log_message(LOG_DEBUG, "dcaserver_extract_data: ExpireTime: %d\n", d.head.expire_time);
    log_message(
        LOG_DEBUG, "dcaserver_extract_data: LogonType: %d\n", static_cast<int>(d.head.logon_type));
    if (d.head.logon_type > kMaxLogonType) {
        log_message(LOG_ERROR, "dcaserver_extract_data:Invalid LogonType: %d\n",
            static_cast<int>(d.head.logon_type));
        return -1;
    }
    rec->logon_type = d.head.logon_type;
    rec->flags = d.head.flags;
    log_message(LOG_DEBUG, "dcaserver_extract_data: Flags: %d\n", rec->flags);

    for (const field_texts& ft : FIELD_TEXTS) {
        dca_string_status st = d.status[ft.field];
        int32_t off = d.head.off[ft.field];
        if (st == DCA_STR_OK) {
            log_message(LOG_DEBUG, ft.taken, off, d.text[ft.field].c_str());
            dca_frame_field(*rec, ft.field) = std::move(d.text[ft.field]);
        } else if (ft.required) {
            log_message(LOG_ERROR, ft.invalid, off);
            return -1;
        } else {
            // An optional string the agent did not have is routine; anything
            // else in its offset is not.
            log_message(st == DCA_STR_ABSENT ? LOG_DEBUG : LOG_ERROR, ft.invalid, off);
        }
    }

    if (dca_filter_by_username(*rec) == 1) {
        log_message(LOG_INFO, "dcaserver_extract_data: User %s found in exclusion list\n",
            rec->user->c_str());
        return -1;
    }
    if (rec->flags == USERINFO_LOGOFF_REPORT)
        return file_logoff(*rec);
    return file_logon(std::move(rec));
}

int dcaserver_init(uint16_t port)
{
    if (g_server.initialized.load()) {
        log_message(LOG_ERROR, "dcaserver_init: DCA Server is already Initialized\n");
        return -1;
    }
    // dcaserver_crypto_init
    g_server.crypto.reset(crypto_open());
    if (!g_server.crypto) {
        log_message(LOG_ERROR, "dcaserver_crypto_init: crypto handle couldnt initialized\n");
        return -1;
    }
    // dcaserver_net_init
    if (port == 0) {
        port = DCASERVER_DEFAULT_PORT;
        log_message(LOG_NOTICE, "dcaserver_net_init: server port set to default: %d\n", port);
    }
    g_server.listener.reset(net_init(nullptr, port, 1));
    if (!g_server.listener) {
        log_message(LOG_ERROR, "dcaserver_net_init: network context couldnt initialized\n");
        g_server.crypto.reset();
        return -1;
    }
    if (net_open(g_server.listener.get(), NET_TCP) != 0) {
        g_server.listener.reset();
        g_server.crypto.reset();
        return -1;
    }
    {
        std::lock_guard<std::mutex> lock(g_server.table_lock);
        g_server.stopping = false;
        g_server.table.count = 0;
        g_server.live.clear();
    }
    g_server.initialized.store(true);
    return 0;
}

void dcaserver_fini()
{
    if (!g_server.initialized.load())
        return;
    {
        std::unique_lock<std::mutex> lock(g_server.table_lock);
        g_server.stopping = true;
        for (int sock : g_server.live)
            shutdown(sock, SHUT_RDWR);
        // Wakes the accept task: a listening socket shut down fails accept.
        shutdown(g_server.listener->sock, SHUT_RDWR);
        g_server.tasks_done.wait(lock, [] { return g_server.tasks == 0; });
        g_server.table.count = 0;
    }
    g_server.initialized.store(false);
    g_server.listener.reset();
    g_server.crypto.reset();
}

void dcaserver_thread(void*)
{
    {
        std::lock_guard<std::mutex> lock(g_server.table_lock);
        if (!g_server.initialized.load() || g_server.stopping)
            return;
        ++g_server.tasks;
        g_server.table.count = 0;
    }
    for (;;) {
        struct sockaddr_in peer { };
        socklen_t peer_len = sizeof peer;
        int sock
            = net_accept(g_server.listener.get(), reinterpret_cast<sockaddr*>(&peer), &peer_len);
        std::unique_lock<std::mutex> lock(g_server.table_lock);
        if (g_server.stopping) {
            if (sock >= 0)
                close(sock);
            break;
        }
        if (sock < 0) {
            lock.unlock();
            std::this_thread::sleep_for(kAcceptRetryPause);
            continue;
        }
        uint32_t addr = peer.sin_addr.s_addr;
        log_message(LOG_DEBUG, "dcaserver_thread: Client IP: %s Port: %d\n",
            addr_text(addr).c_str(), ntohs(peer.sin_port));

        int old_sock = -1;
        int rc = agent_conn_table_insert(addr, sock, &old_sock);
        if (rc == 1) {
            log_message(LOG_ERROR,
                "dcaserver_thread: A previous agent connection still present on socket "
                "%u!!! Will close previous connection\n",
                static_cast<unsigned>(old_sock));
            // The older connection's task owns that socket and closes it
            // itself: shutting it down here ends its receive at once, and
            // the descriptor cannot be reused while that task may still
            // look at it. (It is still open now: a task leaves the table
            // under this lock before it closes its socket.)
            shutdown(old_sock, SHUT_RDWR);
            log_message(LOG_INFO,
                "dcaserver_thread: Removed connection from hash, current connections %d\n",
                g_server.table.count);
        } else if (rc == 0) {
            log_message(LOG_INFO,
                "dcaserver_thread: First connection for this agent, current connections %d\n",
                g_server.table.count);
        } else {
            log_message(LOG_ERROR,
                "dcaserver_thread: Hash operation failed, current connections %d!!!\n",
                g_server.table.count);
        }
        g_server.live.push_back(sock);
        ++g_server.tasks;
        lock.unlock();

        auto* arg = new (std::nothrow) dcaserver_agent { addr, sock };
        if (arg != nullptr && threadpool_run(dcaserver_handle_client, arg, kRunAtTail) == 0)
            continue;
        delete arg;
        log_message(LOG_ERROR, "dcaserver_thread: no free thread available\n");
        lock.lock();
        if (agent_conn_table_release(addr, sock) == 0)
            log_message(LOG_INFO,
                "dcaserver_thread: Removed connection from hash, current connections %d\n",
                g_server.table.count);
        else
            log_message(LOG_ERROR, "dcaserver_thread: Failed to remove connection from hash!!!\n");
        live_remove(sock);
        task_ended();
        lock.unlock();
        close(sock);
    }
    std::lock_guard<std::mutex> lock(g_server.table_lock);
    task_ended();
}

void dcaserver_handle_client(void* arg)
{
    std::unique_ptr<dcaserver_agent> agent(static_cast<dcaserver_agent*>(arg));
    const int sock = agent->sock;
    const bool shook = dcaserver_peer_handshake(sock) == 0;
    if (shook) {
        while (dcaserver_receive_data(sock) == 0) { }
        log_message(LOG_DEBUG, "dcaserver_handle_client: terminating connection to peer\n");
    } else {
        log_message(LOG_ERROR, "dcaserver_handle_client: peer handshake failed\n");
    }

    std::unique_lock<std::mutex> lock(g_server.table_lock);
    // Leave the table while the socket is still open: its number cannot
    // then belong to a newer connection of the same agent.
    int stored = agent_conn_table_lookup(agent->addr);
    if (stored >= 0 && stored != sock) {
        log_message(LOG_DEBUG,
            "dcaserver_handle_client: Must not remove connection from hash, new socket %d "
            "already present, current connections %d\n",
            stored, g_server.table.count);
    } else if (agent_conn_table_remove(agent->addr) == 0) {
        log_message(LOG_INFO,
            "dcaserver_handle_client: Removed connection from hash, current connections %d\n",
            g_server.table.count);
    } else {
        log_message(
            LOG_ERROR, "dcaserver_handle_client: Failed to remove connection from hash!!!\n");
    }
    live_remove(sock);
    close(sock);
    task_ended();
}

int dcaserver_agent_count()
{
    std::lock_guard<std::mutex> lock(g_server.table_lock);
    return g_server.table.count;
}
