#include "service/agent/dca_client.h"

#include "service/core/log.h"

namespace {

struct dca_client_state {
    std::mutex lock;
};

dca_client_state g_client;

}  // namespace

int dca_client_init(const std::vector<coll_node>&)
{
    log_message(LOG_ERROR, "dca_client_init: the agent role is not available in this build\n");
    return -1;
}

// The protocol is not part of this build: the client never comes up, so the
// pipeline reports every forward as not initialised.
int dca_client_is_initialized() { return 0; }

std::mutex& dcaclient_lock() { return g_client.lock; }

void dcaclient_send_all(const userinfo&) {}

void monitor_dcaserver_workerthread(void*) {}
