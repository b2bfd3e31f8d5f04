/*
 * Runs the service's lifecycle. Service_Main registers Service_Ctrl, reports start-pending,
 * creates the stop event, runs zirk_init, then calls log_maintain about once a second until the
 * stop event is set, and ends with zirk_fini and a stopped report. zirk_init resolves the
 * program's directory, derives every file path from it, opens the logs, parses the configuration
 * and then starts the modules: some on detached threads of their own, the rest as tasks on the
 * thread pool. Any failure reaches Service_ReportError, which sets the stop event and reports
 * stopped with a non-zero code. Every step shares the never-freed service_module record.
 */
#include "service/core/zirk_service.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "platform/debugout/debugout.h"
#include "platform/event/event.h"
#include "platform/osversion/osversion.h"
#include "platform/process/process.h"
#include "platform/svcctl/svcctl.h"
#include "service/agent/dca_client.h"
#include "service/agent/dca_eventlog.h"
#include "service/agent/dca_eventlog2.h"
#include "service/agent/dca_lists.h"
#include "service/agent/dca_netsession.h"
#include "service/agent/dcaserver.h"
#include "service/agent/nd_listener.h"
#include "service/appliance/ferrow_update_queue.h"
#include "service/appliance/sso_client.h"
#include "service/appliance/sso_server.h"
#include "service/core/config.h"
#include "service/core/log.h"
#include "service/core/strutil.h"
#include "service/core/threadpool.h"
#include "service/logoff/logoff_detector.h"
#include "service/logoff/wrkstpoll.h"
#include "service/userstore/deadentry.h"
#include "service/userstore/userdb.h"
#include "sync/config_sync.h"
#include "sync/connectivity.h"

namespace {

// Short name and brand word of every start-up message.
constexpr const char* PROGRAM = "zirk";
constexpr const char* BRAND = "Velquor";

// GetModuleFileName's buffer: a path that fills it is refused.
constexpr size_t MODULE_PATH_UNITS = 260;
// Service_ReportError cuts its line to two units below this before appending the newline.
constexpr size_t REPORT_ERROR_UNITS = 1024;
// Upper bound of each stop-event wait in Service_Main, so log_maintain runs about once per period
// while the service is up.
constexpr int MAINTENANCE_PERIOD_MS = 1000;
// threadpool_run queues at the tail only for position 1, so module tasks run in submission order.
constexpr int RUN_AT_TAIL = 1;

// Per-process service state. reporting_error is true only while Service_ReportError makes its own
// stopped report. fini_done lets zirk_fini release the EventLog2 agent once per zirk_init.
struct service_module {
    std::string service_name;
    svcctl_handle* status_handle = nullptr;
    platform_event_ptr stop_event;
    bool reporting_error = false;
    bool fini_done = false;
    // Created with the process and never destroyed: threads that outlive
    // zirk_fini may still take them.
    std::recursive_mutex directory_lock;
    std::recursive_mutex deadentry_lock;
};

service_module& module()
{
    // Allocated on first use and never freed, so the locks and handles stay valid for detached
    // threads until the process ends.
    static service_module* m = new service_module;
    return *m;
}

// The thread is detached and never joined. If it cannot be created, the module does not run and
// zirk_init still goes on.
void run_on_own_thread(void (*fn)())
{
    try {
        std::thread(fn).detach();
    } catch (const std::system_error&) {
        // Creation of these threads is not checked; the module is missing.
    }
}

// Joins a file name with the base directory, limited to CONFIG_PATH_BYTES. zirk_init treats any
// non-zero result as a failed path.
int form_path(const char* file, const std::string& dir, std::string* out)
{
    return config_string_cat(file, dir, out, CONFIG_PATH_BYTES);
}

// Directory of the running program: its path cut at the last '/'.
int base_directory(std::string* dir)
{
    // The path is refused when it is empty or its UTF-16 length reaches MODULE_PATH_UNITS. For
    // example, "/opt/zirk/bin/zirk" gives "/opt/zirk/bin".
    std::string path;
    if (process_get_module_filename(&path) != 0 || path.empty() ||
        utf16_length(path) >= MODULE_PATH_UNITS)
        return -1;
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return -1;
    *dir = path.substr(0, slash);
    return 0;
}

// Runs a long-lived module task on the pool, at the tail.
int run(threadpool_fn fn, void* arg) { return threadpool_run(fn, arg, RUN_AT_TAIL); }

// Step failure: message, shutdown step, -1.
int fail(const char* fmt)
{
    // The format's first %s receives PROGRAM. zirk_fini runs, but tasks that were already started
    // keep their pool threads.
    log_message(LOG_ERROR, fmt, PROGRAM);
    zirk_fini();
    return -1;
}

// Same as fail, but a second %s receives arg. The SSO client steps pass BRAND here.
int fail2(const char* fmt, const char* arg)
{
    log_message(LOG_ERROR, fmt, PROGRAM, arg);
    zirk_fini();
    return -1;
}

// Starts the collector modules in order, and each step needs the one before it. A task that never
// returns keeps its pool thread, so if the pool has fewer threads than such tasks, run blocks in
// threadpool_run until one returns.
int start_collector(service_config& cfg)
{
    if (ferrow_update_queue_init() != 0)
        return fail("%s_init: Ferrow Update Queue Initialization failed\n");
    log_message(LOG_MSG, "%s_init: Ferrow Update Queue Initializated\n", PROGRAM);

    if (SSOclient_init(cfg.ferrow_list, cfg.base_dir) != 0)
        return fail("%s_init: Ferrow SSO Client Initialization failed\n");
    log_message(LOG_MSG, "%s_init: Ferrow SSO Client Initialized\n", PROGRAM);

    if (run(SSOclient_thread, nullptr) != 0)
        return fail2("%s_init: %s SSO Client couldn't started\n", BRAND);
    log_message(LOG_MSG, "%s_init: %s SSO Client started\n", PROGRAM, BRAND);

    if (run(SSO_client_update_heartbeat, nullptr) != 0)
        return fail2("%s_init: %s SSO Client couldn't started\n", BRAND);
    log_message(LOG_MSG, "%s_init: %s SSO Client started\n", PROGRAM, BRAND);

    if (wrkstpoll_init(cfg.polling_mode, cfg.account_username, cfg.account_password) != 0)
        return fail("%s_init: Workstation Polling Module Initialization failed\n");
    log_message(LOG_MSG, "%s_init: Workstation Polling Module Initialized\n", PROGRAM);

    if (cfg.logoff_enabled) {
        logoff_detector_init(cfg.detection_mode, cfg.detection_interval);
        // The detector gets a pointer to the shared configuration record, not a copy.
        if (run(logoff_detector, &cfg) != 0)
            return fail("%s_init: User Logoff Detector Thread couldn't started\n");
        log_message(LOG_DEBUG, "%s_init: User Logoff Detector Thread started\n", PROGRAM);
    }

    log_message(LOG_ERROR, "%s_init: DC Agent is Active directory\n", PROGRAM);

    if (dcaserver_init(cfg.dcaserver_port) != 0)
        return fail("%s_init: DC Agent Server Initialization failed\n");
    log_message(LOG_DEBUG, "%s_init: DC Agent Server Initialized\n", PROGRAM);
    if (run(dcaserver_thread, nullptr) != 0)
        return fail("%s_init: DCA Server couldn't started\n");
    log_message(LOG_MSG, "%s_init: DC Agent Server started\n", PROGRAM);

    if (tsso_server_init(cfg.tsso_server_port) != 0)
        return fail("%s_init: Transparent SSO Server Initialization failed\n");
    log_message(LOG_DEBUG, "%s_init: Transparent SSO Server Initialized\n", PROGRAM);
    if (run(SSO_server_thread, nullptr) != 0)
        return fail("%s_init: Transparent SSO Server couldn't started\n");
    log_message(LOG_MSG, "%s_init: Transparent SSO Server started\n", PROGRAM);

    // Reached only when every collector step succeeded. zirk_init clears the same setting when the
    // collector is disabled.
    dca_set_local_cidmgr();
    return 0;
}

int start_netapi_agent(service_config& cfg)
{
    // A zero interval keeps whatever interval dca_netsession already uses.
    if (cfg.dc_poll_interval != 0)
        dca_netsession_set_poll_interval(cfg.dc_poll_interval);
    if (cfg.dc_list.empty()) {
        log_message(LOG_NOTICE, "%s_init: Domain Controller list is Empty\n", PROGRAM);
    } else {
        // One pool task per domain controller. Each task gets a pointer into its dc_node name, not
        // a copy.
        for (dc_node& dc : cfg.dc_list) {
            // The configuration is never changed after start-up, so the name
            // outlives the task.
            if (run(dca_netsession, const_cast<char*>(dc.name.c_str())) != 0)
                return fail2("%s_init: NETAPI DCAgent for DC '%s' couldn't start\n", dc.name.c_str());
            log_message(LOG_DEBUG, "%s_init: NETAPI DCAgent for DC '%s' started\n", PROGRAM,
                        dc.name.c_str());
        }
    }
    if (!cfg.ha_enabled) {
        // Without HA, polling of domain controllers is switched on directly.
        dca_set_poll_dc(1);
        return 0;
    }
    dca_ha_init(cfg);
    // An HA mode other than primary or backup starts no HA thread and still returns 0.
    if (cfg.ha_mode == HA_MODE_PRIMARY) {
        if (run(dca_ha_primary_thread, nullptr) != 0) {
            // Unlike the other steps, these HA failures log at DEBUG level and call zirk_fini
            // themselves.
            log_message(LOG_DEBUG, "%s_init: NETAPI DCAgent HA couldn't start\n", PROGRAM);
            zirk_fini();
            return -1;
        }
        log_message(LOG_MSG, "%s_init: NETAPI DCAgent HA thread started as primary\n", PROGRAM);
    } else if (cfg.ha_mode == HA_MODE_BACKUP) {
        if (run(dca_ha_backup_thread, nullptr) != 0) {
            log_message(LOG_DEBUG, "%s_init: NETAPI DCAgent HA thread couldn't start\n", PROGRAM);
            zirk_fini();
            return -1;
        }
        log_message(LOG_MSG, "%s_init: NETAPI DCAgent HA thread started backup\n", PROGRAM);
    }
    return 0;
}

// The DC agent client and its monitor task start first, and then the logon source chosen by
// dca_mode.
int start_agent(service_config& cfg)
{
    if (dca_client_init(cfg.coll_list) != 0)
        return fail("%s_init: DC Agent Initialization failed\n");
    log_message(LOG_DEBUG, "%s_init: DC Agent Initialized\n", PROGRAM);
    if (run(monitor_dcaserver_workerthread, nullptr) != 0)
        return fail("%s_init: DC Agent Initialization failed\n");
    log_message(LOG_DEBUG, "%s_init: DC Agent Initialized\n", PROGRAM);

    switch (cfg.dca_mode) {
    case DCA_MODE_EVENTLOG:
        if (!cfg.dc_host || cfg.dc_host->empty()) {
            // Static storage, so the pointer handed to the task stays valid for as long as the
            // task runs.
            static const char security[] = "security";
            if (run(dca_eventlog, const_cast<char*>(security)) != 0)
                return fail("%s_init: EventLog DC Agent couldn't start\n");
            log_message(LOG_MSG, "%s_init: EventLog DC Agent started\n", PROGRAM);
        } else {
            // Here a return of 0 counts as failure, the opposite of the other init calls.
            if (dca_eventlog2_init() == 0)
                return fail("%s_init: EventLog2 DC Agent couldn't initialize\n");
            if (run(monitor_logons, const_cast<char*>(cfg.dc_host->c_str())) != 0)
                return fail("%s_init: EventLog2 DC Agent couldn't start\n");
            log_message(LOG_MSG, "%s_init: EventLog2 DC Agent started\n", PROGRAM);
        }
        return 0;
    case DCA_MODE_NETAPI:
        return start_netapi_agent(cfg);
    case DCA_MODE_EDIRECTORY:
        if (run(nd_login_event_listner, &cfg) != 0)
            return fail2("%s_init: Novell eDirectory  cannot be started '%s' couldn't start\n", "");
        log_message(LOG_MSG, "%s_init: edirectory statrted for DC '%s' started\n", PROGRAM, "");
        return 0;
    // An unknown mode is only logged, so zirk_init still succeeds.
    default:
        log_message(LOG_ERROR, "%s_init: Unknown DCA mode (%d)\n", PROGRAM, cfg.dca_mode);
        return 0;
    }
}

}  // namespace

// Both locks are recursive, so a thread that already holds one can take it again. They live in the
// never-freed module record.
std::recursive_mutex& zirk_directory_lock() { return module().directory_lock; }

std::recursive_mutex& zirk_deadentry_lock() { return module().deadentry_lock; }

int zirk_init()
{
    service_module& m = module();
    // Cleared so that a zirk_fini after this run releases the EventLog2 agent again.
    m.fini_done = false;
    config_clear();
    service_config& cfg = config_get();

    unsigned long major = 0;
    unsigned long minor = 0;
    if (osversion_get(&major, &minor) != 0) {
        fprintf(stderr, "%s_init: get os version information failed: %lu\n", PROGRAM,
                static_cast<unsigned long>(errno));
        return -1;
    }
    if (!osversion_supported(major, minor)) {
        fprintf(stderr, "%s_init: No support for OS Version: %lu.%lu\n", PROGRAM, major, minor);
        return -1;
    }

    if (base_directory(&cfg.base_dir) != 0) {
        fprintf(stderr, "%s_init: base directory filepath configuration failed\n", PROGRAM);
        return -1;
    }
    // The log is not open yet, so progress up to log_int goes to stdout and stderr.
    printf("%s_init: base directory filepath initialized to '%s'\n", PROGRAM, cfg.base_dir.c_str());

    if (form_path("zirk.db3", cfg.base_dir, &cfg.userdb_path) != 0) {
        fprintf(stderr, "%s_init: db name configuration failed\n", PROGRAM);
        return -1;
    }
    printf("%s_init: userinfo db name initialized to '%s'\n", PROGRAM, cfg.userdb_path.c_str());

    if (form_path("zirk.ini", cfg.base_dir, &cfg.config_path) != 0) {
        fprintf(stderr, "%s_init: conf filepath configuration failed\n", PROGRAM);
        return -1;
    }
    printf("%s_init: configuration filepath initialized to '%s'\n", PROGRAM, cfg.config_path.c_str());

    // The four log paths stop at the first one that cannot be formed, and all of them share one
    // error line.
    if (form_path("zirk.log", cfg.base_dir, &cfg.log_path) != 0 ||
        form_path("zirk.log1", cfg.base_dir, &cfg.log_path_rotated) != 0 ||
        form_path("logging_events.log", cfg.base_dir, &cfg.events_log_path) != 0 ||
        form_path("logging_events.log1", cfg.base_dir, &cfg.events_log_path_rotated) != 0) {
        fprintf(stderr, "%s_init: log filepath configuration failed\n", PROGRAM);
        return -1;
    }
    printf("%s_init: log filepath initialized to '%s'\n", PROGRAM, cfg.log_path.c_str());

    if (log_int(cfg.log_path.c_str(), cfg.log_path_rotated.c_str(), cfg.events_log_path.c_str(),
                cfg.events_log_path_rotated.c_str()) != 0) {
        fprintf(stderr, "%s_init: log file initialization failed\n", PROGRAM);
        zirk_fini();
        return -1;
    }
    printf("%s_init: log file initialized\n", PROGRAM);

    if (parse_configfile(cfg.config_path.c_str(), &cfg) != 0) {
        log_message(LOG_ERROR, "%s_init: configuration file parsing failed\n", PROGRAM);
        return -1;
    }
    log_message(LOG_INFO, "%s_init: configuration file parsed successfully\n", PROGRAM);

    if (cfg.collector_enabled) {
        if (userinfo_db_init(cfg.userdb_path.c_str(), "UserInfo") != 0)
            return fail("%s_init: Userinfo Database Initialization failed\n");
        log_message(LOG_MSG, "%s_init: Userinfo Database Initialized\n", PROGRAM);
        if (userinfo_db_validate_all() != 0)
            return fail("%s_init: Userinfo Database Validation failed\n");
        log_message(LOG_MSG, "%s_init: Userinfo Database Validated\n", PROGRAM);
        // The dead-entry worker starts before the pool exists and never takes a pool thread.
        run_on_own_thread(dead_entry_timeout_workerthread);
    }

    // These two workers run whether or not the collector or the agent is enabled.
    run_on_own_thread(config_sync_listener);
    run_on_own_thread(connectivity_thread);

    log_message(LOG_DEBUG, "%s_init: ThreadPool Size: %d\n", PROGRAM, cfg.threadpool_size);
    // Passing 1 creates the pool now. A size below 1 or an already existing pool makes this fail.
    if (threadpool_init(cfg.threadpool_size, 1) != 0)
        return fail("%s_init: ThreadPool Initialization failed\n");
    log_message(LOG_DEBUG, "%s_init: ThreadPool Initialized\n", PROGRAM);

    if (!cfg.collector_enabled) {
        dca_clear_local_cidmgr();
    } else if (start_collector(cfg) != 0) {
        return -1;
    }

    if (cfg.agent_enabled && start_agent(cfg) != 0)
        return -1;

    log_message(LOG_MSG, "%s_init: Initialization Finished\n", PROGRAM);
    return 0;
}

// May run several times, from fail paths and again at the end of Service_Main. It stops no thread
// and does not destroy the pool.
void zirk_fini()
{
    service_module& m = module();
    if (!m.fini_done) {
        m.fini_done = true;
        dca_eventlog2_fini();
    }
    log_message(LOG_DEBUG, "%s Tessavane is Shutdown\n", BRAND);
}

// While start is pending, no stop or shutdown control is accepted. If a report fails,
// Service_ReportError reports stopped. If that stopped report also fails, it is not reported
// again, which ends the recursion.
void SetTheServiceStatus(uint32_t state, uint32_t exit_code, uint32_t checkpoint, uint32_t wait_hint)
{
    service_module& m = module();
    service_status st;
    st.service_type = SERVICE_WIN32_OWN_PROCESS;
    st.current_state = state;
    st.controls_accepted =
        state == SERVICE_START_PENDING ? 0 : (SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
    st.win32_exit_code = exit_code;
    st.service_specific_exit_code = 0;
    st.checkpoint = checkpoint;
    st.wait_hint = wait_hint;
    if (svcctl_set_status(m.status_handle, st) != 0) {
        // A failed STOPPED report made by the error path itself is not
        // reported again.
        if (!(m.reporting_error && state == SERVICE_STOPPED))
            Service_ReportError("SetServiceStatus()");
    }
}

void Service_ReportError(const char* api)
{
    // errno is read first because the string and output calls below may change it.
    int err = errno;
    service_module& m = module();
    std::string line = "API = ";
    line += api;
    line += ", ";
    line += "error code = " + std::to_string(err) + ", ";
    line += "message = ";
    line += strerror(err);
    line = std::string(utf8_cut_units(line, REPORT_ERROR_UNITS - 2));
    line += "\n";
    debugout_write(line);
    // Setting the event ends Service_Main's maintenance loop at its next wait.
    if (m.stop_event)
        event_set(m.stop_event.get());
    m.reporting_error = true;
    // A failure must never look like a clean stop to whoever started us.
    SetTheServiceStatus(SERVICE_STOPPED, err != 0 ? static_cast<uint32_t>(err) : 1u, 0, 0);
    m.reporting_error = false;
}

void Service_Ctrl(uint32_t control)
{
    service_module& m = module();
    // Any other control, such as an interrogation, is answered with running.
    bool stop = control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN;
    SetTheServiceStatus(stop ? SERVICE_STOP_PENDING : SERVICE_RUNNING, 0, 0, 0);
    debugout_write("SetTheServiceStatus(), Service_Ctrl() function\n");
    if (stop && m.stop_event)
        event_set(m.stop_event.get());
}

void Service_Main(int argc, char** argv)
{
    service_module& m = module();
    // The service name comes from argv[0] when present, otherwise from ZIRK_SERVICE_NAME.
    m.service_name = argc > 0 && argv[0] ? argv[0] : ZIRK_SERVICE_NAME;
    m.status_handle = svcctl_register_ctrl_handler(m.service_name.c_str(), Service_Ctrl);

    SetTheServiceStatus(SERVICE_START_PENDING, 0, 0, 0);
    debugout_write("SetTheServiceStatus(), SERVICE_START_PENDING\n");

    // A manual-reset event that starts unset, so once set it stays set and every later wait
    // returns at once.
    m.stop_event = event_create(true, false);
    if (!m.stop_event)
        Service_ReportError("CreateEvent()");

    // After a failed init the stop event is already set, so the loop below ends on its first wait.
    if (zirk_init() == -1)
        Service_ReportError("zirk_init()");

    SetTheServiceStatus(SERVICE_RUNNING, 0, 0, 0);
    debugout_write("SetTheServiceStatus(), SERVICE_RUNNING.\n");

    // With no stop event the loop is skipped and the service goes straight to shutdown.
    while (m.stop_event && event_wait(m.stop_event.get(), MAINTENANCE_PERIOD_MS) == EVENT_TIMEOUT) {
        printf("Doing Maintainance Work\n");
        log_maintain();
    }

    zirk_fini();
    m.stop_event.reset();
    debugout_write("SetTheServiceStatus(), SERVICE_STOPPED.\n");
    // The stopped report comes last, after zirk_fini and the release of the event.
    SetTheServiceStatus(SERVICE_STOPPED, 0, 0, 0);
}
