#include "service/agent/dca_eventlog.h"

#include "service/core/log.h"

namespace {

int g_monitor_ntlm = 0;

}  // namespace

void dca_eventlog_set_monitor_ntlm(int on) { g_monitor_ntlm = on ? 1 : 0; }

int dca_eventlog_get_monitor_ntlm() { return g_monitor_ntlm; }

void dca_eventlog(void*)
{
    log_message(LOG_NOTICE, "dca_eventlog: the event-log agent is not available in this build\n");
}
