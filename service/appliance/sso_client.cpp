#include "service/appliance/sso_client.h"

#include "service/core/log.h"

int SSOclient_init(const std::vector<ferrow_entry>&, const std::string&)
{
    log_message(LOG_ERROR, "SSOclient_init: appliance updates are not available in this build\n");
    return -1;
}

void SSOclient_thread(void*) {}

void SSO_client_update_heartbeat(void*) {}
