/*
 * Sends user logon and logout updates, and heartbeats, as UDP datagrams to a list of appliance
 * nodes built once by SSOclient_init. The sender loop takes records from the update queue and
 * passes each to the record's own node, or to every node not in state NONE whose authnet subnets
 * hold the workstation address. SSOclient_set_ferrow_state keeps a running sum of all node states.
 * Every loop and queued job is counted, and SSOclient_fini stops them and waits for the count to
 * reach zero before it frees the nodes they point at.
 */
#include "service/appliance/sso_client.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/event/event.h"
#include "service/appliance/ferrow_update_queue.h"
#include "service/appliance/sso_message.h"
#include "service/appliance/sso_server.h"
#include "service/core/log.h"
#include "service/core/strutil.h"
#include "service/core/threadpool.h"

namespace {

constexpr const char* ACTIVE_FILE_NAME = "active-appliance.log";
// Limit checked in init; the name adds 21 characters, so a base directory of 1002 characters gives
// exactly 1023 and passes, while one of 1003 is rejected.
constexpr size_t ACTIVE_FILE_PATH_MAX = 1023;
constexpr int RUN_AT_TAIL = 1;

struct sso_client_module {
    bool initialised = false;
    // Each node's next pointer also links them in this order; every walk over the appliances
    // starts at the front node and follows next.
    std::vector<std::unique_ptr<ferrow_node>> nodes; // owns; list order
    // Sum of every node's state, kept by update_active_status; zero when no node has a state other
    // than NONE.
    std::atomic<uint16_t> g_is_active_collector { 0 };

    std::mutex file_lock; // one rewrite of the active-appliance file at a time
    std::string file_path;

    // Loops and jobs of this module that are queued or running; fini waits
    // for them before it frees the nodes they use.
    std::mutex tasks_mu;
    std::condition_variable tasks_cv;
    int tasks = 0;
    std::atomic<bool> stopping { false };
    // Lets fini send a wake-up record only when the sender may be blocked in the queue's unlimited
    // wait.
    std::atomic<bool> sender_running { false };
    platform_event_ptr stop; // manual reset: ends every wait of the module

    // Interval for the heartbeat, transit delay and empty-queue pause; SSOclient_set_intervals_ms
    // raises any value below 1 to 1.
    std::atomic<int> heartbeat_ms { 30000 };
    std::atomic<int> transit_delay_ms { 30000 };
    std::atomic<int> empty_queue_pause_ms { 10000 };
};

sso_client_module& module()
{
    // Never destroyed: pool threads may still run when statics go away.
    static sso_client_module* m = new sso_client_module;
    return *m;
}

void task_begin()
{
    sso_client_module& m = module();
    std::lock_guard<std::mutex> lk(m.tasks_mu);
    ++m.tasks;
}

// The last task to end wakes SSOclient_fini, which waits for the count to reach zero.
void task_end()
{
    sso_client_module& m = module();
    std::lock_guard<std::mutex> lk(m.tasks_mu);
    if (--m.tasks == 0)
        m.tasks_cv.notify_all();
}

// Marks a loop or job as running for its whole body; pool jobs are counted
// from the moment they are queued (see queue_job), loops from their start.
struct task_scope {
    // Pass false only in a job started through queue_job, which has already counted it; the
    // destructor always ends one task either way.
    explicit task_scope(bool begin)
    {
        if (begin)
            task_begin();
    }
    ~task_scope() { task_end(); }
    task_scope(const task_scope&) = delete;
    task_scope& operator=(const task_scope&) = delete;
};

// Waits ms milliseconds or until the module stops. Returns false on stop.
bool pause_ms(int ms)
{
    sso_client_module& m = module();
    if (m.stopping.load())
        return false;
    // Before init or after fini there is no stop event, so this sleep runs its full time and stop
    // cannot cut it short.
    if (!m.stop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return true;
    }
    // The manual-reset stop event stays set, so after fini every later pause returns false at
    // once; only a full timeout without stop returns true.
    return event_wait(m.stop.get(), ms) == EVENT_TIMEOUT && !m.stopping.load();
}

int queue_job(threadpool_fn fn, void* arg)
{
    // Counted before queuing, so fini cannot see zero while a job sits queued but not yet started;
    // the count is undone if the pool refuses it.
    task_begin();
    if (threadpool_run(fn, arg, RUN_AT_TAIL) != 0) {
        task_end();
        return -1;
    }
    return 0;
}

const char* text_or_null(const std::optional<std::string>& s)
{
    return s ? s->c_str() : "(null)";
}

// Appends a node for an opened endpoint, keeping list order.
void SSOclient_add_ferrownode(net_handle_ptr endpoint, const ferrow_entry& entry)
{
    sso_client_module& m = module();
    auto node = std::make_unique<ferrow_node>();
    node->endpoint = std::move(endpoint);
    node->address = entry.name;
    // Port 0 stands for the default appliance port.
    node->port = entry.port == 0 ? FERROW_DEFAULT_PORT : entry.port;
    node->subnets = entry.subnets;
    // The vector holds unique_ptrs, so node addresses stay fixed when it grows and the next
    // pointers stay valid.
    if (!m.nodes.empty())
        m.nodes.back()->next = node.get();
    m.nodes.push_back(std::move(node));
}

int send_datagram(ferrow_node* node, const uint8_t* data, size_t len)
{
    // net_send returning 1 means success here; any other result becomes -1.
    return net_send(node->endpoint.get(), data, len) == 1 ? 0 : -1;
}

// Encodes rec once; logs the reason when the record cannot be sent.
int encode_for_send(const userinfo& rec, uint8_t* buf, size_t size)
{
    // Returns the datagram length or a negative SSO_ENC code; each known code is logged here, once
    // per record.
    int n = sso_message_encode_update(rec, buf, size);
    switch (n) {
    case SSO_ENC_BAD_FLAGS:
        log_message(LOG_ERROR, "SSOclient_update_Ferrow: userinfo flag invalid\n");
        break;
    case SSO_ENC_LOGON_TYPE:
        log_message(LOG_ERROR, "SSOclient_update_Ferrow: logon type value is too big\n");
        break;
    case SSO_ENC_TOO_LONG:
        log_message(LOG_ERROR, "SSOclient_update_Ferrow: packet size is too long\n");
        break;
    case SSO_ENC_NO_ROOM:
        log_message(LOG_ERROR, "SSOclient_update_Ferrow: Memory Allocation Failed\n");
        break;
    default:
        break;
    }
    return n;
}

} // namespace

int SSOclient_init(const std::vector<ferrow_entry>& appliances, const std::string& base_dir)
{
    sso_client_module& m = module();
    log_message(LOG_DEBUG, "SSOclient_thread: SSO Client Init\n");
    if (m.initialised) {
        log_message(LOG_ERROR, "SSOclient_init: SSO Client already Initialized\n");
        return -1;
    }
    // Without a directory (tools) there is no active-appliance file.
    std::string path = base_dir.empty() ? std::string() : base_dir + "/" + ACTIVE_FILE_NAME;
    if (path.size() > ACTIVE_FILE_PATH_MAX) {
        log_message(LOG_ERROR, "SSOclient_init: active appliance file path is too long\n");
        return -1;
    }
    m.file_path = std::move(path);
    // Manual reset, so one event_set in fini ends every current and later pause.
    m.stop = event_create(true, false);
    m.stopping = false;
    m.g_is_active_collector = 0;
    // An appliance whose endpoint cannot be opened is left out and init still succeeds, so nodes
    // may be fewer than entries, or none at all.
    for (const ferrow_entry& entry : appliances) {
        net_handle_ptr endpoint = SSOclient_ferrow_init(entry.port, entry.name);
        if (endpoint)
            SSOclient_add_ferrownode(std::move(endpoint), entry);
    }
    m.initialised = true;
    return 0;
}

void SSOclient_fini()
{
    sso_client_module& m = module();
    if (!m.initialised)
        return;
    // The flag is set before the event, so every waiter woken by it sees stopping.
    m.stopping = true;
    if (m.stop)
        event_set(m.stop.get());
    // The sender may be blocked in dequeue with no time limit; an empty record wakes it, and it
    // drops that record when it sees stopping.
    if (m.sender_running.load()) {
        userinfo_ptr wake = userdb_allocate_userinfo();
        if (wake)
            ferrow_update_queue_enqueue(wake);
    }
    {
        std::unique_lock<std::mutex> lk(m.tasks_mu);
        m.tasks_cv.wait(lk, [&m] { return m.tasks == 0; });
    }
    // Nodes are freed only once no loop or job runs, because transit jobs and the queue's records
    // hold raw node pointers.
    m.nodes.clear();
    m.g_is_active_collector = 0;
    m.file_path.clear();
    m.stop.reset();
    m.initialised = false;
}

net_handle_ptr SSOclient_ferrow_init(uint16_t port, const std::string& address)
{
    if (port == 0)
        port = FERROW_DEFAULT_PORT;
    if (address.empty()) {
        log_message(LOG_ERROR, "SSOclient_ferrow_init: Ferrow Logon Server IP is NULL\n");
        return nullptr;
    }
    net_handle_ptr h(net_init(address.c_str(), port, 0));
    if (!h) {
        log_message(LOG_ERROR,
            "SSOclient_ferrow_init: network initialization failed for Ferrow: %s:%d\n",
            address.c_str(), port);
        return nullptr;
    }
    if (net_open(h.get(), NET_UDP) != 0) {
        log_message(LOG_ERROR,
            "SSOclient_ferrow_init: network connection failed for Ferrow: %s:%d\n", address.c_str(),
            port);
        return nullptr;
    }
    return h;
}

int SSOclient_filter_Ferrow_subnet(const ferrow_node* node, const char* address)
{
    if (node == nullptr)
        return -1;
    if (node->subnets.empty()) {
        log_message(LOG_DEBUG,
            "SSOclient_filter_Ferrow_subnet: authnet not specified, send request to Ferrow\n");
        return 1;
    }
    uint32_t ip = 0;
    if (address == nullptr || !str_to_ipv4(address, &ip)) {
        log_message(LOG_ERROR,
            "SSOclient_filter_Ferrow_subnet: ip string to address translation failed: %d\n",
            EINVAL);
        return -1;
    }
    for (const authnet_entry& net : node->subnets) {
        if ((ip & net.mask) == net.network)
            return 1;
    }
    log_message(LOG_DEBUG, "SSOclient_filter_Ferrow_subnet: Workstation  filtered out\n");
    return 0;
}

int SSOclient_update_Ferrow(ferrow_node* node, const userinfo& rec)
{
    uint8_t buf[SSO_UPDATE_MAX];
    int n = encode_for_send(rec, buf, sizeof buf);
    // Flag and logon-type errors were already logged in encode_for_send and return without the
    // generic failure line; other encode errors and failed sends log it as well.
    if (n == SSO_ENC_BAD_FLAGS || n == SSO_ENC_LOGON_TYPE)
        return -1;
    if (n < 0 || node == nullptr || send_datagram(node, buf, static_cast<size_t>(n)) != 0) {
        log_message(
            LOG_ERROR, "SSOclient_update_Ferrow: User Logon/Logout Update Request Failed\n");
        return -1;
    }
    return 0;
}

// Returns how many nodes the update was sent to; 0 for a null record.
int SSOclient_dispatch_userinfo(userinfo_ptr rec)
{
    if (!rec)
        return 0;
    // The lines about one update (a few per appliance) go out together.
    log_defer_scope batch;
    log_message(LOG_INFO, "SSOclient_thread: got userinfo: USER: %s\\%s <-> Flags: %d\n",
        text_or_null(rec->domain), text_or_null(rec->user), rec->flags);

    // The datagram is the same for every appliance: build it once, when the
    // first appliance turns out to want it.
    uint8_t buf[SSO_UPDATE_MAX];
    int len = 0;
    bool encoded = false;
    // Encodes on first use only and keeps the result, so a failed encoding fails every later node
    // too without being repeated.
    auto send_to = [&](ferrow_node* node) -> bool {
        if (!encoded) {
            encoded = true;
            len = encode_for_send(*rec, buf, sizeof buf);
        }
        if (len == SSO_ENC_BAD_FLAGS || len == SSO_ENC_LOGON_TYPE)
            return false;
        if (len < 0 || send_datagram(node, buf, static_cast<size_t>(len)) != 0) {
            log_message(
                LOG_ERROR, "SSOclient_update_Ferrow: User Logon/Logout Update Request Failed\n");
            return false;
        }
        return true;
    };

    // With no workstation address the subnet filter returns -1 for nodes that list subnets, so
    // only nodes without subnets get the update.
    const char* ip = rec->wrkst_ip ? rec->wrkst_ip->c_str() : nullptr;
    int sent = 0;
    // A record bound to a node goes to that node alone, still subject to its state and subnets,
    // and never to the rest of the list.
    if (rec->ferrow_node != nullptr) {
        ferrow_node* node = rec->ferrow_node;
        if (node->state.load() != FERROW_STATE_NONE) {
            if (SSOclient_filter_Ferrow_subnet(node, ip) == 1) {
                if (send_to(node)) {
                    ++sent;
                    log_message(LOG_DEBUG, "SSOclient_thread: Logon/Logout Update sent to: %s:%d\n",
                        node->address.c_str(), node->port);
                }
            } else {
                log_message(LOG_DEBUG, "SSOclient_thread: Logon/Logout Update Filtered out\n");
            }
        }
        return sent;
    }
    for (ferrow_node* node = SSOclient_first_ferrownode(); node != nullptr; node = node->next) {
        if (node->state.load() == FERROW_STATE_NONE)
            continue;
        if (SSOclient_filter_Ferrow_subnet(node, ip) == 1) {
            if (send_to(node)) {
                ++sent;
                log_message(LOG_DEBUG, "SSOclient_thread: Logon/Logout Update sent to: %s:%d\n",
                    node->address.c_str(), node->port);
            }
        } else {
            log_message(LOG_DEBUG, "SSOclient_thread: Logon/Logout Update Filtered out for %s:%d\n",
                node->address.c_str(), node->port);
        }
    }
    return sent;
}

void SSOclient_thread(void*)
{
    sso_client_module& m = module();
    task_scope scope(true);
    m.sender_running = true;
    while (!m.stopping.load()) {
        log_message(LOG_ERROR, "GETTING (USERINFO) FROM QUEUE");
        userinfo_ptr rec = ferrow_update_queue_dequeue();
        // Checked again after the dequeue, because fini wakes this loop with an empty record that
        // must not be sent.
        if (m.stopping.load())
            break;
        // dequeue returns null only when the queue is not initialised; the loop pauses and retries
        // until stop.
        if (!rec) {
            log_message(LOG_DEBUG, "SSOclient_thread: Ferrow Update Queue is Empty\n");
            if (!pause_ms(m.empty_queue_pause_ms.load()))
                break;
            continue;
        }
        SSOclient_dispatch_userinfo(std::move(rec));
    }
    m.sender_running = false;
}

// Only nodes in state ACTIVE get heartbeats, while updates go to any node not in state NONE. The
// message carries the local server port and is encoded once; an encoding failure counts as a
// failed send at each node.
int SSO_client_send_heartbeats()
{
    uint8_t buf[16];
    int n = sso_message_encode_heartbeat(tsso_server_get_port(), buf, sizeof buf);
    int sent = 0;
    for (ferrow_node* node = SSOclient_first_ferrownode(); node != nullptr; node = node->next) {
        uint16_t state = node->state.load();
        log_message(LOG_DEBUG, "SSO_client_update_heartbeat: ferrow_node:%s is_active:%d\n",
            node->address.c_str(), state);
        if (state != FERROW_STATE_ACTIVE)
            continue;
        if (n < 0 || send_datagram(node, buf, static_cast<size_t>(n)) != 0)
            log_message(
                LOG_ERROR, "SSO_client_update_heartbeat: Sending Heartbeat Request Failed\n");
        else
            ++sent;
    }
    return sent;
}

void SSO_client_update_heartbeat(void*)
{
    sso_client_module& m = module();
    task_scope scope(true);
    // The active-appliance file is rewritten once as the heartbeat loop starts.
    SSOclient_queue_active_ferrow_file_update();
    // A do-while, so the first heartbeats go out before the first pause; the loop ends when a
    // pause is cut short by stop.
    do {
        SSO_client_send_heartbeats();
    } while (pause_ms(m.heartbeat_ms.load()));
}

void SSOclient_update_active_ferrow_file(void*)
{
    sso_client_module& m = module();
    // Serialises rewrites, so two jobs cannot mix their contents in the file.
    std::lock_guard<std::mutex> lk(m.file_lock);
    if (m.file_path.empty())
        return;
    std::string content;
    for (ferrow_node* node = SSOclient_first_ferrownode(); node != nullptr; node = node->next) {
        if (node->state.load() != FERROW_STATE_NONE)
            content += node->address + "\r\n";
    }
    // Truncated and rewritten whole each time; a failed write leaves the file partly written.
    int fd = open(m.file_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        log_message(
            LOG_ERROR, "SSOclient_update_active_ferrow_file: file open failed: %d\n", errno);
        return;
    }
    size_t done = 0;
    while (done < content.size()) {
        ssize_t w = write(fd, content.data() + done, content.size() - done);
        if (w < 0 && errno == EINTR)
            continue;
        // A zero-byte write also counts as failure, so the loop cannot spin without progress.
        if (w <= 0) {
            log_message(
                LOG_ERROR, "SSOclient_update_active_ferrow_file: file write failed: %d\n", errno);
            close(fd);
            return;
        }
        done += static_cast<size_t>(w);
    }
    close(fd);
    log_message(LOG_ERROR, "SSOclient_update_active_ferrow_file: updated successfully \n");
}

namespace {

void active_file_job(void* arg)
{
    // false because queue_job already counted this job.
    task_scope scope(false);
    SSOclient_update_active_ferrow_file(arg);
}

} // namespace

void SSOclient_queue_active_ferrow_file_update()
{
    // If the pool refuses the job, the file is rewritten on the calling thread.
    if (queue_job(active_file_job, nullptr) != 0)
        SSOclient_update_active_ferrow_file(nullptr);
}

void update_active_status(uint16_t old_state, uint16_t new_state)
{
    sso_client_module& m = module();
    // Unsigned arithmetic wraps on purpose: 1 to 0 gives a delta of 65535, and adding it lowers
    // the 16-bit sum by exactly 1.
    uint16_t delta = static_cast<uint16_t>(new_state - old_state);
    uint16_t now = static_cast<uint16_t>(m.g_is_active_collector.fetch_add(delta) + delta);
    log_message(LOG_INFO, "update_active_status: g_is_active_collector:%d\n", now);
}

uint16_t SSOclient_set_ferrow_state(ferrow_node* node, uint16_t state)
{
    if (node == nullptr)
        return FERROW_STATE_NONE;
    // exchange returns the previous state, which is both the delta's base and the result.
    uint16_t old = node->state.exchange(state);
    update_active_status(old, state);
    return old;
}

uint16_t SSOclient_get_active_collector()
{
    return module().g_is_active_collector.load();
}

ferrow_node* SSOclient_find_ferrownode(std::string_view address)
{
    for (ferrow_node* node = SSOclient_first_ferrownode(); node != nullptr; node = node->next) {
        // Compared without regard to case against the configured appliance name.
        if (str_iequal(node->address, address))
            return node;
    }
    return nullptr;
}

ferrow_node* SSOclient_first_ferrownode()
{
    sso_client_module& m = module();
    return m.nodes.empty() ? nullptr : m.nodes.front().get();
}

void transit_time_user_logon_thread(void* arg)
{
    sso_client_module& m = module();
    task_scope scope(false);
    auto* node = static_cast<ferrow_node*>(arg);
    bool go_on = pause_ms(m.transit_delay_ms.load());
    // Cleared before the stop check, so another transit job can be queued as soon as this wait
    // ends, whether or not it goes on.
    node->transit_pending = false;
    if (!go_on)
        return;
    if (node->state.load() != FERROW_STATE_NONE) {
        log_message(LOG_DEBUG,
            "transit_time_user_logon_thread: going to get transit time user information\n");
        SSO_server_handle_transit_time_user_req(node);
    } else {
        log_message(LOG_DEBUG,
            "transit_time_user_logon_thread: Not a Primary Collector for appliance %s\n",
            node->address.c_str());
    }
}

int SSOclient_queue_transit_time_job(ferrow_node* node)
{
    if (node == nullptr)
        return -1;
    // Each job holds a pool thread while it waits; an appliance that repeats
    // its is-active request must not be able to fill the pool with them.
    if (node->transit_pending.exchange(true))
        return 0;
    if (queue_job(transit_time_user_logon_thread, node) != 0) {
        node->transit_pending = false;
        return -1;
    }
    return 0;
}

void SSOclient_set_intervals_ms(int heartbeat_ms, int transit_delay_ms, int empty_queue_pause_ms)
{
    sso_client_module& m = module();
    m.heartbeat_ms = heartbeat_ms < 1 ? 1 : heartbeat_ms;
    m.transit_delay_ms = transit_delay_ms < 1 ? 1 : transit_delay_ms;
    m.empty_queue_pause_ms = empty_queue_pause_ms < 1 ? 1 : empty_queue_pause_ms;
}
