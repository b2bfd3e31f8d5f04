// The event-subscription agent: logons (event 4624) of the domain controller
// named by DC-HOST.
#pragma once

// Creates the shutdown event. Non-zero on success, 0 on failure.
int dca_eventlog2_init();

// Signals and releases what dca_eventlog2_init created; safe to call when it
// never ran.
void dca_eventlog2_fini();

// Thread-pool task; the argument is the DC host name (a const char*).
void monitor_logons(void* host);
