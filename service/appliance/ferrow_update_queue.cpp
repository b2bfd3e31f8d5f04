#include "service/appliance/ferrow_update_queue.h"

#include "service/core/log.h"

int ferrow_update_queue_init()
{
    log_message(LOG_ERROR, "ferrow_update_queue_init: appliance updates are not available in this build\n");
    return -1;
}
