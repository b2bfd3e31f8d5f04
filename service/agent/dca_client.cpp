#include "service/agent/dca_client.h"

#include "service/core/log.h"

int dca_client_init(const std::vector<coll_node>&)
{
    log_message(LOG_ERROR, "dca_client_init: the agent role is not available in this build\n");
    return -1;
}

void monitor_dcaserver_workerthread(void*) {}
