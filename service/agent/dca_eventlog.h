// The security event-log agent: on a domain controller, follows the local
// Security log (platform/eventlog) and turns each successful Kerberos ticket
// request (672, 4768) and, when enabled, each NTLM credential validation
// (680, 4776) into a user record for the agent pipeline
// (dca_enqueue_userinfo). Every message goes to the events log and the main
// log (log_event); LOG-SLIM leaves out the per-notification and per-event
// trace.
//
// One agent per process. open_eventlog, close_eventlog and dca_eventlog run
// on the agent's thread; dca_eventlog_stop may be called from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "platform/eventlog/eventlog.h"
#include "service/userstore/userinfo.h"

// NTLM authentication events are read too when on (EVENTLOG-MONITOR-NTLM).
// Start-up only.
void dca_eventlog_set_monitor_ntlm(int on);
int dca_eventlog_get_monitor_ntlm();

// Thread-pool task; the argument is the log name (a const char*, e.g.
// "security"). Reports every new record of the log until a fatal error (a
// failed wait, buffer growth or re-open) or dca_eventlog_stop; records that
// were in the log when it started are not reported.
void dca_eventlog(void* source);

// Makes a running dca_eventlog close the log and return once its current
// read is done. Call it only while the agent runs (the request is consumed
// when the agent returns); the service itself never stops the agent.
void dca_eventlog_stop();

// Creates the auto-reset notification event, opens the log of `source`,
// registers the event for change notification and stores in *start_record
// the number the next written record will get. 0, or -1 after the logged
// reason (nothing stays open).
int open_eventlog(const char* source, uint32_t* start_record);

// Closes the log (and its notification), then frees the event. Accepts a
// closed agent.
void close_eventlog();

// Fill rec from one parsed event: user, domain and workstation address of a
// Kerberos event; user and workstation name of an NTLM event; then times
// (create = time generated, expire = create + the logoff-detection
// interval) and logon type 2. The caller owns both arguments.
void init_userinfo_kerberos(const eventlog_record_view& record, userinfo& rec);
void init_userinfo_ntlm(const eventlog_record_view& record, userinfo& rec);
void init_userinfo_common(const eventlog_record_view& record, userinfo& rec);

// Stores in buffer the dotted IPv4 address of this machine's interface
// towards the Internet (the route to 8.8.8.8; nothing is sent). Leaves
// buffer unchanged when there is none.
void GetWorkingInternetAdapterIP(std::string& buffer);
