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
// doc/eventlog.md describes the record file and the Samba mapping.
//
// A handle is used by one thread at a time; the change notification runs on
// a thread of its own that touches nothing but the event it was given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct platform_event;

// Read flags (as the Windows call takes them).
constexpr uint32_t EVENTLOG_SEQUENTIAL_READ = 0x0001;
constexpr uint32_t EVENTLOG_SEEK_READ = 0x0002;
constexpr uint32_t EVENTLOG_FORWARDS_READ = 0x0004;

// Read results besides success.
constexpr uint32_t EVENTLOG_ERROR_HANDLE_EOF = 38; // no more records
constexpr uint32_t EVENTLOG_ERROR_INSUFFICIENT_BUFFER = 122; // see *needed

constexpr uint32_t EVENTLOG_RECORD_HEAD_SIZE = 56;
constexpr uint32_t EVENTLOG_RECORD_SIGNATURE = 0x654c664c;

// Largest record the layer writes or accepts (bytes).
constexpr uint32_t EVENTLOG_MAX_RECORD_SIZE = 0x80000;

struct eventlog_handle;

// Opens the log of the given source (e.g. "security"). Which back end and
// which file serve it is platform configuration: the environment variable
// ZIRK_EVENTLOG = "recordfile:<path>" or "samba-json:<path>"; without it the
// record file /var/lib/zirk/eventlog/<source>.evt (directory and file are
// created when missing). Returns a handle or nullptr with errno set.
eventlog_handle* eventlog_open(const char* source);

// The same with the back end named directly ("recordfile:<path>" or
// "samba-json:<path>"); EINVAL for any other form.
eventlog_handle* eventlog_open_spec(const char* spec);

// Stops the change notification (joins its thread) and frees the handle.
// Accepts nullptr. The event given to eventlog_notify_change may be freed
// afterwards, not before.
void eventlog_close(eventlog_handle* h);

// Oldest record number and number of records; oldest + count is always the
// number the next record will get (an empty log reports that number as its
// oldest). 0, or -1 with errno set.
int eventlog_get_oldest(eventlog_handle* h, uint32_t* oldest);
int eventlog_get_count(eventlog_handle* h, uint32_t* count);

// From now on ev is signalled (event_set) whenever a record is written; it
// is also signalled once right away, so that a record written between the
// count and this call is not left waiting for the next one (a reader that
// finds nothing gets EVENTLOG_ERROR_HANDLE_EOF and waits again). Signals may
// come without a new record. ev must outlive the handle. 0, or -1 with errno.
int eventlog_notify_change(eventlog_handle* h, platform_event* ev);

// Reads whole records forwards: with EVENTLOG_SEEK_READ starting at
// record_number, with EVENTLOG_SEQUENTIAL_READ after the last record read
// (at first: the oldest). Returns 0 with *read bytes (one or more whole
// records) in buf; or -1 with *error = EVENTLOG_ERROR_HANDLE_EOF (nothing
// new; also for a seek to the number the next record will get), or
// EVENTLOG_ERROR_INSUFFICIENT_BUFFER and *needed = the size of the next
// record (the position does not move), or another errno value: EINVAL for a
// seek outside the log, ESTALE when the record file was replaced or cut,
// EBADMSG for a damaged record.
int eventlog_read(eventlog_handle* h, uint32_t flags, uint32_t record_number, void* buf,
    uint32_t size, uint32_t* read, uint32_t* needed, uint32_t* error);

// One event as a writer gives it.
struct eventlog_event {
    uint32_t event_id = 0;
    uint16_t event_type = 0;
    uint32_t time_generated = 0; // 0: now
    std::vector<std::string> strings; // insertion strings, UTF-8
    std::string source = "Microsoft-Windows-Security-Auditing";
    std::string computer = "localhost";
};

// Serialises an event into one classic record with the given number.
// Text is converted to UTF-16LE (invalid UTF-8 becomes U+FFFD) and cut at an
// embedded NUL. Returns an empty vector when the record would be larger than
// EVENTLOG_MAX_RECORD_SIZE.
std::vector<uint8_t> eventlog_build_record(const eventlog_event& ev, uint32_t record_number);

// Parsed view of one record, checked against its bounds: 0, or -1 when the
// bytes are not a well-formed record (lengths or offsets out of range,
// signature or trailing length wrong, a string without its terminator).
// size may exceed the record: only the first `length` bytes are used.
struct eventlog_record_view {
    uint32_t length = 0;
    uint32_t record_number = 0;
    uint32_t time_generated = 0;
    uint32_t event_id = 0;
    uint16_t event_type = 0;
    uint16_t num_strings = 0;
    std::vector<std::string> strings; // UTF-8
};
int eventlog_parse_record(const uint8_t* data, size_t size, eventlog_record_view* out);

// Appends an event to a record file (creating it), under an exclusive lock
// so that concurrent writers get consecutive record numbers. A record left
// half-written by a writer that died is cut off first. Returns the new
// record number, or 0 with errno set.
uint32_t eventlog_recordfile_append(const std::string& path, const eventlog_event& ev);

// The audit-success events a domain controller writes for a Kerberos ticket
// request (4768: user at string 0, domain at 1, client address at 9) and an
// NTLM credential validation (4776: user at 1, workstation at 2), with the
// other strings filled as Windows fills them. A dotted IPv4 address becomes
// its IPv6-mapped form ::ffff:a.b.c.d; any other address text is kept.
eventlog_event eventlog_make_kerberos_event(const std::string& user, const std::string& domain,
    const std::string& address, uint32_t time_generated);
eventlog_event eventlog_make_ntlm_event(
    const std::string& user, const std::string& workstation, uint32_t time_generated);

// One JSON line of eventlog_writer's input, e.g.
//   {"event_id": 4768, "type": "success", "time": 1765550000,
//    "strings": ["alice", "EXAMPLE"], "computer": "DC1"}
// "type" is a number or one of error, warning, information, success,
// failure; "time", "computer" and "source" may be left out. Returns 0 with
// *out filled, or -1 when the line is not such an object.
int eventlog_event_from_json(std::string_view line, eventlog_event* out);

// Maps one line of a Samba auth_json_audit file to the event a Windows
// domain controller would have written (doc/eventlog.md has the rules).
// Returns 1 with *out filled for a logon, 0 for anything else, malformed
// lines included.
int eventlog_sambajson_map_line(std::string_view line, eventlog_event* out);
