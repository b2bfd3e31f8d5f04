#include "service/logoff/wrkstpoll.h"

#include "service/core/log.h"

int wrkstpoll_init(uint8_t, const std::optional<std::string>&, const std::optional<std::string>&)
{
    log_message(LOG_ERROR, "wrkstpoll_init: workstation polling is not available in this build\n");
    return -1;
}
