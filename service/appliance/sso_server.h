// The appliance request server on TSSO-SERVER-PORT.
#pragma once

#include <cstdint>

// Creates the server's network context and socket on any local address and
// the given port. Returns 0 or -1.
int tsso_server_init(uint16_t port);

// Thread-pool task (argument unused): answers appliance requests for the
// life of the process.
void SSO_server_thread(void* arg);
