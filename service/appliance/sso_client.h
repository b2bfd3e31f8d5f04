// The appliance update client: sends the records of the update queue to the
// configured appliances as logon and logout updates, sends heartbeats to the
// appliances for which this service is the active source, keeps each
// appliance's state and the active-collector count, and keeps
// "active-appliance.log" listing the appliances that accept this service.
//
// Lifecycle: SSOclient_init() once at start-up (service thread) builds one
// node per appliance; the nodes live until SSOclient_fini(), which the
// service never calls (they live as long as the process; records in the
// queue may point at them). SSOclient_fini() exists for tests and tools.
//
// Threads: SSOclient_thread (the one sender) and SSO_client_update_heartbeat
// run on the thread pool for the life of the process. Node states and the
// active-collector count are atomics: the request server writes them, every
// other thread may read them. A node's endpoint may be used for sending by
// several threads at once (one datagram per send call).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "service/core/config.h"
#include "service/core/net.h"
#include "service/userstore/userinfo.h"

// Appliance states.
enum ferrow_state : uint16_t {
    FERROW_STATE_NONE = 0, // does not accept this service (initial)
    FERROW_STATE_PASSIVE = 1, // accepts it as a passive source ("live_off")
    FERROW_STATE_ACTIVE = 2, // this service is its active source
};

// Default appliance port when the list gives none.
inline constexpr uint16_t FERROW_DEFAULT_PORT = 6060;

// One configured appliance. Built by SSOclient_init, in list-file order,
// linked by next; never changed afterwards except state.
struct ferrow_node {
    net_handle_ptr endpoint; // UDP socket connected to address:port
    std::string address; // dotted IPv4 text as in the list file
    uint16_t port = 0; // port in use (FERROW_DEFAULT_PORT for 0)
    std::vector<authnet_entry> subnets; // none: every network
    std::atomic<uint16_t> state { FERROW_STATE_NONE };
    std::atomic<bool> transit_pending { false }; // a recent-users job is queued
    ferrow_node* next = nullptr;
};

// Logs "SSOclient_thread: SSO Client Init\n", opens one endpoint per
// appliance (entries whose endpoint fails get no node and are logged) and
// prepares the active-appliance file path in base_dir (an empty base_dir
// means no file). Returns 0, or -1 when the client is already initialised
// or the path is longer than 1023 bytes.
int SSOclient_init(const std::vector<ferrow_entry>& appliances, const std::string& base_dir);

// Stops the loops and jobs of this module (they return at their next wake
// up; a sender blocked on an empty queue is woken with an empty record),
// waits until every loop and queued job has ended, then frees the nodes and
// resets the count. Tests and tools only.
void SSOclient_fini();

// A connected UDP endpoint towards address:port (port 0: 6060). Returns the
// handle, or nullptr after its message (empty address, not a dotted IPv4
// address, socket failure).
net_handle_ptr SSOclient_ferrow_init(uint16_t port, const std::string& address);

// Thread-pool tasks (argument unused), for the life of the process:
// the sender (takes records from the update queue and sends them) and the
// heartbeat (rewrites the active-appliance file once, then every 30 seconds
// sends a heartbeat to every active appliance).
void SSOclient_thread(void* arg);
void SSO_client_update_heartbeat(void* arg);

// One round of the sender for one record it now owns: sends it to its own
// node, or to every node whose state is not 0 and whose networks contain its
// address; then frees it. Returns the number of appliances it was sent to.
// Called by SSOclient_thread; tests and tools may call it directly.
int SSOclient_dispatch_userinfo(userinfo_ptr rec);

// One heartbeat round: a heartbeat to every node in state 2. Returns the
// number sent.
int SSO_client_send_heartbeats();

// Builds and sends one update datagram for rec to node. Returns 0, or -1
// after its message (flags other than 4 and 5, logon type above 9999, block
// too long, failed send).
int SSOclient_update_Ferrow(ferrow_node* node, const userinfo& rec);

// Whether an update for the workstation address goes to node: 1 send (also
// for a node without networks, whatever the address), 0 filtered out, -1 the
// address is absent or not a dotted IPv4 address.
int SSOclient_filter_Ferrow_subnet(const ferrow_node* node, const char* address);

// Rewrites the active-appliance file: one line "address\r\n" per node whose
// state is not 0. Thread-pool job (argument unused); any thread.
void SSOclient_update_active_ferrow_file(void* arg);

// Queues a rewrite on the thread pool; without a pool (or when it refuses)
// rewrites at once on the calling thread, so the file never goes stale.
void SSOclient_queue_active_ferrow_file_update();

// Adds new_state - old_state to the active-collector count and logs it.
void update_active_status(uint16_t old_state, uint16_t new_state);

// Sets node's state through update_active_status. Returns the old state.
// Request-server thread (tests: any single thread).
uint16_t SSOclient_set_ferrow_state(ferrow_node* node, uint16_t state);

// The active-collector count: the sum of all node states. Any thread.
uint16_t SSOclient_get_active_collector();

// The first node whose address text equals address, ignoring ASCII case;
// nullptr when none. Any thread after init.
ferrow_node* SSOclient_find_ferrownode(std::string_view address);

// The first node in list order (follow next); nullptr when there are none.
ferrow_node* SSOclient_first_ferrownode();

// The recent-users job (thread pool; the argument is the ferrow_node): waits
// 30 seconds, then, if the node still accepts this service, queues every
// user created in the last 150 seconds as a logon for that node only.
void transit_time_user_logon_thread(void* node);

// Queues transit_time_user_logon_thread for node unless one is already
// waiting for it (that one covers the same users). Returns 0 when a job is
// queued or pending, -1 when the pool refuses.
int SSOclient_queue_transit_time_job(ferrow_node* node);

// Component tests only (the service never calls these): the heartbeat
// period, the recent-users delay and the pause after a failed dequeue, in
// milliseconds (defaults 30000, 30000, 10000; values below 1 become 1).
void SSOclient_set_intervals_ms(int heartbeat_ms, int transit_delay_ms, int empty_queue_pause_ms);
