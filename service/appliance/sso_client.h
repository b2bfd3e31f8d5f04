// The appliance update client: sends logon and logout updates and heartbeats
// to the configured appliances.
#pragma once

#include <string>
#include <vector>

#include "service/core/config.h"

// Opens one endpoint per appliance of the list. Returns 0 or -1.
int SSOclient_init(const std::vector<ferrow_entry>& appliances, const std::string& base_dir);

// Thread-pool tasks (argument unused): the update sender and the 30-second
// heartbeat. Both run for the life of the process.
void SSOclient_thread(void* arg);
void SSO_client_update_heartbeat(void* arg);
