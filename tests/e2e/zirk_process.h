// The real zirk binary in a temporary install directory, for end-to-end
// tests: lay out files, start it, watch its log, signal it, collect its exit.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/test_util.h"

class zirk_process {
public:
    // Copies the binary into a fresh temporary directory.
    zirk_process();
    ~zirk_process();  // kills a process still running

    const std::string& dir() const { return dir_.path(); }
    std::string file(const std::string& name) const { return dir_.file(name); }
    void write(const std::string& name, const std::string& content) const
    {
        write_file(file(name), content);
    }

    // Starts ./zirk in the directory with stdout and stderr in files.
    // extra_env holds "NAME=value" entries added to the environment; unless
    // it sets ZIRK_REGISTRY_DIR, the registry lives in <dir>/registry so that
    // no test touches the machine's own.
    void start(const std::vector<std::string>& extra_env = {});
    void start(const std::string& one_env) { start(std::vector<std::string> {one_env}); }

    // Waits until zirk.log contains text; false on time-out or when the
    // process ended first.
    bool wait_for_log(const std::string& text,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10));

    void signal(int sig) const;

    // Waits for the process to end; returns its exit status (128+n for
    // signal n), or -1 when it did not end in time (it is then killed) or
    // was never started.
    int wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(10));

    bool running() const { return pid_ > 0; }
    std::string log() const { return read_utf16le_file(file("zirk.log")); }
    std::string events_log() const { return read_utf16le_file(file("logging_events.log")); }
    std::string console_out() const { return read_file(file("console.out")); }
    std::string console_err() const { return read_file(file("console.err")); }

private:
    bool reap(bool block);

    temp_dir dir_;
    pid_t pid_ = -1;
    int exit_status_ = -1;
};

// A minimal valid configuration with both roles disabled.
extern const char* const MINIMAL_INI;
