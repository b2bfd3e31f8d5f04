/*
 * Stub listener: it logs one NOTICE saying configuration sync is unavailable, then returns.
 */
#include "sync/config_sync.h"

#include "service/core/log.h"

void config_sync_listener()
{
    log_message(LOG_NOTICE, "config_sync_listener: configuration sync is not available in this build\n");
}
