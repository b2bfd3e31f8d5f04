// The security event-log agent: reads Kerberos (and optionally NTLM) logons
// from the local Security log.
#pragma once

// NTLM authentication events are read too when on (EVENTLOG-MONITOR-NTLM).
// Start-up only.
void dca_eventlog_set_monitor_ntlm(int on);
int dca_eventlog_get_monitor_ntlm();

// Thread-pool task; the argument is the log name (a const char*).
void dca_eventlog(void* source);
