#include "service/agent/dcaserver.h"

#include "service/core/log.h"

// Agents cannot connect to a collector of this build yet: the collector
// starts without the agent server and says so.
int dcaserver_init(uint16_t)
{
    log_message(LOG_NOTICE, "dcaserver_init: the agent server is not available in this build\n");
    return 0;
}

void dcaserver_thread(void*) {}
