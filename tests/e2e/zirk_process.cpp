/*
 * Runs a copy of the zirk executable as a child process for end-to-end tests and follows it until
 * it is reaped. The constructor copies the binary into the temporary directory. start forks and
 * execs it with stdout and stderr sent to files there, and with an environment from which
 * inherited ZIRK_ and NOTIFY_SOCKET entries are removed. pid_ holds the child until reap stores
 * its exit status and sets pid_ to -1. wait_for_log and wait_exit poll every 20 ms, and the
 * destructor and a wait_exit time-out end the child with SIGKILL.
 */
#include "tests/e2e/zirk_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <vector>

#ifndef ZIRK_BINARY
#error "ZIRK_BINARY must name the zirk executable"
#endif

const char* const MINIMAL_INI =
    "[SETTINGS]\n"
    "HOST-DOMAIN=69'0'88'0'65'0'77'0'80'0'76'0'69'0'\n"
    "HOST-DOMAIN-FQDN=101'0'120'0'97'0'109'0'112'0'108'0'101'0'46'0'116'0'101'0'115'0'116'0'\n"
    "[ZIR-AGENT]\n"
    "ENABLED=FALSE\n"
    "[ZIR-COLLECTOR]\n"
    "ENABLED=FALSE\n";

zirk_process::zirk_process()
{
    std::filesystem::copy_file(ZIRK_BINARY, file("zirk"));
}

zirk_process::~zirk_process()
{
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

void zirk_process::start(const std::vector<std::string>& extra_env)
{
    std::string exe = file("zirk");
    std::string out = file("console.out");
    std::string err = file("console.err");
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(o, STDOUT_FILENO);
        dup2(e, STDERR_FILENO);
        if (chdir("/") != 0)
            _exit(126);
        // The service must find its files next to itself, not in the
        // working directory.
        std::vector<std::string> env_strings;
        // Inherited ZIRK_ settings and NOTIFY_SOCKET are dropped so the outer environment cannot
        // steer the service; only extra_env puts ZIRK_ variables back.
        for (char** e2 = environ; *e2 != nullptr; ++e2) {
            if (strncmp(*e2, "NOTIFY_SOCKET=", 14) != 0 && strncmp(*e2, "ZIRK_", 5) != 0)
                env_strings.emplace_back(*e2);
        }
        bool registry_set = false;
        for (const auto& e3 : extra_env) {
            if (e3.rfind("ZIRK_REGISTRY_DIR=", 0) == 0)
                registry_set = true;
            env_strings.push_back(e3);
        }
        if (!registry_set)
            env_strings.push_back("ZIRK_REGISTRY_DIR=" + file("registry"));
        std::vector<char*> envp;
        for (auto& s : env_strings)
            envp.push_back(s.data());
        envp.push_back(nullptr);
        char* argv[] = {exe.data(), nullptr};
        execve(exe.c_str(), argv, envp.data());
        // Reached only when execve fails; 127 is then the status that wait_exit reports.
        _exit(127);
    }
    pid_ = pid;
}

bool zirk_process::wait_for_log(const std::string& text, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (log().find(text) != std::string::npos)
            return true;
        // Once the child has been reaped no more log lines can come, so one last look decides
        // instead of waiting out the time-out.
        if (pid_ > 0 && reap(false))
            return log().find(text) != std::string::npos;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

void zirk_process::signal(int sig) const
{
    if (pid_ > 0)
        kill(pid_, sig);
}

bool zirk_process::reap(bool block)
{
    int status = 0;
    if (waitpid(pid_, &status, block ? 0 : WNOHANG) != pid_)
        return false;
    pid_ = -1;
    // A death by signal maps to 128 plus the signal number, so SIGKILL (9) reads as 137.
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
}

int zirk_process::wait_exit(std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
        if (reap(false))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (pid_ > 0) {
        // Killing and then reaping with blocking leaves no zombie and sets pid_ back to -1, so the
        // destructor has nothing left to do.
        kill(pid_, SIGKILL);
        reap(true);
        return -1;
    }
    return exit_status_;
}
