#include "service/userstore/deadentry.h"

#include "service/core/log.h"

void dead_entry_timeout_workerthread()
{
    log_message(LOG_NOTICE,
                "dead_entry_timeout_workerthread: dead-entry repository is not available in this build\n");
}
