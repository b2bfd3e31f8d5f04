#include "service/logoff/wrkstpoll.h"

#include "service/core/log.h"
#include "service/userstore/userinfo.h"

// Polling workstations is not part of this build yet: the start-up goes on
// (the collector works without it) and every polling request is dropped
// with a notice.
int wrkstpoll_init(uint8_t mode, const std::optional<std::string>&, const std::optional<std::string>&)
{
    log_message(LOG_MSG, "wrkstpoll_init: polling mode: %d\n", mode);
    log_message(LOG_NOTICE, "wrkstpoll_init: workstation polling is not available in this build\n");
    return 0;
}

void wrkstpoll_workerthread(void* arg)
{
    userinfo_ptr rec = userinfo_from_job(arg);
    log_message(LOG_NOTICE, "wrkstpoll_workerthread: workstation polling is not available in this build\n");
}
