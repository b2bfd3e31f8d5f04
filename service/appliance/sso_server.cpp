/*
 * Serves the UDP requests that appliances send to this service. tsso_server_init creates and opens
 * the socket in one module-wide context. SSO_server_thread then receives each datagram,
 * SSO_server_RecvReqFerrow reduces the sender to its address text, and SSO_server_handle_datagram
 * checks the sender and the length field before dispatching on the message code. The handlers
 * change appliance states and the active-appliance file through the client and send the active
 * reply. They also turn user-table entries into logon records for one appliance via
 * SSO_server_enqueue_update_req, or hand unanswered workstation polls to a thread-pool job.
 */
#include "service/appliance/sso_server.h"

#include <atomic>
#include <cerrno>

#include "service/appliance/ferrow_update_queue.h"
#include "service/appliance/sso_client.h"
#include "service/appliance/sso_message.h"
#include "service/core/log.h"
#include "service/core/net.h"
#include "service/core/strutil.h"
#include "service/core/threadpool.h"
#include "service/logoff/wrkstpoll.h"
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

constexpr int RUN_AT_TAIL = 1;

// Holds the socket context and the port announced in active replies. net is empty until
// tsso_server_net_init succeeds, and empty again after tsso_server_net_fini.
struct sso_server_module {
    net_handle_ptr net; // the request socket's context
    std::atomic<uint16_t> port { TSSO_SERVER_DEFAULT_PORT };
};

sso_server_module& module()
{
    // Allocated on first use and never deleted, so it is not destroyed at exit while a pool thread
    // may still use it.
    static sso_server_module* m = new sso_server_module;
    return *m;
}

// Room for a burst of requests (many appliances asking at once, say after
// a restart) while the server thread is busy: the default buffer holds a
// few hundred small datagrams and the kernel drops the rest.
constexpr int REQUEST_RCVBUF_BYTES = 4 << 20;

// Asks for REQUEST_RCVBUF_BYTES. The kernel caps SO_RCVBUF at
// net.core.rmem_max; past that, SO_RCVBUFFORCE works for a privileged
// process, otherwise the capped size stays. Logs the size in effect (as the
// kernel reports it: twice the size asked for, bookkeeping included).
void size_receive_buffer(int sock)
{
    int want = REQUEST_RCVBUF_BYTES;
    int got = 0;
    socklen_t len = sizeof got;
    setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &want, sizeof want);
    // The kernel reports twice the size it granted, so anything below 2 * 4 MiB means the request
    // was capped and the forced size is tried. The setsockopt results are not checked; only the
    // logged size tells the outcome.
    if (getsockopt(sock, SOL_SOCKET, SO_RCVBUF, &got, &len) == 0 && got < 2 * want) {
        setsockopt(sock, SOL_SOCKET, SO_RCVBUFFORCE, &want, sizeof want);
        // The first getsockopt overwrote len, so it is reset before the second read.
        len = sizeof got;
        getsockopt(sock, SOL_SOCKET, SO_RCVBUF, &got, &len);
    }
    log_message(LOG_INFO, "tsso_server_net_open: receive buffer %d bytes (asked for %d)\n", got,
        want);
}

// The sender's address without its port.
bool sender_text(const sockaddr_in& from, socklen_t len, std::string* out)
{
    char text[64];
    // text_len goes in as the room in text and is used afterwards as the length of the text.
    size_t text_len = sizeof text;
    if (convert_netaddr_to_str(reinterpret_cast<const sockaddr*>(&from), len, text, &text_len) != 0)
        return false;
    std::string s(text, text_len);
    size_t colon = s.find(':');
    if (colon != std::string::npos)
        s.resize(colon);
    *out = std::move(s);
    return true;
}

} // namespace

int tsso_server_net_init(uint16_t port, const char* address)
{
    sso_server_module& m = module();
    // A second init fails and keeps the existing socket; tsso_server_net_fini must come first.
    if (m.net) {
        log_message(LOG_ERROR, "tsso_server_net_init: network context already initialized\n");
        return -1;
    }
    if (port == 0) {
        log_message(LOG_INFO, "tsso_server_net_init: server port set to default\n");
        port = TSSO_SERVER_DEFAULT_PORT;
    }
    net_handle_ptr h(net_init(address, port, 1));
    if (!h) {
        log_message(LOG_ERROR, "tsso_server_net_init: network context couldnt initialized\n");
        return -1;
    }
    net_set_recv_timeout(h.get(), 0, 0); // the server waits for requests without limit
    m.net = std::move(h);
    // The port is stored only on success, so a failed init leaves the previous value.
    m.port = port;
    log_message(LOG_INFO, "tsso_server_net_init: network context initialized\n");
    return 0;
}

int tsso_server_net_open()
{
    sso_server_module& m = module();
    if (!m.net) {
        log_message(LOG_ERROR, "tsso_server_net_open: network context is not initialized yet\n");
        return -1;
    }
    if (net_open(m.net.get(), NET_UDP) != 0)
        return -1;
    // The receive buffer is sized only once the socket is open.
    size_receive_buffer(m.net->sock);
    return 0;
}

int tsso_server_net_close()
{
    sso_server_module& m = module();
    if (!m.net) {
        log_message(LOG_ERROR, "tsso_server_net_close: network context is not initialized yet\n");
        return -1;
    }
    // The context stays set, so a new init still refuses until tsso_server_net_fini.
    net_close(m.net.get());
    return 0;
}

int tsso_server_net_fini()
{
    sso_server_module& m = module();
    if (!m.net) {
        log_message(LOG_ERROR, "tsso_server_net_fini: network context is not initialized yet\n");
        return -1;
    }
    m.net.reset();
    m.port = TSSO_SERVER_DEFAULT_PORT;
    return 0;
}

int tsso_server_net_recvfrom(void* buf, size_t size, struct sockaddr* from, socklen_t* from_len)
{
    sso_server_module& m = module();
    if (!m.net) {
        log_message(
            LOG_ERROR, "tsso_server_net_recvfrom: network context is not initialized yet\n");
        return -1;
    }
    return net_recvfrom(m.net.get(), buf, size, from, from_len);
}

int tsso_server_init(uint16_t port)
{
    if (tsso_server_net_init(port, nullptr) != 0)
        return -1;
    if (tsso_server_net_open() != 0) {
        // Undoes the init so that a later tsso_server_init can try again.
        tsso_server_net_fini();
        return -1;
    }
    return 0;
}

uint16_t tsso_server_get_port()
{
    return module().port.load();
}

void SSO_server_thread(void*)
{
    for (;;) {
        if (!module().net)
            return; // nothing to serve; never spin on a missing socket
        // A result of 0 is a failed receive or a rejected datagram; it is logged and the loop
        // waits for the next one.
        if (SSO_server_RecvReqFerrow() == 0)
            log_message(LOG_ERROR, "SSO_server_thread: SSO_server Receive Request Failed\n");
    }
}

int SSO_server_RecvReqFerrow()
{
    // A datagram longer than 512 bytes is cut to the buffer. The length field check later rejects
    // it when its field says more than arrived.
    uint8_t buf[SSO_REQUEST_MAX];
    sockaddr_in from {};
    socklen_t from_len = sizeof from;
    int n
        = tsso_server_net_recvfrom(buf, sizeof buf, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
        log_message(LOG_ERROR, "SSO_server_RecvReqFerrow: receive failed: %d\n", errno);
        return 0;
    }
    // A zero-length datagram also counts as a failure.
    if (n == 0) {
        log_message(LOG_ERROR, "SSO_server_RecvReqFerrow: connection closed\n");
        return 0;
    }
    size_t len = static_cast<size_t>(n);
    if (len < SSO_HEADER_LEN) {
        log_message(
            LOG_ERROR, "SSO_server_RecvReqFerrow: datagram truncated, bytes received: %d\n", n);
        return 0;
    }
    std::string sender;
    if (!sender_text(from, from_len, &sender)) {
        log_message(
            LOG_ERROR, "SSO_server_RecvReqFerrow: net address to string conversion failed\n");
        return 0;
    }
    return SSO_server_handle_datagram(buf, len, sender);
}

int SSO_server_handle_datagram(const uint8_t* buf, size_t len, const std::string& sender)
{
    // Checked again so a direct call with a short buffer is rejected the same way.
    if (len < SSO_HEADER_LEN) {
        log_message(LOG_ERROR, "SSO_server_RecvReqFerrow: datagram truncated, bytes received: %d\n",
            static_cast<int>(len));
        return 0;
    }
    const int n = static_cast<int>(len);
    uint8_t code = buf[0];
    log_message(LOG_INFO, "SSO_server_RecvReqFerrow: received message code %d\n", code);

    // A datagram from an unregistered sender is dropped but returns 1, so the thread does not log
    // it as a receive failure.
    if (SSOclient_find_ferrownode(sender) == nullptr) {
        log_message(
            LOG_ERROR, "SSO_server_RecvReqFerrow: Ferrow '%s' is not Registered\n", sender.c_str());
        return 1;
    }
    // The length field may not promise more bytes than arrived: a field of 40 with 30 bytes
    // received is rejected. Extra bytes beyond the announced length are accepted.
    if (sso_message_header_length(buf, len) > n) {
        log_message(LOG_ERROR, "SSO_server_RecvReqFerrow: incomplete request message received\n");
        return 0;
    }

    uint8_t type = 0;
    std::string value;
    switch (code) {
    case SSO_MSG_WRKSTPOLL: {
        // At most 31 value bytes are kept, up to the first NUL.
        if (sso_message_read_item(buf, len, SSO_WRKST_IP_MAX, &type, &value) != 0) {
            // The item's length byte promises more than arrived.
            log_message(
                LOG_ERROR, "SSO_server_RecvReqFerrow: incomplete request message received\n");
            return 0;
        }
        if (type != SSO_ITEM_REQ_WRKST_IP) {
            log_message(LOG_ERROR, "SSO_server_RecvReqFerrow: Invalid TLV Type: %d\n", type);
            // A wrong item type is logged and ignored with a result of 1, unlike a truncated item,
            // which returns 0.
            break;
        }
        // The address goes on to the table, the polling job and the logs: only
        // a dotted IPv4 address is taken.
        uint32_t ip = 0;
        if (!str_to_ipv4(value, &ip)) {
            log_message(LOG_ERROR, "SSO_server_RecvReqFerrow: Invalid Workstation IP received\n");
            break;
        }
        SSO_server_handle_wrkstpoll_req(sender, value);
        break;
    }
    case SSO_MSG_GETALLUSERS:
        SSO_server_handle_getallusers_req(sender);
        break;
    case SSO_MSG_LOGOUT_REQ: {
        // Up to 255 bytes of the address list are kept.
        if (sso_message_read_item(buf, len, SSO_ADDRESS_LIST_MAX, &type, &value) != 0) {
            log_message(
                LOG_ERROR, "SSO_server_RecvReqFerrow: incomplete request message received\n");
            return 0;
        }
        if (type != SSO_ITEM_REQ_ADDRESS_LIST) {
            log_message(LOG_ERROR,
                "SSO_server_RecvReqFerrow: Invalid TLV Type: %d, CSV HOST IPs missing\n", type);
            break;
        }
        log_message(LOG_INFO, "SSO_server_RecvReqFerrow: Logout Request, LEN:%d, CSV IPs (%s)\n",
            static_cast<int>(value.size()), value.c_str());
        // The table accepts only a list of quoted dotted addresses; anything
        // else deletes nothing.
        userinfo_db_delete_logout_users(value);
        break;
    }
    case SSO_MSG_IS_ACTIVE:
        SSO_server_handle_active_request(sender);
        break;
    case SSO_MSG_LIVE_NACK:
    case SSO_MSG_LIVE_OFF:
        SSO_server_handle_response(sender, code);
        break;
    default:
        log_message(
            LOG_ERROR, "SSO_server_RecvReqFerrow: Invalid Request Message Code: %d\n", code);
        break;
    }
    // Every datagram that reached dispatch returns 1, whether it was acted on or ignored.
    return 1;
}

int SSO_server_handle_wrkstpoll_req(const std::string& from, const std::string& wrkst_ip)
{
    log_message(LOG_INFO, "SSO_server_handle_wrkstpoll_req: Request Type: Workstation-Poll\n");
    // Looked up again so the handler also works when called on its own.
    ferrow_node* node = SSOclient_find_ferrownode(from);
    if (node == nullptr) {
        log_message(LOG_ERROR, "SSO_server_handle_wrkstpoll_req: Ferrow '%s' is not Registered\n",
            from.c_str());
        return -1;
    }
    // A poll from an appliance in state 0 makes it active: the active-collector count rises by 2 -
    // 0 = 2 and the file is rewritten.
    if (node->state.load() == FERROW_STATE_NONE) {
        SSOclient_set_ferrow_state(node, FERROW_STATE_ACTIVE);
        SSOclient_queue_active_ferrow_file_update();
    }
    // Only a result of 1 goes on: a filtered address (0) and an address the filter cannot read
    // (-1) both end here.
    if (SSOclient_filter_Ferrow_subnet(node, wrkst_ip.c_str()) != 1) {
        log_message(LOG_INFO,
            "SSO_server_handle_wrkstpoll_req: poll req for '%s' from '%s' filtered out\n",
            wrkst_ip.c_str(), from.c_str());
        return -1;
    }
    // The poll record is built before the table is asked, but it is submitted only when no known
    // user matches.
    userinfo_ptr req = userdb_allocate_userinfo();
    if (!req)
        return -1;
    req->ferrow_node = node;
    req->wrkst_ip = wrkst_ip;
    req->flags = USERINFO_POLL_REQUEST;
    log_message(
        LOG_INFO, "SSO_server_handle_wrkstpoll_req: Workstation IP: %s\n", wrkst_ip.c_str());

    userdb_callback_ctx ctx;
    ctx.node = node;
    // For each known user at the address, the callback queues a logon for this node alone. A
    // negative result is a failure, and a positive one counts as matched.
    int found = userinfo_db_process_known(wrkst_ip, SSO_server_enqueue_update_req, &ctx);
    if (found < 0) {
        log_message(
            LOG_ERROR, "SSO_server_handle_wrkstpoll_req: userinfo existance check failed\n");
        return -1;
    }
    if (found > 0) {
        log_message(LOG_INFO, "SSO_server_handle_wrkstpoll_req: matched userinfo found\n");
        // The queued logons answer the poll, so req is not submitted.
        return 0;
    }
    log_message(LOG_INFO, "SSO_server_handle_wrkstpoll_req: no matched userinfo found\n");
    // The record is handed over as the job argument of wrkstpoll_workerthread.
    void* job = userinfo_to_job(std::move(req));
    if (threadpool_run(wrkstpoll_workerthread, job, RUN_AT_TAIL) != 0) {
        userinfo_from_job(job); // still ours: free it
        log_message(LOG_ERROR, "SSO_server_handle_wrkstpoll_req: callback submition failed\n");
        return -1;
    }
    log_message(LOG_INFO, "SSO_server_handle_wrkstpoll_req: callback submitted\n");
    return 0;
}

int SSO_server_handle_getallusers_req(const std::string& from)
{
    log_message(LOG_INFO, "SSO_server_handle_getallusers_req: Request Type: GetAllUsers\n");
    log_message(LOG_INFO, "SSO_server_handle_getallusers_req: Request received from Ferrow: %s\n",
        from.c_str());
    ferrow_node* node = SSOclient_find_ferrownode(from);
    if (node == nullptr) {
        log_message(LOG_ERROR, "SSO_server_handle_getallusers_req: Ferrow '%s' is not Registered\n",
            from.c_str());
        return -1;
    }
    userdb_callback_ctx ctx;
    ctx.node = node;
    // Every stored user is queued as a logon for this appliance alone; only a negative table
    // result counts as failure.
    return userinfo_db_process_all(SSO_server_enqueue_update_req, &ctx) < 0 ? -1 : 0;
}

int SSO_server_handle_transit_time_user_req(ferrow_node* node)
{
    if (node == nullptr)
        return -1;
    log_message(LOG_INFO,
        "SSO_server_handle_transit_time_user_req: Request received from Ferrow: %s\n",
        node->address.c_str());
    userdb_callback_ctx ctx;
    ctx.node = node;
    // The table picks the users; each goes through the same callback, so each is queued for this
    // node only.
    return userinfo_db_process_transit_time_user(SSO_server_enqueue_update_req, &ctx) < 0 ? -1 : 0;
}

int SSO_server_handle_active_request(const std::string& from)
{
    int result = 0;
    ferrow_node* node = SSOclient_find_ferrownode(from);
    if (node != nullptr) {
        log_message(LOG_ERROR,
            "SSO_server_handle_active_request:  IS_ACTIVE received from appliance %s\n",
            from.c_str());
        uint8_t reply[16];
        // 16 bytes hold any reply: at most 8 + 5 digits = 13.
        int n = sso_message_encode_active_reply(tsso_server_get_port(), reply, sizeof reply);
        // The state becomes 2 before the send, so the node stays active and the recent-users job
        // is queued even when the reply fails.
        SSOclient_set_ferrow_state(node, FERROW_STATE_ACTIVE);
        // To the appliance's configured port, never back to the request's
        // source port.
        if (n < 0 || net_send(node->endpoint.get(), reply, static_cast<size_t>(n)) != 1) {
            log_message(
                LOG_ERROR, "SSO_server_handle_active_request: Sending Active message failed\n");
            result = -1;
        }
        // Queues the recent users as logons for this node unless such a job is already waiting;
        // its result is not checked.
        SSOclient_queue_transit_time_job(node);
    } else {
        log_message(LOG_ERROR, "SSO_server_handle_active_request: Appliance %s not is list\n",
            from.c_str());
        result = -1;
    }
    // The file rewrite is queued in both branches, also when the sender is unknown.
    SSOclient_queue_active_ferrow_file_update();
    return result;
}

int SSO_server_handle_response(const std::string& from, int code)
{
    ferrow_node* node = SSOclient_find_ferrownode(from);
    if (node == nullptr) {
        log_message(
            LOG_ERROR, "SSO_server_handle_response: Appliance %s not registered\n", from.c_str());
        return -1;
    }
    // live-nack sets state 0 and live-off sets state 1. The count changes by new minus old:
    // live-nack from an active node lowers it by 2.
    if (code == SSO_MSG_LIVE_NACK) {
        log_message(LOG_INFO, "SSO_server_handle_response: received live_nack\n");
        SSOclient_set_ferrow_state(node, FERROW_STATE_NONE);
    } else if (code == SSO_MSG_LIVE_OFF) {
        log_message(LOG_INFO, "SSO_server_handle_response: received live_off\n");
        SSOclient_set_ferrow_state(node, FERROW_STATE_PASSIVE);
    } else {
        // Any other code changes nothing and queues no file rewrite.
        return -1;
    }
    SSOclient_queue_active_ferrow_file_update();
    return 0;
}

void SSO_server_enqueue_update_req(userdb_callback_ctx* ctx)
{
    if (ctx == nullptr) {
        log_message(LOG_ERROR, "SSO_server_enqueue_update_req: invalid callback data\n");
        return;
    }
    // The slot holds the table's record for this call and is empty when there is none.
    if (!ctx->slot) {
        log_message(LOG_ERROR, "SSO_server_enqueue_update_req: Result Data is not Initialized\n");
        return;
    }
    // Moving the record out empties the slot, so each record is queued at most once. With no node,
    // the record is not queued.
    userinfo_ptr rec = std::move(ctx->slot);
    if (ctx->node == nullptr) {
        log_message(LOG_ERROR, "SSO_server_update_Ferrow: Invalid Ferrow Node Handle\n");
        return;
    }
    // The record is tied to this node and marked as a logon, so the sender delivers it to that
    // appliance only.
    rec->ferrow_node = ctx->node;
    rec->flags = USERINFO_LOGON;
    if (ferrow_update_queue_enqueue(rec) == 0)
        log_message(LOG_DEBUG,
            "SSO_server_enqueue_update_req: user logon request enqueued to Ferrow Update Queue\n");
    else
        log_message(LOG_ERROR,
            "SSO_server_enqueue_update_req: user logon request couldnt enqueued to Ferrow Update "
            "Queue\n");
}
