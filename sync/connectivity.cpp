/*
 * Stub role probe responder: it logs one NOTICE saying it is unavailable, then returns.
 */
#include "sync/connectivity.h"

#include "service/core/log.h"

void connectivity_thread()
{
    log_message(LOG_NOTICE, "connectivity_thread: the role probe is not available in this build\n");
}
