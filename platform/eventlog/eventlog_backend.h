// Inside the event-log layer: the table of operations each back end fills,
// the handle they all start with, and the change watch they share. Nothing
// outside platform/eventlog/ (and its tests) includes this.
#pragma once

#include <memory>
#include <string>

#include "platform/eventlog/eventlog.h"

struct eventlog_watch;
struct eventlog_watch_deleter {
    void operator()(eventlog_watch* w) const;
};
using eventlog_watch_ptr = std::unique_ptr<eventlog_watch, eventlog_watch_deleter>;

// Watches the directory of `path` (inotify) on a thread of its own and
// signals ev whenever the entry named like the file is written, created,
// renamed or removed, and when the kernel reports lost notifications.
// Freeing the watch stops and joins the thread. nullptr with errno set.
eventlog_watch_ptr eventlog_watch_start(const std::string& path, platform_event* ev);

struct eventlog_ops {
    const char* scheme; // "recordfile", "samba-json"
    eventlog_handle* (*open)(const std::string& path); // nullptr with errno
    void (*close)(eventlog_handle* h); // frees the back end's handle
    int (*get_oldest)(eventlog_handle* h, uint32_t* oldest);
    int (*get_count)(eventlog_handle* h, uint32_t* count);
    int (*read)(eventlog_handle* h, uint32_t flags, uint32_t record_number, uint8_t* buf,
        uint32_t size, uint32_t* read, uint32_t* needed, uint32_t* error);
};

extern const eventlog_ops eventlog_recordfile_ops;
extern const eventlog_ops eventlog_sambajson_ops;

// Every back end's handle derives from this; eventlog_open fills ops, the
// back end fills path (the file the watch follows).
struct eventlog_handle {
    const eventlog_ops* ops = nullptr;
    std::string path;
    eventlog_watch_ptr watch;
};

// Shared by the back ends: little-endian access to record bytes.
inline uint32_t eventlog_le32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8)
        | (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint16_t eventlog_le16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// Wall-clock seconds since 1970 as a 32-bit record time.
uint32_t eventlog_now();
