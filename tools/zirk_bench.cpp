// zirk_bench: the whole road of a logon through a real zirk, measured from
// outside. It lays out install directories under a temporary directory,
// pre-fills zirk.db3, starts the service, feeds it logons, plays N
// appliances on 127.0.0.2, 127.0.0.3, ... and matches every update datagram
// to the moment its logon was written.
//
//   zirk_bench [run] [options]     throughput, latency and memory table
//   zirk_bench soak [options]      long run at a fixed rate, resource samples
//   zirk_bench burst [options]     appliance requests against the request port
//   zirk_bench eventlog [options]  the event-log layer alone (write, read)
//
// `zirk_bench --help` explains the options. Everything runs on 127.0.0.0/8.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/eventlog/eventlog.h"
#include "service/agent/dca_frame.h"
#include "service/appliance/sso_message.h"
#include "service/core/crypto.h"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sqlite3.h>

namespace {

// Printed whole for -h and --help. The defaults it lists are set in options and, for --mode,
// --users and --log-level, in main after parsing.
const char USAGE[]
    = "Usage: zirk_bench [run] [options]\n"
      "       zirk_bench soak [options]\n"
      "       zirk_bench burst [options]\n"
      "       zirk_bench eventlog [--count N]\n"
      "\n"
      "Starts the real zirk service from temporary install directories, feeds it\n"
      "Kerberos logons and counts the logon updates at simulated appliances on\n"
      "127.0.0.2, 127.0.0.3, ... Every logon has its own user and workstation\n"
      "address, so each datagram is matched to the moment its logon was written.\n"
      "\n"
      "Paths (modes):\n"
      "  suite    one zirk, agent and collector in one (DCA-MODE=EVENTLOG): events\n"
      "           appended to its record-file Security log\n"
      "  chain    two zirks: an agent reading the record file, forwarding over TCP\n"
      "           to a collector that updates the appliances\n"
      "  frames   one collector; the benchmark plays the agent and sends encrypted\n"
      "           DATA frames over TCP\n"
      "\n"
      "run (default): for every mode, pre-filled table size and log level, first\n"
      "full load (at most --window logons in flight) for --seconds, then a paced\n"
      "load at half the rate reached for --paced-seconds. Prints logons per second\n"
      "sustained, median and 99th-percentile latency from the write of the event\n"
      "(or frame) to the arrival of each update datagram, and the peak resident\n"
      "memory (VmHWM) of each zirk process.\n"
      "\n"
      "soak: one mode at a fixed rate (--rate, or half the rate a short full-load\n"
      "probe reaches) for --duration seconds; every --sample seconds prints the\n"
      "service's resident memory (VmRSS), open descriptors and threads. Fails\n"
      "(exit 1) when memory keeps growing after the warm-up, when descriptors or\n"
      "threads grow, or when logons are lost. The rule is in doc/benchmarks.md.\n"
      "\n"
      "eventlog: the event-log layer alone, without the service: --count Kerberos\n"
      "events appended one by one as eventlog_writer does, read back and parsed as\n"
      "the agent reads them, and --count Samba audit lines read through the\n"
      "samba-json back end.\n"
      "\n"
      "burst: one collector and one registered appliance; sends --count requests\n"
      "(code --code, default 12) at --rate per second (0: as fast as possible), in\n"
      "groups of --burst, and reports how many the kernel dropped at the request\n"
      "socket (its drop counter in /proc/<pid>/net/udp).\n"
      "\n"
      "Options:\n"
      "  --zirk PATH          zirk binary (default: ../zirk next to this program)\n"
      "  --mode LIST          suite,chain,frames (default: all three; soak: suite)\n"
      "  --users LIST         users stored before the start (default 0,10000,100000;\n"
      "                       soak: 10000)\n"
      "  --log-level LIST     LOG-LEVEL values; 'default' leaves the key out (the\n"
      "                       service then uses 5) (default: default,2)\n"
      "  --appliances N       simulated appliances (default 4)\n"
      "  --agents LIST        frames: simulated agents, each connected from its own\n"
      "                       address in 127.0.1.0/24 (default 1; e.g. 1,10,50)\n"
      "  --seconds S          full-load measurement (default 10)\n"
      "  --paced-seconds S    paced measurement (default 5; 0 skips it)\n"
      "  --window N           most logons in flight at full load (default 2000)\n"
      "  --rate R             logons per second of the paced phase / soak\n"
      "  --duration S         soak length in seconds (default 300)\n"
      "  --sample S           soak sampling interval (default 10)\n"
      "  --address-pool N     soak: workstation addresses are reused after N logons\n"
      "                       (default 20000), so the table stays the same size\n"
      "                       (each reuse logs the previous user off)\n"
      "  --count N            burst: requests; eventlog: events (default 10000)\n"
      "  --code C             burst: request code, 12 or 102 (default 12)\n"
      "  --burst N            burst: requests sent back to back in groups of N, the\n"
      "                       groups spaced to give --rate on average (default 1)\n"
      "  --dir DIR            work directory (default: new one under $TMPDIR or\n"
      "                       /tmp, removed afterwards)\n"
      "  --keep               keep the work directory\n"
      "  -h, --help           this text\n"
      "\n"
      "Exit status: 0 done, 1 a run failed (or the soak rule failed), 2 usage.\n";

using clock_type = std::chrono::steady_clock;

// Steady-clock nanoseconds. Write times and arrival times both come from here, so their difference
// is a latency; flight_table reads a stored 0 as no write recorded.
int64_t now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        clock_type::now().time_since_epoch())
        .count();
}

void sleep_ms(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// ---- files and processes ------------------------------------------------

bool write_text(const std::string& path, const std::string& text)
{
    // Truncates and writes in binary mode. The result is the stream state after the write, false
    // when opening or writing failed, and the testbed callers do not check it.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
    return static_cast<bool>(f);
}

std::string read_bytes(const std::string& path)
{
    // A missing or unreadable file yields an empty string, which callers treat as text not found.
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// The log is UTF-16LE; our markers are ASCII, so every other byte will do.
std::string read_log_ascii(const std::string& path)
{
    std::string raw = read_bytes(path);
    std::string out;
    out.reserve(raw.size() / 2);
    // Reads UTF-16LE units two bytes at a time. Bytes 'I',0 give 'I'; a unit with a nonzero high
    // byte gives '?', so non-ASCII text never matches a marker; an odd last byte is dropped.
    for (size_t i = 0; i + 1 < raw.size(); i += 2)
        out.push_back(raw[i + 1] == 0 ? raw[i] : '?');
    return out;
}

// One field of /proc/<pid>/status in kB, or -1.
long proc_status_kb(pid_t pid, const char* field)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    size_t n = strlen(field);
    while (std::getline(f, line)) {
        // The field name must be followed directly by ':', so "VmHWM" does not match a longer name
        // that begins with it. atol skips the blanks after the colon and stops at " kB".
        if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':')
            return atol(line.c_str() + n + 1);
    }
    // Also returned when the process is gone and /proc has no status file for it.
    return -1;
}

int proc_fd_count(pid_t pid)
{
    std::error_code ec;
    int n = 0;
    // Counts open descriptors as entries of /proc/<pid>/fd; an error at the start or during the
    // walk gives -1.
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return ec ? -1 : n;
}

// User plus system CPU seconds of a process so far.
double proc_cpu_seconds(pid_t pid)
{
    std::string stat = read_bytes("/proc/" + std::to_string(pid) + "/stat");
    // The process name in parentheses may itself contain spaces or ')', so the last ')' marks its
    // end; +2 skips that parenthesis and the blank after it.
    size_t close_paren = stat.rfind(')');
    // An unreadable stat file counts as 0 seconds.
    if (close_paren == std::string::npos)
        return 0;
    std::istringstream in(stat.substr(close_paren + 2));
    std::string field;
    double ticks = 0;
    // Fields after the name: state is 3; utime 14 and stime 15.
    for (int i = 3; i <= 15 && in >> field; ++i) {
        // Fields 14 and 15 are in clock ticks, and their sum is turned into seconds by _SC_CLK_TCK
        // below.
        if (i == 14 || i == 15)
            ticks += atof(field.c_str());
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double self_cpu_seconds()
{
    rusage ru {};
    // Covers every thread of this program, including the appliance receive thread.
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec)
        + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// A port free for TCP and UDP on every address right now.
uint16_t free_port()
{
    // Up to 100 tries; 0 means none succeeded.
    for (int attempt = 0; attempt < 100; ++attempt) {
        int t = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        socklen_t len = sizeof a;
        // Binding TCP to port 0 on INADDR_ANY lets the kernel pick a port, which getsockname reads
        // back.
        if (bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0
            || getsockname(t, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            close(t);
            continue;
        }
        close(t);
        int u = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // A port is kept only if it also binds for UDP. Both sockets are closed again, so the port
        // is free but not reserved.
        bool ok = bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(u);
        if (ok)
            return ntohs(a.sin_port);
    }
    return 0;
}

// One zirk in its own install directory.
struct service_proc {
    // Install directory that holds the copied binary, its ini files, zirk.log and the console
    // captures.
    std::string dir;
    // -1 while no child is known to be running; alive and stop reset it after reaping.
    pid_t pid = -1;

    std::string file(const std::string& name) const { return dir + "/" + name; }

    bool start(const std::string& binary, const std::vector<std::string>& env_extra)
    {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        // The binary is copied into the directory and run from there, replacing any copy left by
        // an earlier start.
        std::filesystem::copy_file(
            binary, file("zirk"), std::filesystem::copy_options::overwrite_existing, ec);
        if (ec) {
            fprintf(
                stderr, "zirk_bench: cannot copy %s: %s\n", binary.c_str(), ec.message().c_str());
            return false;
        }
        std::string exe = file("zirk");
        std::string out = file("console.out");
        std::string err = file("console.err");
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            // NOTIFY_SOCKET and every ZIRK_ variable of this program's environment are dropped, so
            // of those only the variables set below reach the service.
            if (strncmp(*e, "NOTIFY_SOCKET=", 14) != 0 && strncmp(*e, "ZIRK_", 5) != 0)
                env.emplace_back(*e);
        }
        // env_extra is added after ZIRK_REGISTRY_DIR; callers pass variables such as ZIRK_EVENTLOG
        // through it.
        env.push_back("ZIRK_REGISTRY_DIR=" + file("registry"));
        for (const std::string& e : env_extra)
            env.push_back(e);
        // The environment and paths are built before the fork, so the child only opens files,
        // duplicates descriptors and executes.
        pid_t child = fork();
        if (child < 0)
            return false;
        if (child == 0) {
            // The service's standard output and error go to console.out and console.err in its
            // directory.
            int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int r = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(o, STDOUT_FILENO);
            dup2(r, STDERR_FILENO);
            // The service runs with / as its working directory. 126 and 127 are the child's exit
            // statuses for a failed chdir and a failed execve.
            if (chdir("/") != 0)
                _exit(126);
            std::vector<char*> envp;
            for (std::string& s : env)
                envp.push_back(s.data());
            envp.push_back(nullptr);
            char* argv[] = { exe.data(), nullptr };
            execve(exe.c_str(), argv, envp.data());
            _exit(127);
        }
        pid = child;
        return true;
    }

    bool alive()
    {
        if (pid <= 0)
            return false;
        int status = 0;
        // Reaps a child that has ended. pid then becomes -1, so later calls return false and the
        // destructor sends no signal.
        if (waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            return false;
        }
        return true;
    }

    bool wait_log(const std::string& text, int timeout_ms)
    {
        auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
        while (clock_type::now() < deadline) {
            // Rereads the whole log every 20 ms, so a marker anywhere in it counts. A service that
            // exits ends the wait early with false.
            if (read_log_ascii(file("zirk.log")).find(text) != std::string::npos)
                return true;
            if (!alive())
                return false;
            sleep_ms(20);
        }
        return false;
    }

    // SIGTERM, then SIGKILL after 15 s. Returns the exit status (-1: killed).
    int stop()
    {
        if (pid <= 0)
            return -1;
        kill(pid, SIGTERM);
        // 1500 checks 10 ms apart give the 15 s before SIGKILL.
        for (int i = 0; i < 1500; ++i) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                // A nonzero exit code is returned as is; death by a signal gives -1.
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            sleep_ms(10);
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
        return -1;
    }

    ~service_proc()
    {
        // Kills a service still running when the object goes away, for example after a failed
        // set-up step.
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

// ---- the table before the start -------------------------------------------

std::string prefill_address(long i)
{
    char buf[32];
    snprintf(buf, sizeof buf, "10.%ld.%ld.%ld", 200 + ((i >> 16) & 31), (i >> 8) & 255, i & 255);
    return buf;
}

// Creates zirk.db3 as the service would (UTF-16 text, 1 KiB pages, WAL,
// table and index of doc/user_table.md) holding `rows` valid users that
// logged on a day ago, far from the benchmark's addresses.
bool prefill_table(const std::string& path, long rows)
{
    sqlite3* db = nullptr;
    // Widens each byte to one UTF-16 unit, so the path is passed correctly only when it is ASCII.
    std::u16string path16(path.begin(), path.end());
    // Opening with sqlite3_open16 makes a new database use UTF-16 text encoding.
    if (sqlite3_open16(path16.c_str(), &db) != SQLITE_OK) {
        fprintf(stderr, "zirk_bench: %s: %s\n", path.c_str(), db ? sqlite3_errmsg(db) : "?");
        sqlite3_close(db);
        return false;
    }
    // page_size must be set before the first table is created to take effect, and WAL mode is
    // stored in the file itself.
    const char* schema
        = "PRAGMA page_size=1024; PRAGMA journal_mode=WAL;"
          "CREATE TABLE IF NOT EXISTS UserInfo (rowid INTEGER PRIMARY KEY AUTOINCREMENT, "
          "user TEXT DEFAULT NULL, domain TEXT DEFAULT NULL, usergroup TEXT DEFAULT NULL, "
          "wrkst_name TEXT DEFAULT NULL, wrkst_ip TEXT DEFAULT NULL, create_time NUMERIC, "
          "expire_time NUMERIC, logon_type INTEGER, flags INTEGER);"
          "CREATE INDEX IF NOT EXISTS UserInfo_wrkst_ip ON UserInfo (wrkst_ip);";
    char* err = nullptr;
    int rc = sqlite3_exec(db, schema, nullptr, nullptr, &err);
    sqlite3_stmt* st = nullptr;
    if (rc == SQLITE_OK)
        rc = sqlite3_exec(db, "BEGIN;", nullptr, nullptr, &err);
    if (rc == SQLITE_OK)
        rc = sqlite3_prepare_v2(db,
            "INSERT INTO UserInfo (user,domain,usergroup,wrkst_name,wrkst_ip,create_time,"
            "expire_time,logon_type,flags) VALUES (?1,'example.test',NULL,NULL,?2,?3,?4,2,1);",
            -1, &st, nullptr);
    // Each row was created a day ago and expires in a year, with logon_type 2 and flags 1.
    long now = static_cast<long>(time(nullptr));
    // All rows go in one transaction, and the loop stops at the first failing step.
    for (long i = 0; rc == SQLITE_OK && i < rows; ++i) {
        std::string user = "stored" + std::to_string(i);
        std::string ip = prefill_address(i);
        sqlite3_bind_text(st, 1, user.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 2, ip.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(st, 3, now - 86400);
        sqlite3_bind_int64(st, 4, now + 86400L * 365);
        rc = sqlite3_step(st) == SQLITE_DONE ? SQLITE_OK : SQLITE_ERROR;
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    if (rc == SQLITE_OK)
        rc = sqlite3_exec(db, "COMMIT;", nullptr, nullptr, &err);
    // err is set only by a failed sqlite3_exec; a failed prepare or step is reported through
    // sqlite3_errmsg.
    if (rc != SQLITE_OK)
        fprintf(stderr, "zirk_bench: pre-fill of %s failed: %s\n", path.c_str(),
            err ? err : sqlite3_errmsg(db));
    sqlite3_free(err);
    sqlite3_close(db);
    return rc == SQLITE_OK;
}

// ---- logons in flight -------------------------------------------------------

// The logon with sequence number s has user "u<s>" and, unless an address
// pool is set, its own workstation address in 10.0.0.0/9.
std::string bench_user(uint64_t seq)
{
    // take() reads the digits after "u" back as the sequence number.
    return "u" + std::to_string(seq);
}

std::string bench_address(uint64_t seq, uint64_t pool)
{
    uint64_t n = (pool > 0 ? seq % pool : seq) + 1;
    char buf[32];
    snprintf(buf, sizeof buf, "10.%u.%u.%u", static_cast<unsigned>((n >> 16) & 127),
        static_cast<unsigned>((n >> 8) & 255), static_cast<unsigned>(n & 255));
    return buf;
}

// Latencies in buckets of about 3 %: 32 per power of two of nanoseconds.
struct latency_hist {
    // 32 buckets per doubling, so neighbouring bucket bounds differ by a factor of 2^(1/32), about
    // 1.022.
    static constexpr int SUB = 32;
    // 64 doublings cover every positive int64_t nanosecond value.
    static constexpr int BUCKETS = 64 * SUB;
    std::unique_ptr<std::atomic<uint64_t>[]> counts { new std::atomic<uint64_t>[BUCKETS] {} };

    static int bucket(int64_t ns)
    {
        if (ns < 1)
            ns = 1;
        // For example, 1 ms = 1e6 ns: log2 is about 19.93, and times 32 that gives bucket 637.
        // Zero or negative latencies fall into bucket 0.
        double b = std::log2(static_cast<double>(ns)) * SUB;
        return std::min(BUCKETS - 1, static_cast<int>(b));
    }
    // The geometric middle of bucket b in ns. Bucket 637 gives about 993,000 ns, so a 1 ms latency
    // is reported as 0.99 ms.
    static double bucket_value(int b) { return std::exp2((b + 0.5) / SUB); }

    // Relaxed increments are enough, since the counts are only ever summed and need no ordering
    // with other data.
    void add(int64_t ns) { counts[bucket(ns)].fetch_add(1, std::memory_order_relaxed); }
    void clear()
    {
        for (int i = 0; i < BUCKETS; ++i)
            counts[i].store(0, std::memory_order_relaxed);
    }
    uint64_t total() const
    {
        uint64_t t = 0;
        for (int i = 0; i < BUCKETS; ++i)
            t += counts[i].load(std::memory_order_relaxed);
        return t;
    }
    // Milliseconds at quantile q, or NAN without samples.
    double quantile_ms(double q) const
    {
        uint64_t t = total();
        if (t == 0)
            return NAN;
        // Rank of the wanted sample, at least 1. With 200 samples, q 0.99 asks for the 198th, and
        // the answer is the middle of the bucket where the running sum reaches it.
        auto want = static_cast<uint64_t>(std::ceil(q * static_cast<double>(t)));
        if (want < 1)
            want = 1;
        uint64_t seen = 0;
        for (int i = 0; i < BUCKETS; ++i) {
            seen += counts[i].load(std::memory_order_relaxed);
            if (seen >= want)
                return bucket_value(i) / 1e6;
        }
        return bucket_value(BUCKETS - 1) / 1e6;
    }
};

// One histogram per phase_id value, 0 to 3.
constexpr int PHASES = 4;
enum phase_id : uint8_t { PHASE_WARM = 0, PHASE_FULL = 1, PHASE_PACED = 2, PHASE_SOAK = 3 };

// Write time and arrivals of every logon, in a ring far larger than the
// logons that can be in flight.
struct flight_table {
    // 4,194,304 slots. A logon uses slot seq % CAP, so a slot is reused only after that many later
    // logons.
    static constexpr uint64_t CAP = 1u << 22;
    std::unique_ptr<std::atomic<int64_t>[]> written { new std::atomic<int64_t>[CAP] {} };
    // uint8_t arrival counts suffice because --appliances is at most 200.
    std::unique_ptr<std::atomic<uint8_t>[]> arrivals { new std::atomic<uint8_t>[CAP] {} };
    std::unique_ptr<std::atomic<uint8_t>[]> phase { new std::atomic<uint8_t>[CAP] {} };
    std::atomic<uint64_t> completed { 0 }; // logons seen by every appliance
    std::atomic<uint64_t> datagrams { 0 };
    std::atomic<uint64_t> other { 0 }; // logouts, heartbeats, replies, strays
    std::array<latency_hist, PHASES> hist;
    // Set from --appliances by the testbed before any logon. A logon counts as completed when this
    // many datagrams for it have arrived.
    int appliances = 1;

    void mark_written(uint64_t seq, int64_t t, phase_id p)
    {
        uint64_t i = seq % CAP;
        // The count and phase are reset before the release store of the time. arrived loads the
        // time with acquire, so it never sees the old logon's count or phase with the new time.
        arrivals[i].store(0, std::memory_order_relaxed);
        phase[i].store(p, std::memory_order_relaxed);
        written[i].store(t, std::memory_order_release);
    }

    void arrived(uint64_t seq, int64_t t)
    {
        uint64_t i = seq % CAP;
        int64_t w = written[i].load(std::memory_order_acquire);
        // 0 means the slot was never written, for example for a user number no logon of this run
        // had; such datagrams give no latency.
        if (w == 0)
            return;
        // Every datagram adds one latency sample, so with 4 appliances each logon gives 4 samples.
        hist[phase[i].load(std::memory_order_relaxed)].add(t - w);
        // Only the datagram that brings the count exactly to appliances completes the logon;
        // duplicates past that do not count again.
        if (arrivals[i].fetch_add(1, std::memory_order_acq_rel) + 1 == appliances)
            completed.fetch_add(1, std::memory_order_acq_rel);
    }
};

// ---- appliances ---------------------------------------------------------------

struct appliance_set {
    // socks, addrs and ports are parallel: entry i is the appliance on 127.0.0.(2+i).
    std::vector<int> socks;
    std::vector<std::string> addrs;
    std::vector<uint16_t> ports;
    std::vector<std::thread> threads;
    // Set by close_all; the receive thread checks it at least every 100 ms.
    std::atomic<bool> stop { false };
    flight_table* flights = nullptr;

    bool open(int n, flight_table* f)
    {
        flights = f;
        for (int i = 0; i < n; ++i) {
            std::string addr = "127.0.0." + std::to_string(2 + i);
            int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            // 32 MiB (32 << 20). SO_RCVBUFFORCE may exceed the system maximum but needs privilege,
            // so on failure the plain SO_RCVBUF request is made, which the kernel caps.
            int size = 32 << 20;
            if (setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
                setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
            sockaddr_in a {};
            a.sin_family = AF_INET;
            inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
            socklen_t len = sizeof a;
            // Port 0 lets the kernel choose, and getsockname reads back the chosen port for
            // ferrow_list.
            if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0
                || getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
                fprintf(stderr, "zirk_bench: cannot bind %s: %s\n", addr.c_str(), strerror(errno));
                close(s);
                // Sockets opened before the failure stay in socks and are closed by close_all.
                return false;
            }
            socks.push_back(s);
            addrs.push_back(addr);
            ports.push_back(ntohs(a.sin_port));
        }
        // One receive thread serves all sockets, started only after every socket is bound.
        threads.emplace_back([this] { receive_loop(); });
        return true;
    }

    std::string ferrow_list() const
    {
        std::string out;
        // One "address:port" line per appliance, in the order the sockets were opened.
        for (size_t i = 0; i < addrs.size(); ++i)
            out += addrs[i] + ":" + std::to_string(ports[i]) + "\n";
        return out;
    }

    // Each appliance tells the service it takes it as a passive source (105):
    // updates flow, and unlike is-active no recent-users resend follows.
    void request_all(uint8_t code, uint16_t service_port)
    {
        uint8_t req[16];
        // Encoded once and sent from every appliance socket, so the service sees each request come
        // from that appliance's own address and port.
        int n = sso_message_encode_request(code, 0, "", req, sizeof req);
        sockaddr_in to {};
        to.sin_family = AF_INET;
        to.sin_port = htons(service_port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (int s : socks)
            sendto(s, req, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }

    // One thread reads every appliance. After a read that found datagrams
    // it naps 100 us before reading again, so that under load the service's
    // sends find nobody to wake (on loopback a send runs the receiver's
    // wake-up, which would otherwise be charged to the service); the nap
    // adds at most about 0.15 ms to a measured latency.
    void receive_loop()
    {
        constexpr int VLEN = 64;
        constexpr size_t SLOT = 2048;
        // 64 slots of 2048 bytes, one per datagram of a recvmmsg batch.
        std::vector<uint8_t> bufs(VLEN * SLOT);
        mmsghdr msgs[VLEN];
        iovec iov[VLEN];
        std::vector<pollfd> fds;
        for (int s : socks)
            fds.push_back(pollfd { s, POLLIN, 0 });
        bool busy = false;
        while (!stop.load(std::memory_order_relaxed)) {
            // After a busy round the nap replaces poll; only an empty round goes back to blocking
            // in poll for up to 100 ms.
            if (busy) {
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            } else if (poll(fds.data(), fds.size(), 100) <= 0) {
                continue;
            }
            busy = false;
            for (int s : socks) {
                for (;;) {
                    for (int i = 0; i < VLEN; ++i) {
                        // recvmmsg writes lengths and header fields back, so the headers are
                        // rebuilt before every call.
                        iov[i] = iovec { bufs.data() + i * SLOT, SLOT };
                        msgs[i] = mmsghdr {};
                        msgs[i].msg_hdr.msg_iov = &iov[i];
                        msgs[i].msg_hdr.msg_iovlen = 1;
                    }
                    int got = recvmmsg(s, msgs, VLEN, MSG_DONTWAIT, nullptr);
                    if (got <= 0)
                        break;
                    busy = true;
                    // One timestamp per batch, so datagrams read together get the same arrival
                    // time.
                    int64_t t = now_ns();
                    for (int i = 0; i < got; ++i)
                        take(bufs.data() + i * SLOT, msgs[i].msg_len, t);
                    // A full batch means more may be waiting, so the same socket is read again; a
                    // short batch moves on to the next socket.
                    if (got < VLEN)
                        break;
                }
            }
        }
    }

    void take(const uint8_t* d, size_t n, int64_t t)
    {
        // Counts every datagram, including those set aside below.
        flights->datagrams.fetch_add(1, std::memory_order_relaxed);
        sso_update u;
        // Anything other than a decodable logon update whose user is "u" plus at least one
        // character is counted in other. Pre-filled users named "stored..." land there too.
        if (n == 0 || d[0] != SSO_MSG_LOGON || sso_message_decode_update(d, n, &u) != 0 || !u.user
            || u.user->size() < 2 || (*u.user)[0] != 'u') {
            flights->other.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        // A user such as "u123" maps to sequence 123; strtoull ignores any text after the digits.
        flights->arrived(strtoull(u.user->c_str() + 1, nullptr, 10), t);
    }

    void close_all()
    {
        // stop is set and the thread joined before the sockets are closed, so the thread never
        // reads a closed descriptor. A second call finds nothing left and does nothing.
        stop = true;
        for (std::thread& th : threads)
            th.join();
        threads.clear();
        for (int s : socks)
            close(s);
        socks.clear();
    }
    ~appliance_set() { close_all(); }
};

// ---- feeders: where logons enter ---------------------------------------------

struct feeder {
    virtual ~feeder() = default;
    // Writes logons first..first+count-1 as one piece; false on failure.
    virtual bool write(uint64_t first, int count) = 0;
};

// Appends Kerberos events to the record file the way the record-file
// writers do (exclusive flock, whole records at the end), keeping the file
// open and the end known between batches.
struct recordfile_feeder : feeder {
    // Opened after the first append; -1 until then.
    int fd = -1;
    // Byte offset where the next batch goes: the file size after the last successful write.
    uint64_t end = 0;
    // Record number for the first event of the next batch, continuing the numbers already in the
    // file.
    uint32_t next_number = 0;
    // Address pool passed to bench_address; 0 gives each logon its own address.
    uint64_t pool = 0;
    std::vector<uint8_t> buf;

    bool open_file(const std::string& path, uint64_t address_pool)
    {
        pool = address_pool;
        // A first event creates the file with its head; it is history for
        // the agent, which starts after the records already there.
        eventlog_event ev = eventlog_make_kerberos_event("history", "EXAMPLE", "10.255.0.1", 0);
        // eventlog_recordfile_append returns the record number it assigned, or 0 on failure with
        // errno set. The feeder's own records continue from that number.
        uint32_t n = eventlog_recordfile_append(path, ev);
        if (n == 0) {
            fprintf(stderr, "zirk_bench: cannot write %s: %s\n", path.c_str(), strerror(errno));
            return false;
        }
        // The file is reopened for direct writes, and its size at this point is taken as the end.
        fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        struct stat st { };
        if (fd < 0 || fstat(fd, &st) != 0)
            return false;
        end = static_cast<uint64_t>(st.st_size);
        next_number = n + 1;
        return true;
    }

    bool write(uint64_t first, int count) override
    {
        buf.clear();
        // All events of a batch share one time_generated, in whole seconds.
        auto now = static_cast<uint32_t>(time(nullptr));
        for (int i = 0; i < count; ++i) {
            eventlog_event ev = eventlog_make_kerberos_event(
                bench_user(first + i), "EXAMPLE", bench_address(first + i, pool), now);
            // Records are numbered consecutively from next_number, as if they had been appended
            // one by one.
            std::vector<uint8_t> rec = eventlog_build_record(ev, next_number + i);
            buf.insert(buf.end(), rec.begin(), rec.end());
        }
        // The exclusive lock is retried when a signal interrupts it.
        while (flock(fd, LOCK_EX) != 0 && errno == EINTR) { }
        size_t done = 0;
        while (done < buf.size()) {
            ssize_t w
                = pwrite(fd, buf.data() + done, buf.size() - done, static_cast<off_t>(end + done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                break;
            done += static_cast<size_t>(w);
        }
        flock(fd, LOCK_UN);
        // A failed write leaves end and next_number unchanged.
        if (done < buf.size())
            return false;
        end += buf.size();
        next_number += static_cast<uint32_t>(count);
        return true;
    }

    ~recordfile_feeder() override
    {
        if (fd >= 0)
            close(fd);
    }
};

// Plays agents: each a TCP connection from its own loopback address
// (127.0.1.1, 127.0.1.2, ...: the collector keeps one connection per
// address), handshake, then one encrypted DATA message per logon. Logon n
// goes through agent n mod the number of agents.
struct frame_feeder : feeder {
    // One connected socket per simulated agent; socket k is bound to 127.0.1.(k+1).
    std::vector<int> socks;
    uint64_t pool = 0;
    // A single crypto handle, opened in connect_to, encrypts the data sent on every connection.
    crypto_handle_ptr crypto;
    // One output buffer per socket, refilled on every write.
    std::vector<std::vector<uint8_t>> bufs;

    static int connect_agent(int k, uint16_t port)
    {
        int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (sock < 0)
            return -1;
        // Each batch goes out at once, as an agent's messages do; Nagle's
        // wait for the collector's (delayed) acknowledgement would add tens
        // of milliseconds to the paced latency.
        int one = 1;
        setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(0x7f000100u + static_cast<uint32_t>(k + 1));
        if (bind(sock, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(sock);
            return -1;
        }
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        uint8_t hs[DCA_HEADER_LEN];
        // A request handshake offering RC4 is sent right after connect. The collector must answer
        // with a response header of the same length.
        dca_frame_encode_handshake(DCA_MSG_REQUEST, DCA_ENC_RC4, hs);
        if (connect(sock, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0
            || send(sock, hs, sizeof hs, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof hs)) {
            close(sock);
            return -1;
        }
        size_t got = 0;
        // Reads until the whole header has arrived; an early close or error leaves got short and
        // fails the connection.
        while (got < sizeof hs) {
            ssize_t n = recv(sock, hs + got, sizeof hs - got, 0);
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
        if (got < sizeof hs || dca_frame_decode_handshake(hs).msg_type != DCA_MSG_RESPONSE) {
            close(sock);
            return -1;
        }
        return sock;
    }

    bool connect_to(uint16_t port, uint64_t address_pool, int agents)
    {
        pool = address_pool;
        crypto.reset(crypto_open());
        if (!crypto)
            return false;
        // Stops at the first agent that cannot connect and returns false; sockets already
        // connected are closed by the destructor.
        for (int k = 0; k < agents; ++k) {
            int sock = connect_agent(k, port);
            if (sock < 0)
                return false;
            socks.push_back(sock);
        }
        // One buffer per connected socket.
        bufs.resize(socks.size());
        return true;
    }

    bool write(uint64_t first, int count) override
    {
        for (std::vector<uint8_t>& b : bufs)
            b.clear();
        auto now = static_cast<int32_t>(time(nullptr));
        uint8_t payload[DCA_DATA_MAX];
        for (int i = 0; i < count; ++i) {
            userinfo rec;
            rec.user = bench_user(first + i);
            rec.domain = "example.test";
            rec.wrkst_ip = bench_address(first + i, pool);
            rec.create_time = now;
            rec.expire_time = now + 600;
            rec.logon_type = 2;
            // The record is encoded into payload, then encrypted in place with len updated, and
            // the header carries the encrypted length.
            int n = dca_frame_encode_data(rec, payload, sizeof payload, nullptr);
            auto len = static_cast<uint32_t>(n);
            if (n < 0 || crypto_encrypt_data(crypto.get(), payload, &len) != 0)
                return false;
            uint8_t head[DCA_HEADER_LEN];
            dca_frame_encode_data_header(DCA_ENC_RC4, len, head);
            // Logon seq goes to buffer seq % agents, so with 3 agents, logons 1, 4 and 7 share one
            // connection.
            std::vector<uint8_t>& buf = bufs[(first + i) % bufs.size()];
            buf.insert(buf.end(), head, head + sizeof head);
            buf.insert(buf.end(), payload, payload + len);
        }
        for (size_t k = 0; k < socks.size(); ++k) {
            const std::vector<uint8_t>& buf = bufs[k];
            size_t done = 0;
            // Each buffer is sent whole, looping over short sends and EINTR; MSG_NOSIGNAL keeps a
            // closed connection from raising SIGPIPE.
            while (done < buf.size()) {
                ssize_t w = send(socks[k], buf.data() + done, buf.size() - done, MSG_NOSIGNAL);
                if (w < 0 && errno == EINTR)
                    continue;
                if (w <= 0)
                    return false;
                done += static_cast<size_t>(w);
            }
        }
        return true;
    }

    ~frame_feeder() override
    {
        for (int sock : socks)
            close(sock);
    }
};

// ---- one set-up --------------------------------------------------------------

enum bench_mode { MODE_SUITE, MODE_CHAIN, MODE_FRAMES };

// The default branch also covers MODE_FRAMES.
const char* mode_name(bench_mode m)
{
    switch (m) {
    case MODE_SUITE:
        return "suite";
    case MODE_CHAIN:
        return "chain";
    default:
        return "frames";
    }
}

struct options {
    std::string zirk;
    std::vector<bench_mode> modes;
    std::vector<long> users;
    std::vector<int> log_levels; // -1: key left out
    std::vector<int> agents { 1 }; // frames: simulated agents
    int appliances = 4;
    double seconds = 10;
    double paced_seconds = 5;
    long window = 2000;
    // 0 means derive the rate: the paced phase and soak then use half the rate that full load
    // reached.
    double rate = 0;
    double duration = 300;
    double sample = 10;
    // Used only by soak; run passes 0, so each logon there has its own address.
    uint64_t address_pool = 20000;
    long count = 10000;
    long burst = 1;
    // Request code for burst; main limits it to 12 or 102.
    int code = 12;
    std::string dir;
    bool keep = false;
};

// Fixed HOST-DOMAIN and HOST-DOMAIN-FQDN lines placed at the head of the SETTINGS section of every
// generated zirk.ini.
const char* const HOST_DOMAINS
    = "HOST-DOMAIN=69'0'88'0'65'0'77'0'80'0'76'0'69'0'\n"
      "HOST-DOMAIN-FQDN=101'0'120'0'97'0'109'0'112'0'108'0'101'0'46'0'116'0'101'0'115'0'116'0'\n";

// Every agent connection holds a pool thread for as long as it lasts, next
// to the collector's own long-running tasks: the default pool of 16 serves
// a few agents only.
std::string ini_text(bool agent, bool collector, uint16_t tsso_port, uint16_t dca_port, int level,
    int agents = 1)
{
    std::string ini = std::string("[SETTINGS]\n") + HOST_DOMAINS;
    // Above 4 agents the pool grows by one thread per agent, so 50 agents give THREADPOOL-SIZE=66.
    if (agents > 4)
        ini += "THREADPOOL-SIZE=" + std::to_string(16 + agents) + "\n";
    ini += "[ZIR-AGENT]\n";
    // An enabled agent is always set to read the event log (DCA-MODE=EVENTLOG).
    ini += agent ? "ENABLED=TRUE\nDCA-MODE=EVENTLOG\n" : "ENABLED=FALSE\n";
    ini += "[ZIR-COLLECTOR]\n";
    if (collector) {
        ini += "ENABLED=TRUE\n";
        ini += "TSSO-SERVER-PORT=" + std::to_string(tsso_port) + "\n";
        ini += "DCASERVER-PORT=" + std::to_string(dca_port) + "\n";
    } else {
        ini += "ENABLED=FALSE\n";
    }
    // A negative level leaves the LOGGING section out.
    if (level >= 0)
        ini += "[LOGGING]\nLOG-LEVEL=" + std::to_string(level) + "\n";
    return ini;
}

// The exact log lines waited for; the trailing newline means only a complete line matches.
const std::string INIT_DONE = "zirk_init: Initialization Finished\n";
const std::string AGENT_READY = "dca_eventlog: EventLog DCA initialized\n";

// The running service(s) of one mode with their appliances and feeder.
struct testbed {
    bench_mode mode = MODE_SUITE;
    std::string root;
    service_proc collector; // also the suite service
    service_proc agent; // chain only
    appliance_set appliances;
    // Shared by the feeding side and the appliance thread; its appliances count is set from the
    // options in up.
    flight_table flights;
    // A recordfile_feeder for suite and chain, a frame_feeder for frames.
    std::unique_ptr<feeder> feed;
    uint16_t tsso_port = 0;
    // Sequence numbers start at 1, so next_seq - 1 is the number of logons written so far.
    uint64_t next_seq = 1;

    std::vector<pid_t> pids() const
    {
        // The collector comes first, and the agent is added only while its process is known.
        std::vector<pid_t> out { collector.pid };
        if (agent.pid > 0)
            out.push_back(agent.pid);
        return out;
    }

    bool up(const options& o, bench_mode m, long users, int level, const std::string& dir,
        uint64_t pool, std::vector<std::string> extra_env = {}, int agents = 1)
    {
        mode = m;
        root = dir;
        flights.appliances = o.appliances;
        // Appliances are opened first, because their ports go into ferrow-list.ini.
        if (!appliances.open(o.appliances, &flights))
            return false;
        tsso_port = free_port();
        uint16_t dca_port = free_port();
        collector.dir = root + "/collector";
        std::filesystem::create_directories(collector.dir);
        // The table is filled before the service starts, so the rows are already in place when the
        // service opens the file.
        if (!prefill_table(collector.file("zirk.db3"), users))
            return false;
        bool suite = m == MODE_SUITE;
        write_text(
            collector.file("zirk.ini"), ini_text(suite, true, tsso_port, dca_port, level, agents));
        write_text(collector.file("ferrow-list.ini"), appliances.ferrow_list());
        write_text(collector.file("authnet-list.ini"), "10.0.0.0/8\n");
        std::string evt = root + "/security.evt";
        std::vector<std::string> env = extra_env;
        // The feeder is opened before any service starts, so the record file already exists with
        // its first record when the agent first reads it.
        if (m != MODE_FRAMES) {
            auto rf = std::make_unique<recordfile_feeder>();
            if (!rf->open_file(evt, pool))
                return false;
            feed = std::move(rf);
        }
        // The suite service reads the record file itself; in chain mode the separate agent gets
        // the same variable.
        if (suite)
            env.push_back("ZIRK_EVENTLOG=recordfile:" + evt);
        // Allows 30 s for the initialization line; if the process ends first, wait_log returns at
        // once.
        if (!collector.start(o.zirk, env) || !collector.wait_log(INIT_DONE, 30000)) {
            fprintf(stderr, "zirk_bench: the service in %s did not start; see its zirk.log\n",
                collector.dir.c_str());
            return false;
        }
        if (suite && !collector.wait_log(AGENT_READY, 10000)) {
            fprintf(stderr, "zirk_bench: the event-log agent did not start\n");
            return false;
        }
        // The chain agent starts after its collector is up, with its own collector disabled and
        // coll-list naming the collector's DCA port.
        if (m == MODE_CHAIN) {
            agent.dir = root + "/agent";
            std::filesystem::create_directories(agent.dir);
            write_text(agent.file("zirk.ini"), ini_text(true, false, 0, 0, level));
            write_text(agent.file("coll-list.ini"), "127.0.0.1:" + std::to_string(dca_port) + "\n");
            write_text(agent.file("authnet-list.ini"), "10.0.0.0/8\n");
            std::vector<std::string> aenv { "ZIRK_EVENTLOG=recordfile:" + evt };
            if (!agent.start(o.zirk, aenv) || !agent.wait_log(INIT_DONE, 30000)
                || !agent.wait_log(AGENT_READY, 10000)) {
                fprintf(stderr, "zirk_bench: the agent in %s did not start\n", agent.dir.c_str());
                return false;
            }
        }
        if (m == MODE_FRAMES) {
            auto ff = std::make_unique<frame_feeder>();
            bool ok = false;
            // Up to 50 tries 100 ms apart, each with a new feeder, so a half-connected feeder from
            // a failed try is closed and discarded.
            for (int i = 0; i < 50 && !ok; ++i) {
                ok = ff->connect_to(dca_port, pool, agents);
                if (!ok) {
                    ff = std::make_unique<frame_feeder>();
                    sleep_ms(100);
                }
            }
            if (!ok) {
                fprintf(stderr, "zirk_bench: no handshake with the collector\n");
                return false;
            }
            feed = std::move(ff);
        }
        // Set-up succeeds only once a first logon has reached every appliance.
        return warm_up();
    }

    // Appliances take the service as their source; a first logon every
    // 200 ms until one reaches every appliance (an agent may still be
    // connecting to its collector).
    bool warm_up()
    {
        // Gives up after 30 s.
        auto deadline = clock_type::now() + std::chrono::seconds(30);
        while (clock_type::now() < deadline) {
            // The request is resent each round before one warm-up logon is written; 20 checks 10
            // ms apart make each round about 200 ms.
            appliances.request_all(SSO_MSG_LIVE_OFF, tsso_port);
            uint64_t before = flights.completed.load();
            if (!write_logons(1, PHASE_WARM))
                return false;
            for (int i = 0; i < 20; ++i) {
                // Succeeds as soon as any logon completes; warm-up logons that never complete stay
                // counted as written.
                if (flights.completed.load() > before)
                    return settle();
                sleep_ms(10);
            }
        }
        fprintf(stderr, "zirk_bench: no logon reached the appliances\n");
        return false;
    }

    // Waits until nothing arrives for 500 ms.
    bool settle()
    {
        uint64_t last = flights.datagrams.load();
        auto quiet = clock_type::now();
        // Checks every 20 ms with no upper bound, so a steady stream of datagrams keeps it
        // waiting; it always returns true.
        while (clock_type::now() - quiet < std::chrono::milliseconds(500)) {
            sleep_ms(20);
            uint64_t now = flights.datagrams.load();
            if (now != last) {
                last = now;
                quiet = clock_type::now();
            }
        }
        return true;
    }

    bool write_logons(int count, phase_id p)
    {
        // One time for the whole batch, taken before the feed. The latency therefore includes the
        // feeder's own work, and no datagram can arrive before its write time is stored.
        int64_t t = now_ns();
        for (int i = 0; i < count; ++i)
            flights.mark_written(next_seq + i, t, p);
        if (!feed->write(next_seq, count)) {
            fprintf(stderr, "zirk_bench: feeding logons failed: %s\n", strerror(errno));
            return false;
        }
        // next_seq advances only after a successful feed.
        next_seq += count;
        return true;
    }

    // In chain mode both processes must still be running.
    bool alive() { return collector.alive() && (mode != MODE_CHAIN || agent.alive()); }
};

// ---- phases ---------------------------------------------------------------------

struct full_result {
    double rate = 0;
    double p50 = NAN, p99 = NAN;
    double service_cpu = 0; // cores busy in the service(s)
    double bench_cpu = 0; // cores busy in this program
};

// At most `window` logons in flight for `seconds`; the first second warms up.
bool run_full(testbed& tb, long window, double seconds, full_result* out)
{
    // Logons written earlier that never completed, such as lost warm-up logons. They are
    // subtracted below so they do not hold window slots for the whole phase.
    uint64_t lost_before = tb.next_seq - 1 - tb.flights.completed.load();
    tb.flights.hist[PHASE_FULL].clear();
    auto t0 = clock_type::now();
    // The first second is load without measurement; counters, CPU times and the histogram start
    // afresh when it ends.
    auto t_start = t0 + std::chrono::seconds(1);
    auto t_end = t_start + std::chrono::duration<double>(seconds);
    uint64_t c_start = 0;
    double cpu_start = 0;
    double self_start = 0;
    bool started = false;
    while (clock_type::now() < t_end) {
        if (!started && clock_type::now() >= t_start) {
            started = true;
            c_start = tb.flights.completed.load();
            for (pid_t p : tb.pids())
                cpu_start += proc_cpu_seconds(p);
            self_start = self_cpu_seconds();
            // The histogram is cleared a second time so latencies from the first second are
            // dropped.
            tb.flights.hist[PHASE_FULL].clear();
        }
        uint64_t in_flight = tb.next_seq - 1 - tb.flights.completed.load() - lost_before;
        if (static_cast<long>(in_flight) < window) {
            // Up to 256 logons per batch, never past the window: with window 2000 and 1900 in
            // flight, 100 are written.
            int n = static_cast<int>(std::min<long>(256, window - static_cast<long>(in_flight)));
            if (!tb.write_logons(n, PHASE_FULL))
                return false;
        } else {
            // At the window limit it waits 200 us and checks that the service still runs, so a
            // dead service does not leave the loop idling until t_end.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            if (!tb.alive()) {
                fprintf(stderr, "zirk_bench: the service ended\n");
                return false;
            }
        }
    }
    uint64_t c_end = tb.flights.completed.load();
    double cpu_end = 0;
    for (pid_t p : tb.pids())
        cpu_end += proc_cpu_seconds(p);
    // Wall time from the start of measurement to now, slightly more than seconds.
    double wall = std::chrono::duration<double>(clock_type::now() - t_start).count();
    // Logons completed during the measured span, per second. Service CPU in cores is the CPU
    // seconds of all service processes over wall time, so 3 s of CPU in 2 s gives 1.5.
    out->rate = static_cast<double>(c_end - c_start) / wall;
    out->service_cpu = (cpu_end - cpu_start) / wall;
    out->bench_cpu = (self_cpu_seconds() - self_start) / wall;
    out->p50 = tb.flights.hist[PHASE_FULL].quantile_ms(0.5);
    out->p99 = tb.flights.hist[PHASE_FULL].quantile_ms(0.99);
    return true;
}

// Writes at `rate` per second for `seconds` (in 1 ms ticks), calling
// tick(elapsed) now and then; returns false when writing failed.
template <typename F> bool run_paced(testbed& tb, double rate, double seconds, phase_id p, F&& tick)
{
    auto t0 = clock_type::now();
    uint64_t written = 0;
    for (;;) {
        double el = std::chrono::duration<double>(clock_type::now() - t0).count();
        if (el >= seconds)
            break;
        // Logons that should have been written by now: at rate 5000 after 0.0123 s, due is 61.
        auto due = static_cast<uint64_t>(el * rate);
        if (due > written) {
            // At most 4096 logons per tick, so a late loop catches up over several ticks instead
            // of in one large batch.
            int n = static_cast<int>(std::min<uint64_t>(due - written, 4096));
            if (!tb.write_logons(n, p))
                return false;
            written += static_cast<uint64_t>(n);
        }
        // tick runs on every 1 ms iteration with the elapsed seconds; returning false ends the
        // phase as a failure.
        if (!tick(el))
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(1000));
    }
    return true;
}

// Waits until every written logon arrived or nothing moved for 3 s.
uint64_t drain(testbed& tb)
{
    uint64_t last = tb.flights.completed.load();
    auto quiet = clock_type::now();
    // Stops once every written logon has completed, or after 3 s without a new completion; each
    // completion restarts the 3 s.
    while (tb.flights.completed.load() < tb.next_seq - 1
        && clock_type::now() - quiet < std::chrono::seconds(3)) {
        sleep_ms(20);
        uint64_t now = tb.flights.completed.load();
        if (now != last) {
            last = now;
            quiet = clock_type::now();
        }
    }
    // Logons written but not completed across every phase so far, warm-up included.
    return tb.next_seq - 1 - tb.flights.completed.load();
}

// ---- run ---------------------------------------------------------------------

struct run_row {
    bench_mode mode;
    int agents;
    long users;
    int level;
    full_result full;
    double paced_rate = 0;
    double paced_p50 = NAN, paced_p99 = NAN;
    uint64_t lost = 0;
    // Peak resident memory of each process in kB, collector first.
    std::vector<long> hwm_kb;
    // True only when the whole row ran and the collector exited with status 0.
    bool ok = false;
};

std::string level_text(int level)
{
    // -1 means the LOG-LEVEL key was left out, shown as the service's default of 5 as the usage
    // text states.
    return level < 0 ? "5 (default)" : std::to_string(level);
}

std::string ms_text(double v)
{
    if (std::isnan(v))
        return "-";
    char buf[32];
    // Two decimals below 10 ms and one above: 3.456 prints 3.46 and 12.34 prints 12.3; NaN prints
    // "-".
    snprintf(buf, sizeof buf, v < 10 ? "%.2f" : "%.1f", v);
    return buf;
}

void print_row(const run_row& r)
{
    std::string hwm;
    // Several processes are joined with '+', for example 41.2+38.7 MiB for chain.
    for (long kb : r.hwm_kb) {
        if (!hwm.empty())
            hwm += "+";
        char buf[32];
        snprintf(buf, sizeof buf, "%.1f", kb / 1024.0);
        hwm += buf;
    }
    std::string path = mode_name(r.mode);
    // frames with more than one agent shows as frames/N; the other paths ignore the agent count.
    if (r.mode == MODE_FRAMES && r.agents > 1)
        path += "/" + std::to_string(r.agents);
    printf("%-9s %7ld %-11s %9.0f %8s %8s %9.0f %8s %8s %6.2f %6.2f %10s %5llu%s\n",
        path.c_str(), r.users, level_text(r.level).c_str(), r.full.rate,
        ms_text(r.full.p50).c_str(), ms_text(r.full.p99).c_str(), r.paced_rate,
        ms_text(r.paced_p50).c_str(), ms_text(r.paced_p99).c_str(), r.full.service_cpu,
        r.full.bench_cpu, hwm.c_str(), static_cast<unsigned long long>(r.lost),
        r.ok ? "" : "  FAILED");
    fflush(stdout);
}

void print_header()
{
    // The header columns follow the order of the fields print_row writes.
    printf("%-9s %7s %-11s %9s %8s %8s %9s %8s %8s %6s %6s %10s %5s\n", "path", "stored",
        "LOG-LEVEL", "logons/s", "full p50", "full p99", "paced/s", "p50 ms", "p99 ms", "zirk",
        "bench", "VmHWM MiB", "lost");
}

run_row run_one(
    const options& o, bench_mode m, int agents, long users, int level, const std::string& dir)
{
    // ok starts false, and every early return hands back this row, so the table shows FAILED.
    run_row row { m, agents, users, level, {}, 0, NAN, NAN, 0, {}, false };
    testbed tb;
    // Address pool 0, so no two logons of a run share a workstation address.
    if (!tb.up(o, m, users, level, dir, 0, {}, agents))
        return row;
    if (!run_full(tb, o.window, o.seconds, &row.full))
        return row;
    if (o.paced_seconds > 0) {
        // Let the full-load backlog drain before the paced phase starts.
        drain(tb);
        // Uses --rate if given, else half the full-load rate.
        row.paced_rate = o.rate > 0 ? o.rate : row.full.rate / 2;
        tb.flights.hist[PHASE_PACED].clear();
        if (!run_paced(tb, row.paced_rate, o.paced_seconds, PHASE_PACED,
                [&tb](double) { return tb.alive(); }))
            return row;
        row.paced_p50 = tb.flights.hist[PHASE_PACED].quantile_ms(0.5);
        row.paced_p99 = tb.flights.hist[PHASE_PACED].quantile_ms(0.99);
    }
    // lost counts every logon of the run that had not reached every appliance by the end of the
    // drain.
    row.lost = drain(tb);
    for (pid_t p : tb.pids())
        row.hwm_kb.push_back(proc_status_kb(p, "VmHWM"));
    // Appliances close before the services stop, so datagrams sent during shutdown are not
    // counted.
    tb.appliances.close_all();
    if (tb.agent.pid > 0)
        tb.agent.stop();
    // The agent is stopped before the collector, and only the collector's exit status decides ok.
    row.ok = tb.collector.stop() == 0;
    if (!row.ok)
        fprintf(stderr, "zirk_bench: the service did not stop cleanly (%s)\n", dir.c_str());
    return row;
}

// ---- soak ----------------------------------------------------------------------

struct soak_sample {
    // Seconds since the soak started; the other fields are sums over the service processes.
    double t;
    long rss_kb;
    int fds;
    long threads;
};

// The growth rule (doc/benchmarks.md): after the warm-up, the samples are
// split into thirds; memory "keeps growing" when the median of each third
// is above the one before and the last third's median exceeds the first's
// by more than 4 MiB plus 5 %. Descriptors and threads must end where the
// warm-up left them (+2 for the pool's transient jobs).
bool soak_verdict(const std::vector<soak_sample>& all, double warm_s, std::string* why)
{
    // Only samples taken at or after warm_s count.
    std::vector<soak_sample> s;
    for (const soak_sample& x : all) {
        if (x.t >= warm_s)
            s.push_back(x);
    }
    // With fewer than 3 samples after warm-up the verdict passes, and the reason is kept in why.
    if (s.size() < 3) {
        *why = "too few samples after the warm-up";
        return true;
    }
    auto median = [](std::vector<long> v) {
        std::sort(v.begin(), v.end());
        // Middle element after sorting; for an even count it is the upper one, so 4 values give
        // the third smallest.
        return v[v.size() / 2];
    };
    // With 10 samples, third is 3 and the thirds are samples 0-2, 3-5 and 6-9; the last third
    // takes any remainder.
    size_t third = s.size() / 3;
    std::array<long, 3> med {};
    for (int k = 0; k < 3; ++k) {
        std::vector<long> v;
        size_t from = k * third;
        size_t to = k == 2 ? s.size() : (k + 1) * third;
        for (size_t i = from; i < to; ++i)
            v.push_back(s[i].rss_kb);
        med[k] = median(v);
    }
    char buf[256];
    snprintf(buf, sizeof buf, "RSS medians of the thirds after warm-up: %ld, %ld, %ld kB", med[0],
        med[1], med[2]);
    *why = buf;
    // 4 MiB plus 5 % of the first third's median: a median of 100000 kB allows 4096 + 5000 = 9096
    // kB.
    long allowed = 4096 + med[0] / 20;
    // All three conditions must hold, so steady growth below the allowance, or a single jump
    // between two thirds, does not fail.
    if (med[0] < med[1] && med[1] < med[2] && med[2] - med[0] > allowed) {
        *why += " - memory keeps growing";
        return false;
    }
    const soak_sample& first = s.front();
    const soak_sample& last = s.back();
    // Descriptors and threads are compared only between the first and last sample after warm-up,
    // allowing 2 above the first.
    if (last.fds > first.fds + 2 || last.threads > first.threads + 2) {
        snprintf(buf, sizeof buf, " - descriptors %d -> %d, threads %ld -> %ld", first.fds,
            last.fds, first.threads, last.threads);
        *why += buf;
        return false;
    }
    return true;
}

int run_soak(const options& o, const std::string& dir)
{
    // Soak uses only the first entry of each list; main sets soak's own defaults when these
    // options were not given.
    bench_mode m = o.modes.empty() ? MODE_SUITE : o.modes.front();
    long users = o.users.empty() ? 10000 : o.users.front();
    int level = o.log_levels.empty() ? -1 : o.log_levels.front();
    testbed tb;
    // Soak passes the address pool, so workstation addresses repeat after address_pool logons.
    if (!tb.up(o, m, users, level, dir, o.address_pool))
        return 1;
    double rate = o.rate;
    if (rate <= 0) {
        full_result probe;
        // The probe measures for 5 s after run_full's own 1 s warm-up, and its backlog is drained
        // before soaking.
        if (!run_full(tb, o.window, 5, &probe))
            return 1;
        rate = probe.rate / 2;
        printf("soak: full load reached %.0f logons/s; soaking at %.0f\n", probe.rate, rate);
        drain(tb);
    }
    printf("soak: %s path, %ld users stored, LOG-LEVEL %s, %.0f logons/s for %.0f s, "
           "address pool %llu\n",
        mode_name(m), users, level_text(level).c_str(), rate, o.duration,
        static_cast<unsigned long long>(o.address_pool));
    printf("%8s %10s %9s %6s %8s %10s %8s %8s\n", "time s", "logons", "VmRSS kB", "fds", "threads",
        "behind", "p50 ms", "p99 ms");
    fflush(stdout);
    std::vector<soak_sample> samples;
    // Starts at 0, so the first tick already takes a sample; later samples follow every --sample
    // seconds of elapsed time.
    double next_sample = 0;
    uint64_t base_seq = tb.next_seq;
    bool ok = run_paced(tb, rate, o.duration, PHASE_SOAK, [&](double el) {
        if (el < next_sample)
            return true;
        next_sample += o.sample;
        if (!tb.alive()) {
            fprintf(stderr, "zirk_bench: the service ended\n");
            return false;
        }
        soak_sample s { el, 0, 0, 0 };
        for (pid_t p : tb.pids()) {
            // Memory, descriptors and threads are summed over the service processes. Threads is
            // read through proc_status_kb although it is a count, not kB.
            s.rss_kb += proc_status_kb(p, "VmRSS");
            s.fds += proc_fd_count(p);
            s.threads += proc_status_kb(p, "Threads");
        }
        samples.push_back(s);
        uint64_t written = tb.next_seq - base_seq;
        // behind counts every logon written so far that has not yet reached every appliance,
        // including logons still in flight.
        uint64_t behind = tb.next_seq - 1 - tb.flights.completed.load();
        latency_hist& h = tb.flights.hist[PHASE_SOAK];
        printf("%8.0f %10llu %9ld %6d %8ld %10llu %8s %8s\n", el,
            static_cast<unsigned long long>(written), s.rss_kb, s.fds, s.threads,
            static_cast<unsigned long long>(behind), ms_text(h.quantile_ms(0.5)).c_str(),
            ms_text(h.quantile_ms(0.99)).c_str());
        fflush(stdout);
        // The soak histogram is cleared after each sample, so each line's p50 and p99 cover only
        // the interval since the previous line.
        h.clear();
        return true;
    });
    uint64_t lost = drain(tb);
    long hwm = 0;
    for (pid_t p : tb.pids())
        hwm += proc_status_kb(p, "VmHWM");
    tb.appliances.close_all();
    if (tb.agent.pid > 0)
        tb.agent.stop();
    int stop_status = tb.collector.stop();
    // The warm-up is 60 s or a fifth of the run, whichever is longer: 300 s gives 60 s, and 1000 s
    // gives 200 s.
    double warm = std::max(60.0, o.duration / 5);
    std::string why;
    bool steady = soak_verdict(samples, warm, &why);
    printf("soak: %s\n", why.c_str());
    printf("soak: VmHWM %ld kB, %llu logons lost, service exit status %d\n", hwm,
        static_cast<unsigned long long>(lost), stop_status);
    // A failed paced run, memory growth, lost logons or an unclean service exit each fails the
    // soak with status 1.
    if (!ok || !steady || lost > 0 || stop_status != 0) {
        printf("soak: FAILED\n");
        return 1;
    }
    printf("soak: passed\n");
    return 0;
}

// ---- request bursts --------------------------------------------------------------

// The kernel's drop counter of the UDP socket bound to port in the process.
long udp_drops(pid_t pid, uint16_t port)
{
    // /proc/<pid>/net/udp lists the UDP sockets of the process's network namespace, one per line
    // after a header line.
    std::ifstream f("/proc/" + std::to_string(pid) + "/net/udp");
    std::string line;
    std::getline(f, line);
    char want[8];
    // Local addresses appear as a hex address, a colon, and four upper-case hex digits of the
    // port. Port 8080 gives ":1F90", which is matched against the last 5 characters of the field.
    snprintf(want, sizeof want, ":%04X", port);
    while (std::getline(f, line)) {
        std::istringstream in(line);
        std::string sl, local;
        in >> sl >> local;
        if (local.size() < 5 || local.compare(local.size() - 5, 5, want) != 0)
            continue;
        std::string last;
        std::string field;
        // The drop counter is the last column of the line.
        while (in >> field)
            last = field;
        return atol(last.c_str());
    }
    // -1 when no socket with that port is listed.
    return -1;
}

int run_burst(const options& o, const std::string& dir)
{
    testbed tb;
    // One appliance, no pre-filled table and no address list, so only the request port is
    // exercised.
    tb.flights.appliances = 1;
    if (!tb.appliances.open(1, &tb.flights))
        return 1;
    tb.tsso_port = free_port();
    tb.collector.dir = dir + "/collector";
    std::filesystem::create_directories(tb.collector.dir);
    // The agent is disabled; the DCA port is a fresh free port that the benchmark never uses.
    write_text(tb.collector.file("zirk.ini"),
        ini_text(
            false, true, tb.tsso_port, free_port(), o.log_levels.empty() ? -1 : o.log_levels[0]));
    write_text(tb.collector.file("ferrow-list.ini"), tb.appliances.ferrow_list());
    if (!tb.collector.start(o.zirk, {}) || !tb.collector.wait_log(INIT_DONE, 30000)) {
        fprintf(stderr, "zirk_bench: the service did not start\n");
        return 1;
    }
    // Gives the service 200 ms before the first drop count is read.
    sleep_ms(200);
    long drops0 = udp_drops(tb.collector.pid, tb.tsso_port);
    uint8_t req[16];
    int n = sso_message_encode_request(static_cast<uint8_t>(o.code), 0, "", req, sizeof req);
    sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons(tb.tsso_port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Requests go out from the appliance's socket, so the service sees them coming from the
    // appliance named in ferrow-list.ini.
    int s = tb.appliances.socks[0];
    auto t0 = clock_type::now();
    for (long i = 0; i < o.count; ++i) {
        // Each group starts at its due time i / rate from t0. At rate 1000 with groups of 10, a
        // group of 10 leaves every 10 ms; rate 0 sends without waiting.
        if (o.rate > 0 && i % o.burst == 0) {
            auto due = t0 + std::chrono::duration<double>(static_cast<double>(i) / o.rate);
            std::this_thread::sleep_until(due);
        }
        sendto(s, req, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    double sent_s = std::chrono::duration<double>(clock_type::now() - t0).count();
    // Waits 1.5 s for the service to take the last requests before drops are counted again.
    sleep_ms(1500);
    long drops = udp_drops(tb.collector.pid, tb.tsso_port) - drops0;
    std::string log = read_log_ascii(tb.collector.file("zirk.log"));
    std::string buf_line;
    // Copies the service's log line beginning "tsso_server_net_open: " into the report when there
    // is one.
    size_t at = log.find("tsso_server_net_open: ");
    if (at != std::string::npos)
        buf_line = log.substr(at, log.find('\n', at) - at);
    printf("burst: %ld requests (code %d) in groups of %ld, %.3f s (%.0f/s): %ld dropped (%.2f "
           "%%)%s%s\n",
        o.count, o.code, o.burst, sent_s, static_cast<double>(o.count) / sent_s, drops,
        100.0 * static_cast<double>(drops) / o.count, buf_line.empty() ? "" : "; ",
        buf_line.c_str());
    tb.appliances.close_all();
    tb.collector.stop();
    // The status depends only on whether the counter could be read; the drops themselves do not
    // fail the run.
    return drops >= 0 ? 0 : 1;
}

// ---- the event-log layer alone ----------------------------------------------------

// Reads every record after `start` as the agent does (seek, then sequential
// forward reads into a 4096-byte buffer that grows when a record needs it)
// and parses each. Returns the number of records, or -1.
long read_all(eventlog_handle* log, uint32_t start, long expect)
{
    std::vector<uint8_t> buf(4096);
    // The first read seeks to start; after any successful read the flags switch to sequential
    // forward reads.
    uint32_t flags = EVENTLOG_SEEK_READ | EVENTLOG_FORWARDS_READ;
    long records = 0;
    int idle = 0;
    // Stops after expect records or after 200 end-of-file answers in a row; a read that returns
    // data resets that count.
    while (records < expect && idle < 200) {
        uint32_t read = 0, needed = 0, error = 0;
        if (eventlog_read(log, flags, start, buf.data(), static_cast<uint32_t>(buf.size()), &read,
                &needed, &error)
            != 0) {
            if (error == EVENTLOG_ERROR_INSUFFICIENT_BUFFER) {
                // A record larger than the buffer makes the buffer grow to the reported size, and
                // the same read is retried.
                buf.resize(needed);
                continue;
            }
            if (error != EVENTLOG_ERROR_HANDLE_EOF)
                return -1;
            ++idle; // the Samba back end reads its file a little at a time
            continue;
        }
        idle = 0;
        flags = EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ;
        // One successful read may hold several records back to back; each is parsed and then
        // skipped by its own length.
        for (uint32_t off = 0; off + EVENTLOG_RECORD_HEAD_SIZE <= read;) {
            eventlog_record_view view;
            if (eventlog_parse_record(buf.data() + off, read - off, &view) != 0)
                return -1;
            off += view.length;
            ++records;
        }
    }
    return records;
}

std::string samba_line(long i)
{
    char buf[1024];
    // The minutes, seconds and microseconds of the timestamp come from i, so lines differ: i =
    // 1234567 gives 15:00:01.234567. The address takes bits 16 to 22 and the low 16 bits of i the
    // way bench_address does, but without its +1, and the user is u<i>.
    snprintf(buf, sizeof buf,
        "{\"timestamp\": \"2026-12-12T15:%02ld:%02ld.%06ld+0000\", \"type\": \"Authentication\", "
        "\"Authentication\": {\"version\": {\"major\": 1, \"minor\": 2}, \"eventId\": 4624, "
        "\"logonId\": \"0\", \"logonType\": 3, \"status\": \"NT_STATUS_OK\", \"localAddress\": "
        "null, "
        "\"remoteAddress\": \"ipv4:10.%ld.%ld.%ld:53336\", \"serviceDescription\": \"Kerberos "
        "KDC\", "
        "\"authDescription\": \"ENC-TS Pre-authentication\", \"clientDomain\": null, "
        "\"clientAccount\": \"u%ld@EXAMPLE.TEST\", \"workstation\": null, \"becameAccount\": "
        "\"u%ld\", "
        "\"becameDomain\": \"EXAMPLE\", \"becameSid\": \"S-1-5-21-1-2-3-1102\", "
        "\"passwordType\": \"aes256-cts-hmac-sha1-96\", \"duration\": 12107}}\n",
        (i / 60000000) % 60, (i / 1000000) % 60, i % 1000000, (i >> 16) & 127, (i >> 8) & 255,
        i & 255, i, i);
    return buf;
}

double seconds_since(clock_type::time_point t0)
{
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// How fast logons get into and out of the event-log layer, without the
// service: appends as eventlog_writer makes them (open, lock, append, close
// per event), the agent's reads of the record file, and the Samba back end's
// reading of an audit file.
int run_eventlog(const options& o, const std::string& dir)
{
    std::filesystem::create_directories(dir);
    long n = o.count;
    std::string evt = dir + "/security.evt";
    auto now = static_cast<uint32_t>(time(nullptr));
    auto t0 = clock_type::now();
    // The timer covers only the appends, and all events share one generated time.
    for (long i = 0; i < n; ++i) {
        eventlog_event ev = eventlog_make_kerberos_event(bench_user(static_cast<uint64_t>(i)),
            "EXAMPLE", bench_address(static_cast<uint64_t>(i), 0), now);
        if (eventlog_recordfile_append(evt, ev) == 0) {
            fprintf(stderr, "zirk_bench: append failed: %s\n", strerror(errno));
            return 1;
        }
    }
    double append_s = seconds_since(t0);
    printf("eventlog: %ld Kerberos events appended one by one (eventlog_recordfile_append): "
           "%.0f events/s\n",
        n, static_cast<double>(n) / append_s);

    eventlog_handle* log = eventlog_open_spec(("recordfile:" + evt).c_str());
    uint32_t oldest = 0;
    // Reading starts at the oldest record number the back end reports.
    if (log == nullptr || eventlog_get_oldest(log, &oldest) != 0) {
        fprintf(stderr, "zirk_bench: cannot open %s\n", evt.c_str());
        eventlog_close(log);
        return 1;
    }
    t0 = clock_type::now();
    long got = read_all(log, oldest, n);
    double read_s = seconds_since(t0);
    eventlog_close(log);
    printf("eventlog: %ld records read and parsed as the agent reads them: %.0f records/s\n", got,
        static_cast<double>(got) / read_s);

    std::string audit = dir + "/auth_json.log";
    // The audit file is created empty and opened before any line is written, so oldest + count is
    // the number at which the first appended line is read.
    write_text(audit, "");
    log = eventlog_open_spec(("samba-json:" + audit).c_str());
    uint32_t count = 0;
    if (log == nullptr || eventlog_get_oldest(log, &oldest) != 0
        || eventlog_get_count(log, &count) != 0) {
        fprintf(stderr, "zirk_bench: cannot open %s\n", audit.c_str());
        eventlog_close(log);
        return 1;
    }
    {
        // All lines are written and the stream is closed at the end of this block before reading
        // starts.
        std::ofstream f(audit, std::ios::binary | std::ios::app);
        for (long i = 0; i < n; ++i)
            f << samba_line(i);
    }
    t0 = clock_type::now();
    long samba = read_all(log, oldest + count, n);
    double samba_s = seconds_since(t0);
    eventlog_close(log);
    printf("eventlog: %ld Samba audit lines mapped to records and read: %.0f records/s\n", samba,
        static_cast<double>(samba) / samba_s);
    // Exits 0 only when both reads returned exactly count records.
    return got == n && samba == n ? 0 : 1;
}

// ---- main ------------------------------------------------------------------------

template <typename T, typename F> bool parse_list(const char* text, std::vector<T>* out, F&& conv)
{
    out->clear();
    std::string s(text);
    size_t pos = 0;
    // Splits on commas. An empty item, as in "1,,2", a trailing comma or an empty text, fails the
    // whole list, and so does any item that conv rejects.
    while (pos <= s.size()) {
        size_t comma = s.find(',', pos);
        std::string item
            = s.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        T v {};
        if (item.empty() || !conv(item, &v))
            return false;
        out->push_back(v);
        if (comma == std::string::npos)
            break;
        pos = comma + 1;
    }
    return !out->empty();
}

int usage_error(const char* what)
{
    // Returns 2, the usage exit status, for main to return.
    fprintf(stderr, "zirk_bench: %s\n(see zirk_bench --help)\n", what);
    return 2;
}

std::string default_zirk(const char* argv0)
{
    std::error_code ec;
    // /proc/self/exe names this program even when it was started through a relative path. With it
    // at /opt/z/tools/zirk_bench, the default is /opt/z/zirk; if the link cannot be read, argv[0]
    // is used.
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec)
        self = argv0;
    return (self.parent_path().parent_path() / "zirk").string();
}

} // namespace

int main(int argc, char** argv)
{
    // With SIGPIPE ignored, a write to a closed connection returns an error instead of ending the
    // benchmark.
    signal(SIGPIPE, SIG_IGN);
    options o;
    std::string command = "run";
    int i = 1;
    // A command is recognised only as the first argument, and only when it does not start with
    // '-'.
    if (i < argc && argv[i][0] != '-') {
        command = argv[i++];
        if (command != "run" && command != "soak" && command != "burst" && command != "eventlog")
            return usage_error("unknown command");
    }
    // Records which list options were given, so the command-specific defaults below apply only to
    // the others.
    bool modes_set = false, users_set = false, levels_set = false;
    for (; i < argc; ++i) {
        std::string a = argv[i];
        // Every option except -h, --help and --keep takes the next argument as its value; an
        // option with nothing after it is reported as a missing value.
        auto value = [&](const char** v) {
            if (i + 1 >= argc)
                return false;
            *v = argv[++i];
            return true;
        };
        const char* v = nullptr;
        if (a == "-h" || a == "--help") {
            fputs(USAGE, stdout);
            return 0;
        } else if (a == "--keep") {
            o.keep = true;
        } else if (!value(&v)) {
            return usage_error(("missing value or unknown option: " + a).c_str());
        } else if (a == "--zirk") {
            o.zirk = v;
        } else if (a == "--dir") {
            o.dir = v;
        } else if (a == "--mode") {
            modes_set = true;
            if (!parse_list<bench_mode>(v, &o.modes, [](const std::string& s, bench_mode* m) {
                    if (s == "suite")
                        *m = MODE_SUITE;
                    else if (s == "chain")
                        *m = MODE_CHAIN;
                    else if (s == "frames")
                        *m = MODE_FRAMES;
                    else
                        return false;
                    return true;
                }))
                return usage_error("--mode takes suite, chain, frames");
        } else if (a == "--users") {
            users_set = true;
            if (!parse_list<long>(v, &o.users, [](const std::string& s, long* n) {
                    char* end = nullptr;
                    *n = strtol(s.c_str(), &end, 10);
                    // Each item must be a whole number; --users allows 0 to 2000000.
                    return *end == '\0' && *n >= 0 && *n <= 2000000;
                }))
                return usage_error("--users takes numbers from 0 to 2000000");
        } else if (a == "--agents") {
            if (!parse_list<int>(v, &o.agents, [](const std::string& s, int* n) {
                    char* end = nullptr;
                    *n = static_cast<int>(strtol(s.c_str(), &end, 10));
                    return *end == '\0' && *n >= 1 && *n <= 200;
                }))
                return usage_error("--agents takes numbers from 1 to 200");
        } else if (a == "--log-level") {
            levels_set = true;
            if (!parse_list<int>(v, &o.log_levels, [](const std::string& s, int* n) {
                    if (s == "default") {
                        *n = -1;
                        return true;
                    }
                    char* end = nullptr;
                    *n = static_cast<int>(strtol(s.c_str(), &end, 10));
                    // "default" maps to -1, meaning the key is left out.
                    return *end == '\0' && *n >= 0 && *n <= 6;
                }))
                return usage_error("--log-level takes 0..6 or default");
        } else {
            char* end = nullptr;
            // All remaining options are read as non-negative decimals, so "--window 2e3" gives
            // 2000; the casts below truncate fractional counts.
            double d = strtod(v, &end);
            if (*end != '\0' || d < 0)
                return usage_error(("bad number for " + a).c_str());
            // Each option has its own range; a value outside it, or a name that matches none, is a
            // usage error.
            if (a == "--appliances" && d >= 1 && d <= 200)
                o.appliances = static_cast<int>(d);
            else if (a == "--seconds" && d >= 1)
                o.seconds = d;
            else if (a == "--paced-seconds")
                o.paced_seconds = d;
            else if (a == "--window" && d >= 1)
                o.window = static_cast<long>(d);
            else if (a == "--rate")
                o.rate = d;
            else if (a == "--duration" && d >= 1)
                o.duration = d;
            else if (a == "--sample" && d >= 1)
                o.sample = d;
            else if (a == "--address-pool" && d >= 1 && d < 8000000)
                o.address_pool = static_cast<uint64_t>(d);
            else if (a == "--count" && d >= 1)
                o.count = static_cast<long>(d);
            else if (a == "--burst" && d >= 1)
                o.burst = static_cast<long>(d);
            else if (a == "--code" && (d == 12 || d == 102))
                o.code = static_cast<int>(d);
            else
                return usage_error(("unknown option or value out of range: " + a).c_str());
        }
    }
    if (o.zirk.empty())
        o.zirk = default_zirk(argv[0]);
    // eventlog runs without the service, so only the other commands need an executable zirk.
    if (command != "eventlog" && access(o.zirk.c_str(), X_OK) != 0)
        return usage_error(("no zirk binary at " + o.zirk + " (use --zirk)").c_str());
    // soak defaults to one suite run with 10000 users at the default log level; run covers all
    // three modes, three table sizes and two levels.
    if (!modes_set)
        o.modes = command == "soak"
            ? std::vector<bench_mode> { MODE_SUITE }
            : std::vector<bench_mode> { MODE_SUITE, MODE_CHAIN, MODE_FRAMES };
    if (!users_set)
        o.users = command == "soak" ? std::vector<long> { 10000 }
                                    : std::vector<long> { 0, 10000, 100000 };
    if (!levels_set)
        o.log_levels = command == "soak" ? std::vector<int> { -1 } : std::vector<int> { -1, 2 };

    // Only a directory made here is removed at the end; one given with --dir is kept.
    bool own_dir = o.dir.empty();
    if (own_dir) {
        const char* tmp = getenv("TMPDIR");
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/zirk_bench.XXXXXX";
        if (mkdtemp(templ.data()) == nullptr) {
            perror("zirk_bench: mkdtemp");
            return 1;
        }
        o.dir = templ;
    }
    // Also creates a --dir that does not exist yet.
    std::filesystem::create_directories(o.dir);
    fprintf(stderr, "zirk_bench: work directory %s\n", o.dir.c_str());

    int status = 0;
    if (command == "soak") {
        status = run_soak(o, o.dir + "/soak");
    } else if (command == "eventlog") {
        status = run_eventlog(o, o.dir + "/eventlog");
    } else if (command == "burst") {
        status = run_burst(o, o.dir + "/burst");
    } else {
        printf("zirk_bench: %d appliances, %.0f s full load (window %ld), %.0f s paced at half "
               "that rate; %u CPUs\n",
            o.appliances, o.seconds, o.window, o.paced_seconds,
            std::thread::hardware_concurrency());
        printf("latency: event (or frame) written -> update datagram at an appliance, per "
               "datagram; zirk/bench: CPU cores busy at full load\n");
        print_header();
        int n = 0;
        for (bench_mode m : o.modes) {
            // Only frames varies the agent count; the other modes run once with 1.
            std::vector<int> agent_counts = m == MODE_FRAMES ? o.agents : std::vector<int> { 1 };
            for (int agents : agent_counts) {
                for (long users : o.users) {
                    for (int level : o.log_levels) {
                        // Each combination runs in its own directory (run1, run2, ...), removed
                        // after its row unless --keep is given.
                        std::string d = o.dir + "/run" + std::to_string(++n);
                        run_row r = run_one(o, m, agents, users, level, d);
                        print_row(r);
                        // Any failed row makes the exit status 1, and the later combinations still
                        // run.
                        if (!r.ok)
                            status = 1;
                        if (!o.keep)
                            std::filesystem::remove_all(d);
                    }
                }
            }
        }
    }
    if (own_dir && !o.keep) {
        std::error_code ec;
        std::filesystem::remove_all(o.dir, ec);
    }
    return status;
}
