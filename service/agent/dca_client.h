// The agent side of the agent-collector protocol: forwards logons and logoff
// reports to every collector of "coll-list.ini", one encrypted DATA message
// per record, over one TCP connection per collector.
//
// A collector is connected (flag 1) or not (flag 0). The monitor task
// connects the ones that are not, at once and then every 60 seconds; a send
// that fails closes the connection and reconnects at once. Nothing is queued
// for a collector that is down: what is forwarded meanwhile is lost for it.
//
// Threads: init and fini run on the service thread (tests: one thread)
// while no record is being forwarded. Every connection is used only under
// the client lock (dcaclient_lock()): the pipeline's workers take it around
// dcaclient_send_all(), the monitor takes it for each reconnect.
#pragma once

#include <mutex>
#include <vector>

#include "service/core/config.h"
#include "service/userstore/userinfo.h"

// Derives the cipher context and prepares one connection per collector, in
// list order, each with a 10-second receive time-out; none is opened yet.
// A collector entry must name a dotted IPv4 address and a port 1..65535: at
// the first one that does not, set-up stops, and that collector and the
// ones after it are never connected (each attempt to connect them logs that
// their network context is missing). Returns 0 (also then), or -1 when the
// client is already initialised or the cipher context cannot be derived.
int dca_client_init(const std::vector<coll_node>& collectors);

// Stops the monitor task (waits until it has returned), closes every
// connection and the cipher context. Logs an error when not initialised.
// After it dca_client_init() may run again.
void dca_client_fini();

// 1 once dca_client_init has succeeded (until dca_client_fini), else 0.
// Any thread.
int dca_client_is_initialized();

// The client lock: serialises everything that goes out to the collectors, so
// the messages of one record (additional addresses first, primary last) are
// never interleaved with those of another. Callers of dcaclient_send_all hold
// it.
std::mutex& dcaclient_lock();

// Sends the record (its wrkst_ip only) to every connected collector, in list
// order. A collector whose send fails (or whose connection the collector has
// already closed) is reconnected at once and, when that works, gets the
// record once more; when it does not, the collector is left to the monitor.
// Collectors that were not connected are skipped. The caller holds
// dcaclient_lock() and keeps the record. Failures are never reported here.
void dcaclient_send_all(const userinfo& rec);

// Thread-pool task (argument unused): connects every collector that is not
// connected, then waits 60 seconds, for as long as the client is
// initialised; returns when dca_client_fini() stops it.
void monitor_dcaserver_workerthread(void* arg);

// Number of collectors connected now. Any thread (takes the client lock).
int dca_client_connected_count();

// ---- Component tests only: the service never calls what follows. ----

// Pause between the monitor's passes in milliseconds (default 60000; values
// below 1 become 1). Takes effect at the next pause.
void dca_client_set_monitor_interval_ms(int ms);
