#include "service/agent/dcaserver.h"

#include "service/core/log.h"

int dcaserver_init(uint16_t)
{
    log_message(LOG_ERROR, "dcaserver_init: the agent server is not available in this build\n");
    return -1;
}

void dcaserver_thread(void*) {}
