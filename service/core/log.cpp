#include "service/core/log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string_view>

#include "platform/localtime/localtime.h"
#include "service/core/strutil.h"

namespace {

// Room for one entry, terminator included, as on the original buffers.
constexpr size_t ENTRY_UNITS = 10240;
constexpr size_t NARROW_ENTRY_BYTES = 5120;

const char* const LEVEL_NAMES[] = {"MSG", "CRIT", "ERROR", "NOTICE", "INFO", "DEBUG", "MAX"};
constexpr int LEVEL_COUNT = 7;

const char* const DASHES_68 =
    "--------------------------------------------------------------------\n";
const char* const DASHES_66 =
    "------------------------------------------------------------------\n";

// Entries are appended with one write() on a descriptor opened O_APPEND,
// which the kernel performs as one piece at the end of the file; writers
// therefore share the lock, so a thread never sleeps behind another's
// write. Opening, closing, rotation and truncation take it exclusively, so
// no entry lands in a file that is being replaced or emptied.
struct log_file {
    std::shared_mutex lock;
    int fd = -1;
    std::string name;
    std::string rotated;
};

struct log_state {
    log_file main;
    log_file events;
    std::atomic<uint8_t> level {LOG_DEBUG};
    std::atomic<uint32_t> main_max {1073741824u};
    std::atomic<uint32_t> events_max {1073741824u};
    std::atomic<uint8_t> overflow_action {2};
};

log_state& state()
{
    // Never destroyed: threads may log until the process ends.
    static log_state* s = new log_state;
    return *s;
}

unsigned current_tid()
{
    static thread_local unsigned tid = static_cast<unsigned>(syscall(SYS_gettid));
    return tid;
}

// Opens a log for appending. The exclusive flock stands in for the Windows
// share mode (write access is not shared): a second service started from the
// same directory cannot write into our logs.
int open_logfile(const std::string& name)
{
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    if (fd < 0)
        return -1;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

int log_open_loggingfile(log_file& f, const char* name)
{
    if (f.fd >= 0) {
        fprintf(stderr, "log_open_loggingfile: one loggingfile instance is already opened\n");
        return -1;
    }
    int fd = open_logfile(name);
    if (fd < 0) {
        fprintf(stderr, "log_open_loggingfile: Loggingfile '%s' couldn't open: %d\n", name, errno);
        return -1;
    }
    f.fd = fd;
    return 0;
}

void write_all(int fd, const std::string& bytes)
{
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;  // a failed write is ignored
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

// UTF-16LE bytes of a UTF-8 entry, or empty when the entry (plus its
// terminator) would not fit in max_units.
std::string to_utf16le(std::string_view entry, size_t max_units)
{
    // Every UTF-16 unit needs at least one and at most three UTF-8 bytes, so
    // very long entries are refused before converting them.
    if (entry.size() / 3 >= max_units)
        return {};
    // Nearly every entry is ASCII: widen it byte by byte.
    if (std::all_of(entry.begin(), entry.end(), [](char c) { return (c & 0x80) == 0; })) {
        if (entry.size() + 1 > max_units)
            return {};
        std::string out(entry.size() * 2, '\0');
        for (size_t i = 0; i < entry.size(); ++i)
            out[2 * i] = entry[i];
        return out;
    }
    std::u16string wide = utf8_to_utf16(entry);
    if (wide.size() + 1 > max_units)
        return {};
    std::string out;
    out.resize(wide.size() * 2);
    for (size_t i = 0; i < wide.size(); ++i) {
        out[2 * i] = static_cast<char>(wide[i] & 0xFF);
        out[2 * i + 1] = static_cast<char>(wide[i] >> 8);
    }
    return out;
}

bool vformat(std::string* out, const char* fmt, va_list ap)
{
    char stack[1024];
    va_list copy;
    va_copy(copy, ap);
    int n = vsnprintf(stack, sizeof stack, fmt, copy);
    va_end(copy);
    if (n < 0)
        return false;
    if (static_cast<size_t>(n) < sizeof stack) {
        out->append(stack, static_cast<size_t>(n));
        return true;
    }
    size_t base = out->size();
    out->resize(base + static_cast<size_t>(n) + 1);
    vsnprintf(out->data() + base, static_cast<size_t>(n) + 1, fmt, ap);
    out->resize(base + static_cast<size_t>(n));
    return true;
}

// "\r\n%s\t[0x%x] %s %2.2d:%2.2d:%2.2d : "
// The date and time part changes once a second: each thread keeps the text
// of the second it last formatted.
void format_header(std::string* out, int level)
{
    struct clock_text {
        time_t second = -1;
        std::string text; // "DATE HH:MM:SS : "
    };
    static thread_local clock_text cached;
    time_t now = time(nullptr);
    if (now != cached.second) {
        struct tm t = localtime_now();
        std::string date = localtime_format_date(t);
        char buf[160];
        snprintf(buf, sizeof buf, "%s %2.2d:%2.2d:%2.2d : ", date.c_str(), t.tm_hour, t.tm_min,
                 t.tm_sec);
        cached.text = buf;
        // Cached only when the text is that of `now` (the clock may have
        // moved on between the two readings).
        cached.second = t.tm_sec == static_cast<int>(now % 60) ? now : -1;
    }
    char head[64];
    snprintf(head, sizeof head, "\r\n%s\t[0x%x] ", LEVEL_NAMES[level], current_tid());
    out->append(head);
    out->append(cached.text);
}

bool build_entry(std::string* bytes, int level, const char* fmt, va_list ap)
{
    std::string entry;
    format_header(&entry, level);
    if (!vformat(&entry, fmt, ap))
        return false;
    *bytes = to_utf16le(entry, ENTRY_UNITS);
    return !bytes->empty();
}

void write_entry(log_file& f, const std::string& bytes)
{
    std::shared_lock<std::shared_mutex> lock(f.lock);
    if (f.fd >= 0)
        write_all(f.fd, bytes);
}

// Entries a thread collects between log_defer_begin() and log_defer_end().
struct deferred_entries {
    int depth = 0;
    std::string main;
    std::string events;
};

// Flushed early beyond this many bytes per file.
constexpr size_t DEFERRED_MAX_BYTES = 64 * 1024;

deferred_entries& deferred()
{
    static thread_local deferred_entries d;
    return d;
}

void flush_deferred(deferred_entries& d)
{
    log_state& s = state();
    if (!d.events.empty()) {
        write_entry(s.events, d.events);
        d.events.clear();
    }
    if (!d.main.empty()) {
        write_entry(s.main, d.main);
        d.main.clear();
    }
}

// Writes an entry now, or keeps it for this thread's next flush.
void put_entry(log_file& f, const std::string& bytes)
{
    deferred_entries& d = deferred();
    if (d.depth == 0) {
        write_entry(f, bytes);
        return;
    }
    std::string& held = &f == &state().events ? d.events : d.main;
    held += bytes;
    if (held.size() > DEFERRED_MAX_BYTES)
        flush_deferred(d);
}

bool file_is_open(log_file& f)
{
    std::shared_lock<std::shared_mutex> lock(f.lock);
    return f.fd >= 0;
}

void close_file(log_file& f)
{
    std::lock_guard<std::shared_mutex> lock(f.lock);
    if (f.fd >= 0)
        close(f.fd);
    f.fd = -1;
}

// Size of an open file, or -1 when closed or unreadable.
long long file_size(log_file& f)
{
    std::lock_guard<std::shared_mutex> lock(f.lock);
    struct stat st {};
    if (f.fd < 0 || fstat(f.fd, &st) != 0)
        return -1;
    return st.st_size;
}

void truncate_file(log_file& f)
{
    std::lock_guard<std::shared_mutex> lock(f.lock);
    if (f.fd >= 0 && ftruncate(f.fd, 0) != 0) {
        // Nothing to report to: the next maintenance tick tries again.
    }
}

// Renames the file to the rotated name, then closes it and reopens the name
// empty under the file's lock, so no entry lands in a file that is about to
// be emptied. The rename runs while writers go on appending through the open
// descriptor (into the renamed file), and the older rotated file is removed
// first: on ext4 a rename that replaces a file writes the whole renamed file
// out before it returns, holding the file's inode lock, which for a full log
// stops every logging thread for up to a second. Returns the rename error (0
// when the rename worked).
int rotate_file(log_file& f, const char* console_fmt)
{
    std::string name;
    std::string rotated;
    {
        std::shared_lock<std::shared_mutex> lock(f.lock);
        if (f.fd < 0)
            return 0;
        name = f.name;
        rotated = f.rotated;
    }
    int rename_error = 0;
    unlink(rotated.c_str());
    if (rename(name.c_str(), rotated.c_str()) != 0) {
        rename_error = errno;
        fprintf(stderr, console_fmt, name.c_str(), rotated.c_str(), rename_error);
    }
    std::lock_guard<std::shared_mutex> lock(f.lock);
    if (f.fd < 0)
        return rename_error;
    close(f.fd);
    f.fd = -1;
    int fd = open_logfile(f.name);
    if (fd < 0)
        return rename_error;  // stays closed for the rest of the run
    if (ftruncate(fd, 0) != 0) {
        // An unrenamed file that cannot be emptied keeps growing; nothing
        // else to do about it here.
    }
    f.fd = fd;
    return rename_error;
}

}  // namespace

int log_int(const char* main_log, const char* main_log_rotated, const char* events_log,
            const char* events_log_rotated)
{
    log_state& s = state();
    if (main_log == nullptr) {
        fprintf(stderr, "log_int: Invalid Arguments\n");
        return -1;
    }
    {
        std::lock_guard<std::shared_mutex> lock(s.main.lock);
        if (log_open_loggingfile(s.main, main_log) != 0)
            return -1;
    }
    if (events_log != nullptr) {
        std::lock_guard<std::shared_mutex> lock(s.events.lock);
        if (log_open_loggingfile(s.events, events_log) != 0) {
            close_file(s.main);
            return -1;
        }
    }

    log_message(LOG_MSG, "%s", DASHES_68);
    log_message(LOG_MSG, "----------- %s TESSAVANE --------------\n", "Velquor");
    log_message(LOG_MSG, "%s", DASHES_68);
    log_event(LOG_MSG, "%s", DASHES_68);
    log_event(LOG_MSG, "-------------------------- Logging Events --------------------------\n");
    log_event(LOG_MSG, "%s", DASHES_68);

    {
        std::lock_guard<std::shared_mutex> lock(s.main.lock);
        s.main.name = main_log;
        s.main.rotated = main_log_rotated ? main_log_rotated : "";
    }
    {
        std::lock_guard<std::shared_mutex> lock(s.events.lock);
        if (events_log != nullptr)
            s.events.name = events_log;
        if (events_log_rotated != nullptr)
            s.events.rotated = events_log_rotated;
    }
    return 0;
}

void log_close()
{
    log_state& s = state();
    close_file(s.main);
    close_file(s.events);
    std::lock_guard<std::shared_mutex> lock(s.main.lock);
    s.main.name.clear();
    s.main.rotated.clear();
}

int log_set_loglevel(unsigned level)
{
    unsigned v = level & 0xFF;
    if (v > LOG_MAX) {
        printf("log_set_loglevel: invalid loglevel: %d\n", static_cast<int>(v));
        printf("log_set_loglevel: maximum loglevel: %d\n", static_cast<int>(LOG_MAX));
        return -1;
    }
    state().level = static_cast<uint8_t>(v);
    printf("log_set_loglevel: %d\n", static_cast<int>(v));
    return 0;
}

int log_set_overflow_action(unsigned action)
{
    unsigned v = action & 0xFF;
    if (v > 2) {
        printf("log_set_overflow_action: invalid overflow action: %d\n", static_cast<int>(v));
        return -1;
    }
    state().overflow_action = static_cast<uint8_t>(v);
    printf("log_set_overflow_action: %d\n", static_cast<int>(v));
    return 0;
}

void log_set_logfile_maxsize(uint32_t bytes)
{
    state().main_max = bytes;
    printf("log_set_logfile_maxsize: Max Log Size: %d\n", static_cast<int>(bytes));
}

void log_set_loggingfile_maxsize(uint32_t bytes)
{
    state().events_max = bytes;
    printf("log_set_loggingfile_maxsize: Max Log Size: %d\n", static_cast<int>(bytes));
}

uint8_t log_get_loglevel() { return state().level; }

bool log_enabled(int level) { return level >= 0 && level <= state().level; }

int log_message(int level, const char* fmt, ...)
{
    log_state& s = state();
    if (!log_enabled(level) || !file_is_open(s.main))
        return 0;
    std::string bytes;
    va_list ap;
    va_start(ap, fmt);
    bool ok = build_entry(&bytes, level, fmt, ap);
    va_end(ap);
    if (!ok)
        return -1;
    put_entry(s.main, bytes);
    return 0;
}

int log_message_narrow(int level, const char* fmt, ...)
{
    log_state& s = state();
    if (!log_enabled(level) || !file_is_open(s.main))
        return 0;
    // "\n\r%s\t%s %s [0x%x]: " then the message, limited as 8-bit text.
    struct tm t = localtime_now();
    std::string date = localtime_format_date(t);
    std::string time_text = localtime_format_time(t);
    char head[256];
    snprintf(head, sizeof head, "\n\r%s\t%s %s [0x%x]: ", LEVEL_NAMES[level], date.c_str(),
             time_text.c_str(), current_tid());
    std::string entry = head;
    va_list ap;
    va_start(ap, fmt);
    bool ok = vformat(&entry, fmt, ap);
    va_end(ap);
    if (!ok || entry.size() + 1 > NARROW_ENTRY_BYTES)
        return -1;
    std::string bytes = to_utf16le(entry, NARROW_ENTRY_BYTES);
    if (bytes.empty())
        return -1;
    put_entry(s.main, bytes);
    return 0;
}

int log_event(int level, const char* fmt, ...)
{
    log_state& s = state();
    if (level < 0 || level >= LEVEL_COUNT)
        return -1;
    bool events_open = file_is_open(s.events);
    bool main_open = file_is_open(s.main);
    if (!events_open && !main_open)
        return 0;
    std::string bytes;
    va_list ap;
    va_start(ap, fmt);
    bool ok = build_entry(&bytes, level, fmt, ap);
    va_end(ap);
    if (!ok)
        return -1;
    put_entry(s.events, bytes);
    put_entry(s.main, bytes);
    return 0;
}

void log_defer_begin()
{
    ++deferred().depth;
}

void log_defer_flush()
{
    flush_deferred(deferred());
}

void log_defer_end()
{
    deferred_entries& d = deferred();
    if (d.depth == 0)
        return;
    if (--d.depth == 0)
        flush_deferred(d);
}

void log_rotate_logfile()
{
    log_file& f = state().main;
    int err = rotate_file(f, "log_rotate_logfile: Logfile '%s' couldn't Renamed to '%s': %d\n");
    if (err != 0) {
        std::string name, rotated;
        {
            std::lock_guard<std::shared_mutex> lock(f.lock);
            name = f.name;
            rotated = f.rotated;
        }
        log_message(LOG_ERROR, "log_rotate_logfile: Logfile '%s' couldn't Renamed to '%s': %d\n",
                    name.c_str(), rotated.c_str(), err);
    }
}

void log_rotate_loggingfile()
{
    log_file& f = state().events;
    int err = rotate_file(
        f, "log_rotate_logging_events_file: Logging_events Logfile '%s' couldn't Renamed to '%s': %d\n");
    if (err != 0) {
        std::string name, rotated;
        {
            std::lock_guard<std::shared_mutex> lock(f.lock);
            name = f.name;
            rotated = f.rotated;
        }
        log_event(LOG_ERROR,
                  "log_rotate_loggingfile: Logging events file '%s' couldn't Renamed to '%s': %d\n",
                  name.c_str(), rotated.c_str(), err);
    }
}

void log_maintain()
{
    log_state& s = state();
    uint8_t action = s.overflow_action;
    if (action == 0)
        return;

    long long size = file_size(s.main);
    if (size >= 0 && static_cast<unsigned long long>(size) >= s.main_max) {
        if (action == 1) {
            truncate_file(s.main);
            log_message(LOG_DEBUG, "%s", DASHES_66);
            log_message(LOG_DEBUG,
                        "---------------------- LOG FILE TRUNCATED ------------------------\n");
            log_message(LOG_DEBUG, "%s", DASHES_66);
        } else {
            log_message(LOG_DEBUG, "%s", DASHES_66);
            log_message(LOG_DEBUG,
                        "----------------------- ROTATING LOG FILE ------------------------\n");
            log_message(LOG_DEBUG, "%s", DASHES_66);
            log_rotate_logfile();
            log_message(LOG_DEBUG, "%s", DASHES_66);
            log_message(LOG_DEBUG,
                        "------------------------ LOG FILE ROTATED ------------------------\n");
            log_message(LOG_DEBUG, "%s", DASHES_66);
        }
    }

    size = file_size(s.events);
    if (size >= 0 && static_cast<unsigned long long>(size) >= s.events_max) {
        if (action == 1) {
            truncate_file(s.events);
            log_message(LOG_DEBUG,
                        "------------------- LOGGING EVENTS FILE TRUNCATED ----------------\n");
            log_event(LOG_DEBUG, "%s", DASHES_66);
            log_event(LOG_DEBUG,
                      "------------------- LOGGING EVENTS FILE TRUNCATED ----------------\n");
            log_event(LOG_DEBUG, "%s", DASHES_66);
        } else {
            log_event(LOG_DEBUG, "%s", DASHES_66);
            log_event(LOG_DEBUG,
                      "----------------------- ROTATING LOGGING EVENTS FILE "
                      "------------------------\n");
            log_event(LOG_DEBUG, "%s", DASHES_66);
            log_rotate_loggingfile();
            log_message(LOG_DEBUG,
                        "----------------------- ROTATING LOGGING EVENTS FILE "
                        "------------------------\n");
            log_event(LOG_DEBUG, "%s", DASHES_66);
            log_event(LOG_DEBUG,
                      "------------------------ LOGGING EVENTS FILE ROTATED "
                      "------------------------\n");
            log_event(LOG_DEBUG, "%s", DASHES_66);
        }
    }
}
