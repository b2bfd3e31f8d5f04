#include "service/appliance/sso_server.h"

#include "service/core/log.h"

int tsso_server_init(uint16_t)
{
    log_message(LOG_ERROR, "tsso_server_init: the appliance request server is not available in this build\n");
    return -1;
}

void SSO_server_thread(void*) {}
