// The service spine: service main routine, control handler, state reports,
// the start-up sequence that brings every module up in a fixed order, and
// the shutdown step.
//
// Threads: Service_Main runs on the service thread that the dispatcher
// (platform/svcctl) creates; Service_Ctrl runs on the dispatcher's thread.
// The stop event is the only object they share.
#pragma once

#include <cstdint>
#include <mutex>

// The name the service is known by.
inline constexpr const char* ZIRK_SERVICE_NAME = "ZIRK";

// Service main routine: reports START_PENDING, runs zirk_init, reports
// RUNNING, runs the once-a-second maintenance loop until the stop event is
// signalled, then zirk_fini and STOPPED.
void Service_Main(int argc, char** argv);

// Control handler: STOP and SHUTDOWN report STOP_PENDING and signal the stop
// event; every other control re-reports RUNNING.
void Service_Ctrl(uint32_t control);

// Publishes a state report; a failure goes to Service_ReportError.
void SetTheServiceStatus(uint32_t state, uint32_t exit_code, uint32_t checkpoint, uint32_t wait_hint);

// Writes "API = ..., error code = ..., message = ..." to the debugger output,
// signals the stop event and reports STOPPED with the last error (errno) as
// exit code.
void Service_ReportError(const char* api);

// The start-up sequence. Returns 0, or -1 after the failing step's message.
int zirk_init();

// The shutdown step. May run twice (after a failed start-up step and at the
// end of Service_Main); the second call only writes the banner.
void zirk_fini();

// Locks created at the very start of zirk_init and kept until the process
// ends: the directory connection lock and the dead-entry lock. Re-entrant.
std::recursive_mutex& zirk_directory_lock();
std::recursive_mutex& zirk_deadentry_lock();
