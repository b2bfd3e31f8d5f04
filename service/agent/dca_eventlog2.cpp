/*
 * Init logs that event subscription is unavailable and returns 0, its failure value; fini and
 * monitor_logons do nothing.
 */
#include "service/agent/dca_eventlog2.h"

#include "service/core/log.h"

int dca_eventlog2_init()
{
    log_message(LOG_ERROR, "dca_eventlog2_init: event subscription is not available in this build\n");
    return 0;
}

void dca_eventlog2_fini() {}

void monitor_logons(void*) {}
