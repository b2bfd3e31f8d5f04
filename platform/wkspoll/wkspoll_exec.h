// Child processes for the workstation-polling back ends: external client
// tools run under a deadline, with pipes for their standard streams and an
// optional secret passed as an extra descriptor (never on the command line).
// Internal to platform/wkspoll.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// A running child with its standard input and output as pipes (standard
// error is collected too). Used by one thread at a time.
class wkspoll_child {
public:
    wkspoll_child() = default;
    ~wkspoll_child();  // kills and reaps a child still running
    wkspoll_child(const wkspoll_child&) = delete;
    wkspoll_child& operator=(const wkspoll_child&) = delete;

    // Starts argv[0] (a full path) with argv, LC_ALL=C, in a process group
    // of its own. When secret is not empty it is readable by the child as
    // descriptor 3 (an anonymous memory file, so /dev/fd/3 works as a path).
    // Returns 0, or the errno value of the failure.
    int spawn(const std::vector<std::string>& argv, const std::string& secret = std::string());

    // Writes all of data to the child's standard input. false when the
    // child went away.
    bool write_input(const std::string& data);
    void close_input();

    // Reads one line (without "\n") from standard output, waiting at most
    // until deadline_ms milliseconds from now. false on time-out or end of
    // output.
    bool read_line(std::string* line, int deadline_ms);

    // Reads standard output and error to their end and reaps the child,
    // waiting at most deadline_ms. Returns the exit status (0..255), 128+n
    // for signal n, or -1 when the deadline passed (the child is killed).
    int finish(int deadline_ms, std::string* out, std::string* err);

    // Kills the process group and reaps the child.
    void kill_now();

private:
    bool pump(int timeout_ms);  // one poll round on stdout/stderr
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    int err_ = -1;
    std::string outbuf_;
    std::string errbuf_;
};

// Runs a tool to its end: spawn, input, finish. Returns the exit status as
// finish(), or -2 when it could not be started (*spawn_errno set).
int wkspoll_run(const std::vector<std::string>& argv, const std::string& secret, int deadline_ms,
                std::string* out, std::string* err, int* spawn_errno);
