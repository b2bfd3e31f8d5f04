/*
 * Stub task that only logs that the directory agent is unavailable.
 */
#include "service/agent/nd_listener.h"

#include "service/core/log.h"

void nd_login_event_listner(void*)
{
    log_message(LOG_NOTICE, "nd_login_event_listner: the directory agent is not available in this build\n");
}
