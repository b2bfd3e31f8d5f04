/*
 * Runs a service main routine on its own thread while the calling thread waits for control signals
 * and passes each one, as a control code, to the registered handler. State reports become systemd
 * notification datagrams. One process-wide state object holds the handler, the done flag that ends
 * the dispatch loop, and the stopped and exit-status bookkeeping under a mutex.
 * svcctl_start_dispatcher must run first, because it blocks the control signals before the service
 * thread exists so that only sigtimedwait on the dispatcher thread receives them.
 */
#include "platform/svcctl/svcctl.h"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

struct svcctl_handle {
    std::string name;
    std::atomic<service_ctrl_fn> handler {nullptr};
};

namespace {

struct svcctl_state {
    svcctl_handle handle;
    std::string name;
    service_main_fn main_fn = nullptr;
    // Set by the service thread once main_fn returns; the dispatch loop only polls it, which is
    // why its wait has a timeout.
    std::atomic<bool> main_done {false};
    std::mutex report_lock;
    // Set by the first STOPPED report. After that, RUNNING no longer claims readiness and later
    // STOPPED reports leave exit_status alone.
    bool stopped_reported = false;
    int exit_status = 0;
};

svcctl_state& state()
{
    // Allocated once and never deleted, so no destructor runs for it at process exit.
    static svcctl_state* s = new svcctl_state;
    return *s;
}

void control_signal_set(sigset_t* set)
{
    sigemptyset(set);
    sigaddset(set, SIGTERM);
    sigaddset(set, SIGINT);
    sigaddset(set, SIGPWR);
    sigaddset(set, SIGHUP);
}

// One datagram to systemd's notification socket, when there is one.
void notify_systemd(const std::string& text)
{
    const char* path = getenv("NOTIFY_SOCKET");
    if (path == nullptr || path[0] == '\0')
        return;
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    size_t len = strlen(path);
    if (len >= sizeof addr.sun_path)
        return;
    memcpy(addr.sun_path, path, len);
    // A leading '@' is replaced by a NUL byte, which selects the abstract namespace; for example,
    // "@/x" becomes "\0/x".
    if (addr.sun_path[0] == '@')
        addr.sun_path[0] = '\0';  // abstract socket namespace
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    // The length covers exactly len path bytes with no terminator, so the abstract name matches
    // byte for byte; for "@/x" this is the offset plus 3.
    socklen_t addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
    sendto(fd, text.data(), text.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), addr_len);
    close(fd);
}

void* service_thread(void*)
{
    svcctl_state& s = state();
    char* argv[] = {s.name.data(), nullptr};
    s.main_fn(1, argv);
    s.main_done = true;
    return nullptr;
}

uint32_t control_of_signal(int sig)
{
    switch (sig) {
    case SIGTERM:
    case SIGINT:
        return SERVICE_CONTROL_STOP;
    case SIGPWR:
        return SERVICE_CONTROL_SHUTDOWN;
    default:
        // SIGHUP is the only other signal in the control set.
        return SERVICE_CONTROL_INTERROGATE;
    }
}

}  // namespace

int svcctl_start_dispatcher(const char* name, service_main_fn main_fn)
{
    svcctl_state& s = state();
    s.name = name;
    s.main_fn = main_fn;

    sigset_t set;
    control_signal_set(&set);
    // The mask must be set before pthread_create so that the new thread inherits it. Otherwise
    // SIGTERM could reach a thread that does not block it, and its default action would end the
    // process.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    pthread_t tid;
    int rc = pthread_create(&tid, nullptr, service_thread, nullptr);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    // Controls are handled here, on the dispatcher's thread, as the service
    // control manager would call the handler.
    while (!s.main_done) {
        timespec timeout {0, 200 * 1000 * 1000};
        // Waits up to 200 ms. A timeout or interruption returns -1, and the loop then rechecks
        // main_done.
        int sig = sigtimedwait(&set, nullptr, &timeout);
        if (sig < 0)
            continue;
        // Read atomically because the service thread registers the handler; signals that arrive
        // before registration are dropped.
        service_ctrl_fn handler = s.handle.handler;
        if (handler != nullptr)
            handler(control_of_signal(sig));
    }
    pthread_join(tid, nullptr);
    return 0;
}

svcctl_handle* svcctl_register_ctrl_handler(const char* name, service_ctrl_fn handler)
{
    if (name == nullptr || handler == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    svcctl_state& s = state();
    s.handle.name = name;
    s.handle.handler = handler;
    return &s.handle;
}

int svcctl_set_status(svcctl_handle* handle, const service_status& status)
{
    if (handle == nullptr) {
        errno = EINVAL;
        return -1;
    }
    svcctl_state& s = state();
    std::string note;
    {
        std::lock_guard<std::mutex> lock(s.report_lock);
        switch (status.current_state) {
        case SERVICE_START_PENDING:
            note = "STATUS=Starting";
            break;
        case SERVICE_RUNNING:
            // After a failed start the normal stop path still reports
            // RUNNING; systemd must not take that for readiness.
            note = s.stopped_reported ? "STATUS=Stopping after a failed start"
                                      : "READY=1\nSTATUS=Running";
            break;
        case SERVICE_STOP_PENDING:
            note = "STOPPING=1\nSTATUS=Stopping";
            break;
        case SERVICE_STOPPED:
            // Only the first STOPPED report with a nonzero code fails the process; for example,
            // code 1064 yields "STATUS=Start-up failed (error 1064)" and "ERRNO=1064".
            if (!s.stopped_reported && status.win32_exit_code != 0) {
                uint32_t code = status.win32_exit_code;
                s.exit_status = 1;
                note = "STOPPING=1\nSTATUS=Start-up failed (error " + std::to_string(code) +
                       ")\nERRNO=" + std::to_string(code);
            } else {
                note = "STOPPING=1\nSTATUS=Stopped";
            }
            s.stopped_reported = true;
            break;
        default:
            errno = EINVAL;
            return -1;
        }
    }
    // Sent after the lock is released, so the socket send does not hold report_lock.
    notify_systemd(note);
    return 0;
}

int svcctl_exit_status()
{
    svcctl_state& s = state();
    std::lock_guard<std::mutex> lock(s.report_lock);
    return s.exit_status;
}
