// The classic event-log interface of a domain controller's Security log:
// open a named log, oldest record number and count, change notification on
// an event, forward reads of whole records by seek or sequentially, close.
//
// Records use the classic binary layout (all little-endian):
//   0  Length         (whole record, bytes; also repeated in the last 4 bytes)
//   4  Reserved       (0x654c664c, "LfLe")
//   8  RecordNumber
//  12  TimeGenerated  (seconds since 1970, UTC)
//  16  TimeWritten
//  20  EventID        (only the low 16 bits are compared by readers)
//  24  EventType      (16 bits: 1 error, 2 warning, 4 information,
//                      8 audit success, 16 audit failure)
//  26  NumStrings     (16 bits)
//  28  EventCategory  (16 bits)
//  30  ReservedFlags  (16 bits)
//  32  ClosingRecordNumber
//  36  StringOffset   (from record start to the first insertion string)
//  40  UserSidLength, 44 UserSidOffset, 48 DataLength, 52 DataOffset
//  56  source name and computer name (NUL-terminated UTF-16LE), then the
//      insertion strings at StringOffset: NumStrings consecutive
//      NUL-terminated UTF-16LE strings; padding to a multiple of 4; Length.
//
// Back ends (chosen at open time, see eventlog_open): a record file that
// writers append to (eventlog_recordfile.cpp), and a Samba AD domain
// controller's JSON authentication audit (eventlog_sambajson.cpp).
// A handle is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct platform_event;

// Read flags (as the Windows call takes them).
constexpr uint32_t EVENTLOG_SEQUENTIAL_READ = 0x0001;
constexpr uint32_t EVENTLOG_SEEK_READ = 0x0002;
constexpr uint32_t EVENTLOG_FORWARDS_READ = 0x0004;

// Read results besides success.
constexpr uint32_t EVENTLOG_ERROR_HANDLE_EOF = 38;            // no more records
constexpr uint32_t EVENTLOG_ERROR_INSUFFICIENT_BUFFER = 122;  // see *needed

constexpr uint32_t EVENTLOG_RECORD_HEAD_SIZE = 56;
constexpr uint32_t EVENTLOG_RECORD_SIGNATURE = 0x654c664c;

struct eventlog_handle;

// Opens the log of the given source (e.g. "security"). Which back end and
// which file serve it is platform configuration: the environment variable
// ZIRK_EVENTLOG = "recordfile:<path>" or "samba-json:<path>"; without it the
// record file /var/lib/zirk/eventlog/<source>.evt. Returns a handle or
// nullptr with errno set.
eventlog_handle* eventlog_open(const char* source);
void eventlog_close(eventlog_handle* h);

// Oldest record number and number of records. 0, or -1 with errno set.
int eventlog_get_oldest(eventlog_handle* h, uint32_t* oldest);
int eventlog_get_count(eventlog_handle* h, uint32_t* count);

// From now on ev is signalled (event_set) whenever a record is written.
// 0, or -1 with errno set.
int eventlog_notify_change(eventlog_handle* h, platform_event* ev);

// Reads whole records forwards: with EVENTLOG_SEEK_READ starting at
// record_number, with EVENTLOG_SEQUENTIAL_READ after the last record read.
// Returns 0 with *read bytes (one or more whole records) in buf; or -1 with
// *error = EVENTLOG_ERROR_HANDLE_EOF (nothing new), or
// EVENTLOG_ERROR_INSUFFICIENT_BUFFER and *needed = the size of the next
// record, or another errno value.
int eventlog_read(eventlog_handle* h, uint32_t flags, uint32_t record_number, void* buf,
                  uint32_t size, uint32_t* read, uint32_t* needed, uint32_t* error);

// One event as a writer gives it.
struct eventlog_event {
    uint32_t event_id = 0;
    uint16_t event_type = 0;
    uint32_t time_generated = 0;  // 0: now
    std::vector<std::string> strings;  // insertion strings, UTF-8
    std::string source = "Microsoft-Windows-Security-Auditing";
    std::string computer = "localhost";
};

// Serialises an event into one classic record with the given number.
std::vector<uint8_t> eventlog_build_record(const eventlog_event& ev, uint32_t record_number);

// Parsed view of one record, checked against its bounds: 0, or -1 when the
// bytes are not a well-formed record (lengths or offsets out of range).
struct eventlog_record_view {
    uint32_t length = 0;
    uint32_t record_number = 0;
    uint32_t time_generated = 0;
    uint32_t event_id = 0;
    uint16_t event_type = 0;
    uint16_t num_strings = 0;
    std::vector<std::string> strings;  // UTF-8
};
int eventlog_parse_record(const uint8_t* data, size_t size, eventlog_record_view* out);

// Appends an event to a record file (creating it), under an exclusive lock
// so that concurrent writers get consecutive record numbers. Returns the new
// record number, or 0 with errno set.
uint32_t eventlog_recordfile_append(const std::string& path, const eventlog_event& ev);
