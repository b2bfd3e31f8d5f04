// The session-polling agent and its primary/backup pair.
#pragma once

#include "service/core/config.h"

void dca_netsession_set_poll_interval(int seconds);
void dca_set_poll_dc(int on);

// Thread-pool task; the argument is the domain controller name (a const
// char*).
void dca_netsession(void* dc_name);

int dca_ha_init(const service_config& cfg);
void dca_ha_primary_thread(void* arg);
void dca_ha_backup_thread(void* arg);
