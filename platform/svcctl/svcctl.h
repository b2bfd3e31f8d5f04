// Service control manager layer: hands the process to a service main routine,
// delivers control requests to the registered handler and publishes state
// reports.
//
// Linux back end: the service runs as a foreground daemon under the host's
// service manager. SIGTERM and SIGINT arrive as SERVICE_CONTROL_STOP, SIGPWR
// as SERVICE_CONTROL_SHUTDOWN and SIGHUP as SERVICE_CONTROL_INTERROGATE.
// When NOTIFY_SOCKET is set (a systemd Type=notify unit), every state report
// is also told to systemd: READY=1 on RUNNING, STOPPING=1 on STOP_PENDING and
// STOPPED, and a STATUS= line each time.
#pragma once

#include <cstdint>

enum service_state : uint32_t {
    SERVICE_STOPPED = 1,
    SERVICE_START_PENDING = 2,
    SERVICE_STOP_PENDING = 3,
    SERVICE_RUNNING = 4,
};

enum service_control : uint32_t {
    SERVICE_CONTROL_STOP = 1,
    SERVICE_CONTROL_INTERROGATE = 4,
    SERVICE_CONTROL_SHUTDOWN = 5,
};

constexpr uint32_t SERVICE_WIN32_OWN_PROCESS = 16;
constexpr uint32_t SERVICE_ACCEPT_STOP = 1;
constexpr uint32_t SERVICE_ACCEPT_SHUTDOWN = 4;

struct service_status {
    uint32_t service_type = 0;
    uint32_t current_state = 0;
    uint32_t controls_accepted = 0;
    uint32_t win32_exit_code = 0;
    uint32_t service_specific_exit_code = 0;
    uint32_t checkpoint = 0;
    uint32_t wait_hint = 0;
};

using service_main_fn = void (*)(int argc, char** argv);
using service_ctrl_fn = void (*)(uint32_t control);

struct svcctl_handle;

// Runs main_fn(1, {name}) on a new thread (the service thread) and delivers
// control signals to the registered handler on the calling thread until
// main_fn returns. Must be called before any other thread exists, so that
// every thread inherits the blocked control signals. Returns 0 when the
// service main routine has returned, or -1 with errno set when the service
// thread could not be started.
int svcctl_start_dispatcher(const char* name, service_main_fn main_fn);

// Registers the control handler of the service. Returns the handle for
// status reports, or nullptr with errno set. Call from the service thread.
svcctl_handle* svcctl_register_ctrl_handler(const char* name, service_ctrl_fn handler);

// Publishes a state report. Returns 0, or -1 with errno set.
int svcctl_set_status(svcctl_handle* handle, const service_status& status);

// Exit status for the process: 1 when a STOPPED report carried an exit code
// (a failed start; the code itself goes to systemd as ERRNO=), otherwise 0.
int svcctl_exit_status();
