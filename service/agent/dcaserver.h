// The collector side of the agent-collector protocol: accepts agents on
// DCASERVER-PORT.
#pragma once

#include <cstdint>

// Crypto context, network context and listening socket on any local address
// and the given port, undone in reverse order when a later one fails.
// Returns 0 or -1.
int dcaserver_init(uint16_t port);

// Thread-pool task (argument unused): accepts agents for the life of the
// process.
void dcaserver_thread(void* arg);
