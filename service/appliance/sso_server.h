// The appliance request server: one UDP socket on TSSO-SERVER-PORT (any
// local address) that takes the appliances' requests (workstation poll, get
// all users, logout request, is-active, live-nack, live-off) and answers
// through the update queue and the update client's endpoints. Only requests
// whose source address is a configured appliance are served; nothing is sent
// back to a request's source port.
//
// Threads: the server's network context is created once at start-up (service
// thread); SSO_server_thread then owns the socket. The handlers run on that
// thread; they may also be called by one test thread while no server thread
// runs.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "service/userstore/userdb.h"

// Request port when the configuration gives 0.
inline constexpr uint16_t TSSO_SERVER_DEFAULT_PORT = 6677;

// Creates the server's network context for port (0: 6677) on address
// (nullptr: any local address), blocking receives without time-out. Returns
// 0, or -1 when a context exists already or it cannot be created.
int tsso_server_net_init(uint16_t port, const char* address);

// Thin wrappers on the context; -1 (with "<name>: network context is not
// initialized yet\n") when there is none. open binds the UDP socket (0 or
// -1); close closes it; fini closes it and frees the context; recvfrom is
// one blocking receive as net_recvfrom.
int tsso_server_net_open();
int tsso_server_net_close();
int tsso_server_net_fini();
int tsso_server_net_recvfrom(void* buf, size_t size, struct sockaddr* from, socklen_t* from_len);

// tsso_server_net_init(port, any address) and tsso_server_net_open(); a
// context whose socket cannot be opened is released again. Returns 0 or -1.
int tsso_server_init(uint16_t port);

// The request port in use (announced in heartbeats and active replies):
// the port of the context, or 6677 while there is none. Any thread.
uint16_t tsso_server_get_port();

// Thread-pool task (argument unused): receives and handles requests for the
// life of the process.
void SSO_server_thread(void* arg);

// Receives and handles one datagram (blocks until one arrives). Returns 1
// when a datagram was taken in (handled, refused, or from an unknown
// sender), 0 when nothing usable arrived (receive failure, empty, shorter
// than 5 bytes or than its length field says, sender address unreadable).
int SSO_server_RecvReqFerrow();

// Everything after the receive: checks and dispatches one datagram of len
// bytes from the appliance address sender (text without port). Same results
// as SSO_server_RecvReqFerrow. Server thread (or one test thread).
int SSO_server_handle_datagram(const uint8_t* buf, size_t len, const std::string& sender);

// Request handlers; from is the sender's address text. Each returns 0 or -1
// (unknown sender, filtered out, table or pool failure).
// Workstation poll: makes a state-0 appliance active, then queues every user
// held at wrkst_ip as a logon for that appliance only, or, when there is
// none, starts a workstation polling job for the address.
int SSO_server_handle_wrkstpoll_req(const std::string& from, const std::string& wrkst_ip);
// Get all users: every valid user as a logon for that appliance only.
int SSO_server_handle_getallusers_req(const std::string& from);
// Recent users (through the recent-users job): every valid user created in
// the last 150 seconds as a logon for that node only.
int SSO_server_handle_transit_time_user_req(struct ferrow_node* node);
// Is-active: state 2, active reply to the appliance's configured port,
// recent-users job; the active-appliance file is rewritten either way.
int SSO_server_handle_active_request(const std::string& from);
// Live-nack (104: state 0) and live-off (105: state 1).
int SSO_server_handle_response(const std::string& from, int code);

// Table-walk callback: queues the record in ctx->slot as a logon (flags 5)
// for ctx->node only; the record is freed when that fails. Any thread.
void SSO_server_enqueue_update_req(userdb_callback_ctx* ctx);
