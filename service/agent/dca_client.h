// The agent side of the agent-collector protocol: forwards logons to every
// collector of "coll-list.ini".
#pragma once

#include <mutex>
#include <vector>

#include "service/core/config.h"
#include "service/userstore/userinfo.h"

// Prepares one connection per collector. Returns 0 or -1.
int dca_client_init(const std::vector<coll_node>& collectors);

// 1 once dca_client_init has succeeded, else 0. Set during start-up only, so
// any thread may ask without a lock.
int dca_client_is_initialized();

// The client lock: serialises everything that goes out to the collectors, so
// the messages of one record (additional addresses first, primary last) are
// never interleaved with those of another. Callers of dcaclient_send_all hold
// it.
std::mutex& dcaclient_lock();

// Sends the record (its wrkst_ip only) to every connected collector. The
// caller holds dcaclient_lock() and keeps the record. Failures are handled
// per collector and never reported here.
void dcaclient_send_all(const userinfo& rec);

// Thread-pool task (argument unused): reconnects lost collectors every 60 s.
void monitor_dcaserver_workerthread(void* arg);
