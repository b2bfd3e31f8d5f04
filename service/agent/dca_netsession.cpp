/*
 * Setters ignore their arguments, the polling task only logs a notice, and the primary/backup
 * threads return at once.
 */
#include "service/agent/dca_netsession.h"

#include "service/core/log.h"

void dca_netsession_set_poll_interval(int) {}

void dca_set_poll_dc(int) {}

void dca_netsession(void*)
{
    log_message(LOG_NOTICE, "dca_netsession: session polling is not available in this build\n");
}

// Returns -1 for every configuration.
int dca_ha_init(const service_config&) { return -1; }

void dca_ha_primary_thread(void*) {}

void dca_ha_backup_thread(void*) {}
