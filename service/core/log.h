// Service logging: "zirk.log" (every module, filtered by level) and
// "logging_events.log" (logon-event trace, also copied into the main log).
//
// Both files are UTF-16LE without a byte-order mark. Every entry is formatted
// in full, outside any lock, and appended with one write() (O_APPEND: the
// kernel appends it as one piece), so entries from different threads never
// interleave; opening, rotation and truncation exclude the writers. An entry
// that does not fit its buffer (10240 UTF-16 units, 5120 bytes for the
// narrow form) is dropped whole, never cut. Entries are written before the
// call returns, except inside a thread's deferred section (log_defer_begin).
//
// Formats are printf formats over UTF-8 text; the conversion to UTF-16 happens
// here, once, just before the write. Every function may be called from any
// thread once log_int() has succeeded; log_int() and log_close() run only
// while no other thread writes (start-up, configuration parsing).
#pragma once

#include <cstdint>
#include <string>

enum log_level : uint8_t {
    LOG_MSG = 0,
    LOG_CRIT = 1,
    LOG_ERROR = 2,
    LOG_NOTICE = 3,
    LOG_INFO = 4,
    LOG_DEBUG = 5,
    LOG_MAX = 6,
};

// Opens (creating when absent, appending otherwise) the main log and the
// events log, writes the banners and keeps copies of the four names.
// Returns 0, or -1 after a message on standard error.
int log_int(const char* main_log, const char* main_log_rotated,
            const char* events_log, const char* events_log_rotated);

// Closes both files and forgets the main log names; the events names stay for
// the next log_int().
void log_close();

// Configuration setters; they echo to standard output, not to the log.
// Out-of-range values are refused (-1) and the previous value stays.
int log_set_loglevel(unsigned level);
int log_set_overflow_action(unsigned action);
void log_set_logfile_maxsize(uint32_t bytes);
void log_set_loggingfile_maxsize(uint32_t bytes);

// Current settings, for callers that must not format work the log would drop.
uint8_t log_get_loglevel();
bool log_enabled(int level);

// Writes one entry to the main log when it is open and level <= current level.
// Returns 0, or a negative value when the entry could not be formatted.
int log_message(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// The same for 8-bit callers, with the narrow entry header.
int log_message_narrow(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Writes one entry to the events log (when open) and then to the main log
// (when open). The level names the entry; it is not filtered.
int log_event(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Deferred writing, for a thread that traces one piece of work in many
// entries: between log_defer_begin() and log_defer_end() the calling
// thread's entries (all three calls above) are collected and written at
// log_defer_flush() or at the outermost log_defer_end(), with one write per
// file. Entries stay whole and in this thread's order; other threads'
// entries may come between two flushes. Flush before work moves on to
// another thread whose entries should come after these. Calls nest; a
// thread's collection is flushed on its own once it passes 64 KiB.
void log_defer_begin();
void log_defer_flush();
void log_defer_end();

// Holds the calling thread's entries for the lifetime of the object.
class log_defer_scope {
public:
    log_defer_scope() { log_defer_begin(); }
    ~log_defer_scope() { log_defer_end(); }
    log_defer_scope(const log_defer_scope&) = delete;
    log_defer_scope& operator=(const log_defer_scope&) = delete;
};

// Size check and overflow action (truncate or rotate) for both files; called
// once a second by the service's maintenance loop.
void log_maintain();

// Rotate one file now (close, rename to the rotated name, reopen empty).
void log_rotate_logfile();
void log_rotate_loggingfile();
