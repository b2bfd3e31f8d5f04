/*
 * Starts external tools as child processes whose standard input, output and error are pipes,
 * optionally with a secret on descriptor 3, and collects their output under deadlines. spawn
 * builds the pipes, the spawn attributes and the environment. read_line and finish call pump
 * repeatedly; pump polls the two output pipes and appends what arrives to outbuf_ and errbuf_. A
 * pipe that reaches end of file is marked -1, and the loops stop on that marker or on the
 * deadline. kill_now ends the whole process group and reaps it, and the destructor calls it, so a
 * child never outlives its object.
 */
#include "platform/wkspoll/wkspoll_exec.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

extern char** environ;

namespace {

using steady = std::chrono::steady_clock;

// Returns the milliseconds left, clamped at 0, so 0 means the deadline has passed; callers test
// for 0 rather than for a negative value.
int ms_left(steady::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Sets the descriptor to -1, the closed marker that pump, read_line and finish test, so a second
// call does nothing.
void close_fd(int* fd)
{
    if (*fd >= 0) {
        close(*fd);
        *fd = -1;
    }
}

// The secret as an anonymous file: nothing on disk, nothing in argv.
int secret_fd(const std::string& secret)
{
    // MFD_CLOEXEC keeps this descriptor out of every exec; only the dup2 copy placed on descriptor
    // 3 reaches the child.
    int fd = memfd_create("zirk-cred", MFD_CLOEXEC);
    if (fd < 0)
        return -1;
    size_t done = 0;
    while (done < secret.size()) {
        ssize_t n = write(fd, secret.data() + done, secret.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            close(fd);
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    // The writes left the offset at the end, and a child reading descriptor 3 directly shares this
    // offset, so it is rewound to the start.
    lseek(fd, 0, SEEK_SET);
    return fd;
}

}  // namespace

wkspoll_child::~wkspoll_child() { kill_now(); }

int wkspoll_child::spawn(const std::vector<std::string>& argv, const std::string& secret)
{
    // All three pipes are close-on-exec so the parent's ends reach no child; the dup2 file actions
    // give the child copies without that flag. Each failure closes the pipes already made before
    // returning errno.
    int pin[2], pout[2], perr[2];
    if (pipe2(pin, O_CLOEXEC) != 0)
        return errno;
    if (pipe2(pout, O_CLOEXEC) != 0) {
        int e = errno;
        close(pin[0]), close(pin[1]);
        return e;
    }
    if (pipe2(perr, O_CLOEXEC) != 0) {
        int e = errno;
        close(pin[0]), close(pin[1]), close(pout[0]), close(pout[1]);
        return e;
    }
    int sfd = -1;
    // An empty secret creates no memory file, and the child gets no descriptor 3.
    if (!secret.empty() && (sfd = secret_fd(secret)) < 0) {
        int e = errno;
        close(pin[0]), close(pin[1]), close(pout[0]), close(pout[1]), close(perr[0]), close(perr[1]);
        return e;
    }

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, pin[0], 0);
    posix_spawn_file_actions_adddup2(&fa, pout[1], 1);
    posix_spawn_file_actions_adddup2(&fa, perr[1], 2);
    if (sfd >= 0)
        posix_spawn_file_actions_adddup2(&fa, sfd, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Whatever this process has set, the child starts with no blocked signals and every
    // disposition at default. It also gets a new group whose id is its pid, so kill_now can signal
    // it and its descendants together.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // LC_ALL and LANG are dropped and LC_ALL=C is added, so tools print untranslated messages for
    // the callers that search their output.
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        if (strncmp(*e, "LC_ALL=", 7) != 0 && strncmp(*e, "LANG=", 5) != 0)
            env.emplace_back(*e);
    }
    env.emplace_back("LC_ALL=C");
    // envp and argp point into env and args, which must live until posix_spawn returns; args is a
    // copy because exec takes non-const char*.
    std::vector<char*> envp;
    for (std::string& s : env)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (std::string& s : args)
        argp.push_back(s.data());
    argp.push_back(nullptr);

    pid_t pid = -1;
    // posix_spawn does no PATH search, so argp[0] must be a full path; it returns the error number
    // rather than setting errno.
    int rc = posix_spawn(&pid, argp[0], &fa, &attr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // The child's ends are closed here so that end of file reaches out_ and err_ once the child
    // and everything it started have exited.
    close(pin[0]), close(pout[1]), close(perr[1]);
    if (sfd >= 0)
        close(sfd);
    // On failure the parent's ends are closed too, and every member stays -1, so the destructor
    // does nothing.
    if (rc != 0) {
        close(pin[1]), close(pout[0]), close(perr[0]);
        return rc;
    }
    pid_ = pid;
    in_ = pin[1];
    out_ = pout[0];
    err_ = perr[0];
    return 0;
}

bool wkspoll_child::write_input(const std::string& data)
{
    if (in_ < 0)
        return false;
    // The service ignores SIGPIPE; a test binary may not: keep it off this
    // thread while writing, and swallow one raised by a dead child.
    sigset_t pipe_set, old;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    bool ok = true;
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(in_, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ok = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    // A write failing with EPIPE leaves SIGPIPE pending while it is blocked; the zero-timeout
    // sigtimedwait consumes it before the old mask returns, because otherwise it would be
    // delivered at that moment.
    if (!ok) {
        timespec zero {0, 0};
        sigtimedwait(&pipe_set, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return ok;
}

void wkspoll_child::close_input() { close_fd(&in_); }

bool wkspoll_child::pump(int timeout_ms)
{
    pollfd p[2];
    int n = 0;
    if (out_ >= 0)
        p[n++] = {out_, POLLIN, 0};
    if (err_ >= 0)
        p[n++] = {err_, POLLIN, 0};
    // Once both pipes are at end of file there is nothing to wait for, and false returns at once.
    if (n == 0)
        return false;
    int r = poll(p, static_cast<nfds_t>(n), timeout_ms);
    // An interrupted poll returns true so the caller loops and checks its deadline again; false
    // means a time-out.
    if (r < 0)
        return errno == EINTR;
    if (r == 0)
        return false;
    for (int i = 0; i < n; ++i) {
        if (p[i].revents == 0)
            continue;
        char buf[4096];
        ssize_t got = read(p[i].fd, buf, sizeof buf);
        bool is_out = p[i].fd == out_;
        if (got > 0) {
            (is_out ? outbuf_ : errbuf_).append(buf, static_cast<size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            close_fd(is_out ? &out_ : &err_);
        }
    }
    return true;
}

bool wkspoll_child::read_line(std::string* line, int deadline_ms)
{
    steady::time_point deadline = steady::now() + std::chrono::milliseconds(deadline_ms);
    for (;;) {
        // Lines already buffered are returned first, even after out_ has reached end of file.
        size_t nl = outbuf_.find('\n');
        if (nl != std::string::npos) {
            *line = outbuf_.substr(0, nl);
            outbuf_.erase(0, nl + 1);
            return true;
        }
        if (out_ < 0)
            return false;
        int left = ms_left(deadline);
        // A false pump with time still left goes round again; only an expired deadline ends the
        // wait.
        if (left == 0 || (!pump(left) && ms_left(deadline) == 0))
            return false;
        // Standard error is not looked at per line; keep it small.
        if (errbuf_.size() > 65536)
            errbuf_.erase(0, errbuf_.size() - 65536);
    }
}

int wkspoll_child::finish(int deadline_ms, std::string* out, std::string* err)
{
    // Closing standard input first lets a tool that reads until end of file finish.
    close_input();
    steady::time_point deadline = steady::now() + std::chrono::milliseconds(deadline_ms);
    // Both pipes are drained before the child is reaped, so a child blocked on a full pipe is
    // never waited on. A tool that keeps its output open past the deadline is killed, and -1 is
    // returned.
    while (out_ >= 0 || err_ >= 0) {
        int left = ms_left(deadline);
        if (left == 0) {
            kill_now();
            return -1;
        }
        pump(left);
    }
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_)
            break;
        // On any other waitpid failure pid_ is cleared, so neither this path nor the destructor
        // signals that pid.
        if (r < 0 && errno != EINTR) {
            pid_ = -1;
            return -1;
        }
        if (ms_left(deadline) == 0) {
            kill_now();
            return -1;
        }
        usleep(5000);
    }
    pid_ = -1;
    if (out != nullptr)
        *out = std::move(outbuf_);
    if (err != nullptr)
        *err = std::move(errbuf_);
    // For example, exit(2) gives 2, and death by SIGKILL (9) gives 137.
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

void wkspoll_child::kill_now()
{
    // The pipes are closed first. The negative pid signals the whole group made at spawn, and the
    // blocking waitpid reaps the child.
    close_fd(&in_);
    close_fd(&out_);
    close_fd(&err_);
    if (pid_ > 0) {
        ::kill(-pid_, SIGKILL);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }
}

int wkspoll_run(const std::vector<std::string>& argv, const std::string& secret, int deadline_ms,
                std::string* out, std::string* err, int* spawn_errno)
{
    // No input is written, because finish closes standard input at once. -2 keeps a start failure
    // apart from finish's -1.
    wkspoll_child child;
    int e = child.spawn(argv, secret);
    if (e != 0) {
        if (spawn_errno != nullptr)
            *spawn_errno = e;
        return -2;
    }
    return child.finish(deadline_ms, out, err);
}
