// The agent side of the agent-collector protocol: forwards logons to every
// collector of "coll-list.ini".
#pragma once

#include <vector>

#include "service/core/config.h"

// Prepares one connection per collector. Returns 0 or -1.
int dca_client_init(const std::vector<coll_node>& collectors);

// Thread-pool task (argument unused): reconnects lost collectors every 60 s.
void monitor_dcaserver_workerthread(void* arg);
