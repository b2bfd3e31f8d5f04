// The collector side of the agent-collector protocol: accepts agents on
// DCASERVER-PORT, decodes each DATA message into a user record, applies this
// service's exclusion lists and files logons into the user table and the
// appliance update queue, or hands logoff reports to the logoff request.
//
// One accept task (dcaserver_thread) and one thread-pool task per connected
// agent (dcaserver_handle_client), for as long as the connection lasts.
// agent_conn_table tracks up to 50 agents by IPv4 address, one socket per
// address (the newest: a new connection from a tracked address ends the
// older one). Further agents are served untracked.
//
// The collector never answers DATA messages. Whatever a DATA message holds,
// its decoding never ends the connection; a bad header, a payload length
// above 10,280 bytes or a closed receive does.
#pragma once

#include <cstddef>
#include <cstdint>

#include "service/agent/dca_frame.h"

// Default DCASERVER-PORT, used for port 0.
inline constexpr uint16_t DCASERVER_DEFAULT_PORT = 5566;

// Most agents tracked at once.
inline constexpr int DCASERVER_MAX_AGENTS = 50;

// Cipher context, then the listening socket on any local IPv4 address and
// the port (0: 5566) with a backlog of 10; a failed step undoes the earlier
// ones. Returns 0, or -1 after its message (also when already initialised).
// Service thread, during start-up.
int dcaserver_init(uint16_t port);

// Stops accepting, ends every agent connection, waits until the accept task
// and every connection task have returned, then closes the listening socket
// and the cipher context. The service never calls it (its tasks live as long
// as the process); tests and tools do. Call it before the thread pool goes.
void dcaserver_fini();

// Thread-pool task (argument unused): accepts agents until dcaserver_fini()
// and submits one dcaserver_handle_client task per connection. Returns at
// once when the server is not initialised.
void dcaserver_thread(void* arg);

// Thread-pool task serving one agent connection: handshake, then DATA
// messages until the connection ends; then leaves agent_conn_table (unless
// a newer connection of the same agent took the entry) and closes the
// socket. arg is a heap dcaserver_agent, which the task takes over.
struct dcaserver_agent {
    uint32_t addr; // agent IPv4 address, network byte order
    int sock;
};
void dcaserver_handle_client(void* arg);

// Decodes one DATA payload (decrypting it in place first unless the
// header's enc_type is 1) and acts on it: a logon is filed into the user
// table and, when new, queued for the appliances with flags 5; a logoff
// report (flags 10) logs off the stored user of that name unless the stored
// address is excluded. Returns 0 when the record was taken (also a logoff
// report for a user that is not stored, or a logon the table already
// holds), -1 when it was dropped (see the log). Never touches the
// connection. Any thread.
int dcaserver_extract_data(const dca_header& hdr, uint8_t* payload, size_t len);

// Agents tracked in agent_conn_table now. Any thread.
int dcaserver_agent_count();
