// The one place that chooses a back end, plus what every back end shares:
// the record layout (build and checked parse), the events a domain
// controller writes, the writer's JSON line form and the directory watch.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <system_error>
#include <thread>

#include "platform/event/event.h"
#include "platform/eventlog/eventlog_backend.h"
#include "platform/eventlog/eventlog_json.h"
#include <arpa/inet.h>

namespace {

// The parent is created before the log directory because mkdir makes one level at a time. Both are
// used only when ZIRK_EVENTLOG is unset or empty.
constexpr const char* DEFAULT_DIR_PARENT = "/var/lib/zirk";
constexpr const char* DEFAULT_DIR = "/var/lib/zirk/eventlog";

// Searched in order by eventlog_open_spec, which compares each scheme exactly against the text
// before the first colon.
const eventlog_ops* const BACKENDS[] = { &eventlog_recordfile_ops, &eventlog_sambajson_ops };

// Lenient UTF-8 decoding: an invalid or truncated sequence yields U+FFFD and
// resynchronises on the next byte.
void append_utf16le(std::string_view s, std::vector<uint8_t>* out)
{
    // Each UTF-16 unit is written low byte first.
    auto put = [out](uint32_t unit) {
        out->push_back(static_cast<uint8_t>(unit & 0xFF));
        out->push_back(static_cast<uint8_t>(unit >> 8));
    };
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == 0)
            break; // an embedded NUL would split the string in two
        // cp defaults to U+FFFD: lead bytes 0x80 to 0xC1 and 0xF5 to 0xFF leave n at 0 and come
        // out as one replacement character each.
        uint32_t cp = 0xFFFD;
        size_t n = 0;
        if (c < 0x80) {
            cp = c;
        } else if (c >= 0xC2 && c <= 0xDF) {
            n = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 2;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 3;
        }
        if (n > 0) {
            // 0x3F >> n keeps the lead byte's payload bits: 0x1F for two-byte forms, 0x0F for
            // three-byte forms and 0x07 for four-byte forms.
            uint32_t v = c & (0x3F >> n);
            bool ok = s.size() - i - 1 >= n;
            // The loop stops at the first byte that is not a continuation. Only the lead byte is
            // then consumed, so that byte starts the next sequence.
            for (size_t k = 1; ok && k <= n; ++k) {
                unsigned char d = static_cast<unsigned char>(s[i + k]);
                ok = (d & 0xC0) == 0x80;
                v = (v << 6) | (d & 0x3F);
            }
            // Overlong, surrogate and out-of-range results are replaced too. For example, E0 80 80
            // decodes to 0 over three bytes and becomes U+FFFD, and decoding goes on at the second
            // byte.
            bool overlong
                = (n == 1 && v < 0x80) || (n == 2 && v < 0x800) || (n == 3 && v < 0x10000);
            if (ok && !overlong && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF)) {
                cp = v;
                i += n;
            }
        }
        ++i;
        // Code points above U+FFFF become a surrogate pair: U+1F600 minus 0x10000 is 0xF600, which
        // gives D83D and then DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            put(0xD800 | (cp >> 10));
            put(0xDC00 | (cp & 0x3FF));
        } else {
            put(cp);
        }
    }
    // The terminating NUL unit. Every text in the record, including the source and computer names,
    // ends with one.
    put(0);
}


void put32(std::vector<uint8_t>* rec, size_t at, uint32_t v)
{
    (*rec)[at] = static_cast<uint8_t>(v);
    (*rec)[at + 1] = static_cast<uint8_t>(v >> 8);
    (*rec)[at + 2] = static_cast<uint8_t>(v >> 16);
    (*rec)[at + 3] = static_cast<uint8_t>(v >> 24);
}

void put16(std::vector<uint8_t>* rec, size_t at, uint16_t v)
{
    (*rec)[at] = static_cast<uint8_t>(v);
    (*rec)[at + 1] = static_cast<uint8_t>(v >> 8);
}

void pad4(std::vector<uint8_t>* rec)
{
    while (rec->size() % 4 != 0)
        rec->push_back(0);
}

// An (offset, length) pair inside [head, end), without overflow.
bool span_ok(uint32_t offset, uint32_t length, uint32_t end)
{
    // A zero length passes at any offset, since eventlog_build_record points the empty SID and
    // data at offsets with nothing there.
    if (length == 0)
        return true;
    return offset >= EVENTLOG_RECORD_HEAD_SIZE && offset <= end && length <= end - offset;
}

bool valid_source(const char* source)
{
    // The source is pasted into a file name under DEFAULT_DIR. Refusing empty names, dot names and
    // any name with a slash keeps that path inside the directory.
    if (source == nullptr || *source == '\0')
        return false;
    std::string_view s(source);
    return s != "." && s != ".." && s.find('/') == std::string_view::npos;
}

} // namespace

uint32_t eventlog_now()
{
    // time_t is narrowed to the 32 bits that the record's time fields hold.
    return static_cast<uint32_t>(time(nullptr));
}

// ---------------------------------------------------------------- opening

eventlog_handle* eventlog_open_spec(const char* spec)
{
    if (spec == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    // The split is at the first colon, so the path itself may hold colons. A missing colon or an
    // empty path gives EINVAL, and an empty or unknown scheme matches no back end and also ends in
    // EINVAL.
    std::string_view s(spec);
    size_t colon = s.find(':');
    if (colon == std::string_view::npos || colon + 1 == s.size()) {
        errno = EINVAL;
        return nullptr;
    }
    std::string_view scheme = s.substr(0, colon);
    std::string path(s.substr(colon + 1));
    for (const eventlog_ops* ops : BACKENDS) {
        if (scheme != ops->scheme)
            continue;
        // ops is set only on success; on failure the back end's errno is passed up unchanged.
        eventlog_handle* h = ops->open(path);
        if (h != nullptr)
            h->ops = ops;
        return h;
    }
    errno = EINVAL;
    return nullptr;
}

eventlog_handle* eventlog_open(const char* source)
{
    if (!valid_source(source)) {
        errno = EINVAL;
        return nullptr;
    }
    // A non-empty ZIRK_EVENTLOG is used as the spec as it stands, and source plays no further
    // part, though it is still validated first.
    const char* env = getenv("ZIRK_EVENTLOG");
    if (env != nullptr && *env != '\0')
        return eventlog_open_spec(env);
    // The default place: created on first use, like the Windows log is
    // always there.
    if ((mkdir(DEFAULT_DIR_PARENT, 0755) != 0 && errno != EEXIST)
        || (mkdir(DEFAULT_DIR, 0755) != 0 && errno != EEXIST))
        return nullptr;
    // For example, the source security gives recordfile:/var/lib/zirk/eventlog/security.evt.
    std::string spec = std::string("recordfile:") + DEFAULT_DIR + "/" + source + ".evt";
    return eventlog_open_spec(spec.c_str());
}

void eventlog_close(eventlog_handle* h)
{
    if (h == nullptr)
        return;
    // The watch thread is stopped and joined before the back end's close frees the handle that
    // owns it.
    h->watch.reset();
    h->ops->close(h);
}

int eventlog_get_oldest(eventlog_handle* h, uint32_t* oldest)
{
    if (h == nullptr || oldest == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return h->ops->get_oldest(h, oldest);
}

int eventlog_get_count(eventlog_handle* h, uint32_t* count)
{
    if (h == nullptr || count == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return h->ops->get_count(h, count);
}

int eventlog_notify_change(eventlog_handle* h, platform_event* ev)
{
    if (h == nullptr || ev == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // Any earlier watch is stopped first, so a handle has at most one watch thread. If the new
    // watch cannot start, the handle is left without one and errno comes from
    // eventlog_watch_start.
    h->watch.reset();
    h->watch = eventlog_watch_start(h->path, ev);
    if (!h->watch)
        return -1;
    // The event is set only after the watch runs, so a record written between the caller's count
    // and this point is caught by this signal or by the watch.
    event_set(ev);
    return 0;
}

int eventlog_read(eventlog_handle* h, uint32_t flags, uint32_t record_number, void* buf,
    uint32_t size, uint32_t* read, uint32_t* needed, uint32_t* error)
{
    // Without the three out-pointers there is nowhere to report an error, so -1 comes back with
    // nothing written.
    if (read == nullptr || needed == nullptr || error == nullptr)
        return -1;
    *read = 0;
    *needed = 0;
    bool seek = (flags & EVENTLOG_SEEK_READ) != 0;
    bool sequential = (flags & EVENTLOG_SEQUENTIAL_READ) != 0;
    // Exactly one of seek and sequential must be set, plus forwards: 0x0005 and 0x0006 pass, while
    // 0x0007 and 0x0001 do not. A null buffer is allowed only with size 0.
    if (h == nullptr || (buf == nullptr && size != 0) || seek == sequential
        || (flags & EVENTLOG_FORWARDS_READ) == 0) {
        *error = EINVAL;
        return -1;
    }
    return h->ops->read(
        h, flags, record_number, static_cast<uint8_t*>(buf), size, read, needed, error);
}

// ---------------------------------------------------------------- records

std::vector<uint8_t> eventlog_build_record(const eventlog_event& ev, uint32_t record_number)
{
    // The 56-byte head starts zeroed and is filled last, once the length is known.
    std::vector<uint8_t> rec(EVENTLOG_RECORD_HEAD_SIZE, 0);
    append_utf16le(ev.source, &rec);
    append_utf16le(ev.computer, &rec);
    pad4(&rec);
    // Take the default names and no strings: the source takes 72 bytes and the computer 20, so
    // string_offset is 56 + 72 + 20 = 148. data_offset is also 148, and with the 4 trailing bytes
    // the length is 152.
    uint32_t string_offset = static_cast<uint32_t>(rec.size());
    for (const std::string& s : ev.strings)
        append_utf16le(s, &rec);
    // data_offset marks the end of the strings before padding; with DataLength 0 it is only a
    // position.
    uint32_t data_offset = static_cast<uint32_t>(rec.size());
    pad4(&rec);
    rec.resize(rec.size() + 4);
    // The size limit is checked on the finished length. More than 0xFFFF strings would not fit the
    // 16-bit NumStrings field.
    if (rec.size() > EVENTLOG_MAX_RECORD_SIZE || ev.strings.size() > 0xFFFF)
        return {};

    uint32_t length = static_cast<uint32_t>(rec.size());
    uint32_t now = eventlog_now();
    put32(&rec, 0, length);
    put32(&rec, 4, EVENTLOG_RECORD_SIGNATURE);
    put32(&rec, 8, record_number);
    put32(&rec, 12, ev.time_generated != 0 ? ev.time_generated : now);
    // TimeWritten is always the build time, and TimeGenerated is the event's own time unless that
    // is 0.
    put32(&rec, 16, now);
    put32(&rec, 20, ev.event_id);
    put16(&rec, 24, ev.event_type);
    put16(&rec, 26, static_cast<uint16_t>(ev.strings.size()));
    put16(&rec, 28, 0); // category
    put16(&rec, 30, 0);
    put32(&rec, 32, 0); // closing record number
    put32(&rec, 36, string_offset);
    put32(&rec, 40, 0); // no user SID
    put32(&rec, 44, string_offset);
    put32(&rec, 48, 0); // no data
    put32(&rec, 52, data_offset);
    put32(&rec, length - 4, length);
    return rec;
}

int eventlog_parse_record(const uint8_t* data, size_t size, eventlog_record_view* out)
{
    // The head is confirmed present before any field is read, and the length is checked before the
    // trailing copy at length - 4 is read.
    if (data == nullptr || out == nullptr || size < EVENTLOG_RECORD_HEAD_SIZE)
        return -1;
    uint32_t length = eventlog_le32(data);
    // Length must be a multiple of 4, must hold at least the head and the trailing copy, and must
    // fit both the given bytes and the size limit.
    if (length < EVENTLOG_RECORD_HEAD_SIZE + 4 || length > size || length > EVENTLOG_MAX_RECORD_SIZE
        || length % 4 != 0)
        return -1;
    if (eventlog_le32(data + 4) != EVENTLOG_RECORD_SIGNATURE
        || eventlog_le32(data + length - 4) != length)
        return -1;
    uint32_t body_end = length - 4;
    uint16_t num_strings = eventlog_le16(data + 26);
    uint32_t string_offset = eventlog_le32(data + 36);
    // The SID and data spans are checked only for bounds; their contents are never read.
    if (!span_ok(eventlog_le32(data + 44), eventlog_le32(data + 40), body_end)
        || !span_ok(eventlog_le32(data + 52), eventlog_le32(data + 48), body_end))
        return -1;
    // string_offset is checked only when there are strings to read.
    if (num_strings > 0 && (string_offset < EVENTLOG_RECORD_HEAD_SIZE || string_offset > body_end))
        return -1;

    std::vector<std::string> strings;
    strings.reserve(num_strings);
    uint32_t pos = string_offset;
    for (uint16_t k = 0; k < num_strings; ++k) {
        std::string text;
        bool terminated = false;
        // pos stays at or below body_end because it moves by 2 only when at least 2 bytes remain,
        // so body_end - pos cannot wrap. A string that reaches body_end without a NUL unit fails
        // the whole record.
        while (body_end - pos >= 2) {
            uint32_t unit = eventlog_le16(data + pos);
            pos += 2;
            if (unit == 0) {
                terminated = true;
                break;
            }
            // A high surrogate followed by a low one is combined. A lone surrogate of either kind
            // becomes U+FFFD, and the next unit is read on its own.
            if (unit >= 0xD800 && unit <= 0xDBFF && body_end - pos >= 2) {
                uint32_t lo = eventlog_le16(data + pos);
                if (lo >= 0xDC00 && lo <= 0xDFFF) {
                    pos += 2;
                    json_append_utf8(0x10000 + ((unit - 0xD800) << 10) + (lo - 0xDC00), &text);
                    continue;
                }
            }
            json_append_utf8(unit >= 0xD800 && unit <= 0xDFFF ? 0xFFFD : unit, &text);
        }
        if (!terminated)
            return -1;
        strings.push_back(std::move(text));
    }

    // out is written only here, so a failed parse leaves it as it was.
    out->length = length;
    out->record_number = eventlog_le32(data + 8);
    out->time_generated = eventlog_le32(data + 12);
    out->event_id = eventlog_le32(data + 20);
    out->event_type = eventlog_le16(data + 24);
    out->num_strings = num_strings;
    out->strings = std::move(strings);
    return 0;
}

// ---------------------------------------------------------------- events

eventlog_event eventlog_make_kerberos_event(const std::string& user, const std::string& domain,
    const std::string& address, uint32_t time_generated)
{
    in_addr a {};
    std::string ip = inet_pton(AF_INET, address.c_str(), &a) == 1 ? "::ffff:" + address : address;
    eventlog_event ev;
    ev.event_id = 4768;
    ev.event_type = 8;
    ev.time_generated = time_generated;
    // TargetUserName, TargetDomainName, TargetSid, ServiceName, ServiceSid,
    // TicketOptions, Status, TicketEncryptionType, PreAuthType, IpAddress,
    // IpPort, CertIssuerName, CertSerialNumber, CertThumbprint.
    ev.strings = { user, domain, "S-1-0-0", "krbtgt", "S-1-0-0", "0x40810010", "0x0", "0x12", "2",
        ip, "0", "", "", "" };
    return ev;
}

eventlog_event eventlog_make_ntlm_event(
    const std::string& user, const std::string& workstation, uint32_t time_generated)
{
    eventlog_event ev;
    ev.event_id = 4776;
    ev.event_type = 8;
    ev.time_generated = time_generated;
    // PackageName, TargetUserName, Workstation, Status.
    ev.strings = { "MICROSOFT_AUTHENTICATION_PACKAGE_V1_0", user, workstation, "0x0" };
    return ev;
}

int eventlog_event_from_json(std::string_view line, eventlog_event* out)
{
    json_value v;
    if (out == nullptr || json_parse(line, &v) != 0 || v.kind != JSON_OBJECT)
        return -1;
    // The event is filled in a local and moved to *out only after every check passes, so *out is
    // untouched on failure. Members not named here are ignored.
    eventlog_event ev;
    // event_id is required: an absent member yields nullptr, which json_uint32 rejects.
    if (!json_uint32(v.get("event_id"), &ev.event_id))
        return -1;

    static const struct {
        const char* name;
        uint16_t type;
    } TYPES[] = { { "error", 1 }, { "warning", 2 }, { "information", 4 }, { "success", 8 },
        { "failure", 16 } };
    // type is required as well. A string must be one of the five names and a number must fit in 16
    // bits; anything else fails, absence included.
    const json_value* type = v.get("type");
    uint32_t number = 0;
    if (const std::string* name = json_string(type)) {
        bool known = false;
        for (const auto& t : TYPES) {
            if (*name == t.name) {
                ev.event_type = t.type;
                known = true;
            }
        }
        if (!known)
            return -1;
    } else if (json_uint32(type, &number) && number <= 0xFFFF) {
        ev.event_type = static_cast<uint16_t>(number);
    } else {
        return -1;
    }

    // time, strings, source and computer are optional, but each must have the right kind when
    // present, so a time of null fails rather than meaning now.
    if (const json_value* t = v.get("time"); t != nullptr && !json_uint32(t, &ev.time_generated))
        return -1;
    if (const json_value* strings = v.get("strings"); strings != nullptr) {
        if (strings->kind != JSON_ARRAY)
            return -1;
        for (const json_value& s : strings->items) {
            if (s.kind != JSON_STRING)
                return -1;
            ev.strings.push_back(s.text);
        }
    }
    // An absent name keeps the default from eventlog_event.
    const std::pair<const char*, std::string*> names[]
        = { { "source", &ev.source }, { "computer", &ev.computer } };
    for (const auto& [key, field] : names) {
        if (const json_value* s = v.get(key); s != nullptr) {
            if (s->kind != JSON_STRING)
                return -1;
            *field = s->text;
        }
    }
    *out = std::move(ev);
    return 0;
}

// ---------------------------------------------------------------- watch

struct eventlog_watch {
    // A non-blocking inotify instance that watches the log's directory.
    int inotify_fd = -1;
    // An eventfd that the destructor writes to; once it is readable, run returns.
    int stop_fd = -1;
    // The file name without its directory, compared with each inotify entry's name.
    std::string name;
    // Signalled from run's thread and not owned by the watch.
    platform_event* ev = nullptr;
    std::thread thread;

    ~eventlog_watch()
    {
        // The thread is joinable only if it was started, so a watch that failed half-way just
        // closes its descriptors. The write wakes the poll in run, and join waits for run to
        // return before the descriptors it polls are closed.
        if (thread.joinable()) {
            uint64_t one = 1;
            ssize_t n = write(stop_fd, &one, sizeof one);
            (void)n;
            thread.join();
        }
        if (inotify_fd >= 0)
            close(inotify_fd);
        if (stop_fd >= 0)
            close(stop_fd);
    }

    void run()
    {
        // Aligned so the inotify_event records read into it can be accessed in place.
        alignas(inotify_event) char buf[8192];
        for (;;) {
            pollfd fds[2] = { { inotify_fd, POLLIN, 0 }, { stop_fd, POLLIN, 0 } };
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                // Any other poll error ends the thread, and no further signals come from this
                // watch.
                return;
            }
            // A stop request wins over pending inotify entries.
            if (fds[1].revents != 0)
                return;
            ssize_t n = ::read(inotify_fd, buf, sizeof buf);
            if (n < 0) {
                // The descriptor is non-blocking, so EAGAIN after a wake-up just leads to another
                // poll.
                if (errno == EINTR || errno == EAGAIN)
                    continue;
                return;
            }
            bool changed = false;
            // Each entry is the fixed header plus len name bytes. The loop stops when a whole
            // header no longer fits in what was read.
            for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buf + off);
                // IN_Q_OVERFLOW means entries were lost and IN_IGNORED means the directory watch
                // is gone. Both signal because the file may have changed unseen, while entries for
                // other names in the directory are ignored.
                if ((e->mask & (IN_Q_OVERFLOW | IN_IGNORED)) != 0
                    || (e->len > 0 && name == e->name))
                    changed = true;
                off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
            // One signal per batch read, however many entries matched.
            if (changed)
                event_set(ev);
        }
    }
};

void eventlog_watch_deleter::operator()(eventlog_watch* w) const
{
    delete w;
}

eventlog_watch_ptr eventlog_watch_start(const std::string& path, platform_event* ev)
{
    size_t slash = path.rfind('/');
    // For example, /var/lib/zirk/eventlog/security.evt watches /var/lib/zirk/eventlog for
    // security.evt, /x watches / for x, and a bare log.evt watches . for log.evt. Watching the
    // directory rather than the file means a replaced or newly created file is still seen.
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    eventlog_watch_ptr w(new eventlog_watch);
    w->name = slash == std::string::npos ? path : path.substr(slash + 1);
    w->ev = ev;
    w->inotify_fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    // On each failure, w's deleter closes whatever was opened so far. The thread is started last,
    // so it never runs on a half-built watch.
    if (w->inotify_fd < 0)
        return nullptr;
    if (inotify_add_watch(w->inotify_fd, dir.c_str(),
            IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE)
        < 0)
        return nullptr;
    w->stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (w->stop_fd < 0)
        return nullptr;
    try {
        // The thread holds a raw pointer, and the destructor's join keeps the watch alive until
        // run returns.
        w->thread = std::thread([p = w.get()] { p->run(); });
    } catch (const std::system_error& e) {
        // std::thread reports a failed start as system_error; its code becomes errno, as on the
        // other failure paths.
        errno = e.code().value();
        return nullptr;
    }
    return w;
}
