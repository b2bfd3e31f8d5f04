// The Samba back end: follows a Samba AD domain controller's JSON
// authentication audit (auth_json_audit) and presents each successful
// Kerberos or NTLM authentication as the record a Windows domain controller
// writes (4768, 4776). doc/eventlog.md, "Samba", has the rules.
//
// Records are made as lines arrive and kept in memory, numbered from 1 when
// the log is opened; the newest WINDOW_RECORDS are kept. Lines are read only
// when a caller asks (counts, reads); the watch merely wakes the reader.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>

#include "platform/eventlog/eventlog_backend.h"
#include "platform/eventlog/eventlog_json.h"

namespace {

constexpr size_t MAX_LINE = 64 * 1024; // longer lines are skipped whole
constexpr size_t READ_CHUNK = 64 * 1024;
constexpr size_t WINDOW_RECORDS = 4096;
constexpr uint64_t INITIAL_SCAN = 8 * 1024 * 1024; // of an existing file, its tail
constexpr uint32_t DUPLICATE_SECONDS = 2;
constexpr size_t RECENT_KERBEROS = 32;
constexpr size_t HEAD_PRINT = 256; // first bytes of the file, to notice a rewrite

// ---------------------------------------------------------------- mapping

int64_t days_from_civil(int64_t y, unsigned m, unsigned d)
{
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool take_digits(std::string_view s, size_t* i, size_t n, unsigned* out)
{
    if (s.size() - *i < n)
        return false;
    unsigned v = 0;
    for (size_t k = 0; k < n; ++k) {
        char c = s[*i + k];
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    *i += n;
    *out = v;
    return true;
}

bool take_char(std::string_view s, size_t* i, char c)
{
    if (*i >= s.size() || s[*i] != c)
        return false;
    ++*i;
    return true;
}

// "2026-12-12T15:47:42.515726+0000" (fraction and zone optional; the zone
// may also be Z or +HH:MM) to seconds since 1970.
bool parse_timestamp(std::string_view s, uint32_t* out)
{
    size_t i = 0;
    unsigned y, mo, d, h, mi, sec;
    if (!take_digits(s, &i, 4, &y) || !take_char(s, &i, '-') || !take_digits(s, &i, 2, &mo)
        || !take_char(s, &i, '-') || !take_digits(s, &i, 2, &d)
        || !(take_char(s, &i, 'T') || take_char(s, &i, ' ')) || !take_digits(s, &i, 2, &h)
        || !take_char(s, &i, ':') || !take_digits(s, &i, 2, &mi) || !take_char(s, &i, ':')
        || !take_digits(s, &i, 2, &sec))
        return false;
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60)
        return false;
    if (take_char(s, &i, '.')) {
        size_t start = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9')
            ++i;
        if (i == start)
            return false;
    }
    int64_t offset = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        int sign = s[i] == '-' ? -1 : 1;
        ++i;
        unsigned oh, om;
        if (!take_digits(s, &i, 2, &oh))
            return false;
        take_char(s, &i, ':');
        if (!take_digits(s, &i, 2, &om) || oh > 23 || om > 59)
            return false;
        offset = sign * static_cast<int64_t>(oh * 3600 + om * 60);
    } else {
        take_char(s, &i, 'Z');
    }
    if (i != s.size())
        return false;
    int64_t t = days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + sec - offset;
    if (t <= 0 || t > 0xFFFFFFFFLL)
        return false;
    *out = static_cast<uint32_t>(t);
    return true;
}

// The client's address from "ipv4:10.204.0.1:53336" or "ipv6:fe80::1:53336"
// (Samba's form: family, address, port). Anything else ("unix:", null) is no
// network client.
bool client_address(const std::string* remote, std::string* address, bool* ipv4)
{
    if (remote == nullptr)
        return false;
    std::string_view s(*remote);
    *ipv4 = s.substr(0, 5) == "ipv4:";
    if (!*ipv4 && s.substr(0, 5) != "ipv6:")
        return false;
    s.remove_prefix(5);
    size_t port = s.rfind(':');
    if (port == std::string_view::npos || port == 0)
        return false;
    s = s.substr(0, port);
    for (char c : s) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')
            || c == '.' || c == ':' || c == '%';
        if (!ok)
            return false;
    }
    *address = std::string(s);
    return true;
}

const std::string* non_empty(const std::string* s)
{
    return s != nullptr && !s->empty() ? s : nullptr;
}

bool is_ntlm_password(const std::string* type)
{
    return type != nullptr && (*type == "NTLMv1" || *type == "NTLMv2" || *type == "LANMan");
}

std::string lower(std::string s)
{
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

// ---------------------------------------------------------------- back end

struct recent_logon {
    std::string key;
    uint32_t time = 0;
};

struct samba_handle : eventlog_handle {
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    uint64_t offset = 0; // bytes of the current file consumed
    std::string head; // its first bytes (up to HEAD_PRINT) as consumed
    std::string partial; // a line whose line feed has not arrived yet
    bool discarding = false; // inside a line too long to keep, or a cut first line
    std::vector<char> chunk;
    std::deque<std::vector<uint8_t>> records; // numbers first .. next-1
    uint32_t first = 1;
    uint32_t next = 1;
    uint32_t pos = 1; // sequential position
    std::deque<recent_logon> recent; // last Kerberos logons, for duplicates
};

samba_handle* as_samba(eventlog_handle* h)
{
    return static_cast<samba_handle*>(h);
}

// kinit over UDP can make the KDC log the same logon twice (the UDP try and
// the TCP retry, a few milliseconds apart): a Kerberos logon of the same user
// from the same address within DUPLICATE_SECONDS of one already taken is the
// same logon.
bool duplicate_kerberos(samba_handle* h, const eventlog_event& ev)
{
    std::string key = lower(ev.strings[0]) + '\n' + lower(ev.strings[1]) + '\n' + ev.strings[9];
    for (const recent_logon& r : h->recent) {
        uint32_t gap
            = r.time > ev.time_generated ? r.time - ev.time_generated : ev.time_generated - r.time;
        if (r.key == key && gap <= DUPLICATE_SECONDS)
            return true;
    }
    h->recent.push_back({ std::move(key), ev.time_generated });
    if (h->recent.size() > RECENT_KERBEROS)
        h->recent.pop_front();
    return false;
}

void process_line(samba_handle* h, std::string_view line)
{
    eventlog_event ev;
    if (eventlog_sambajson_map_line(line, &ev) != 1)
        return;
    if (ev.event_id == 4768 && duplicate_kerberos(h, ev))
        return;
    std::vector<uint8_t> rec = eventlog_build_record(ev, h->next);
    if (rec.empty())
        return;
    h->records.push_back(std::move(rec));
    ++h->next;
    while (h->records.size() > WINDOW_RECORDS) {
        h->records.pop_front();
        ++h->first;
    }
}

void feed(samba_handle* h, const char* data, size_t n)
{
    size_t i = 0;
    while (i < n) {
        const char* nl = static_cast<const char*>(memchr(data + i, '\n', n - i));
        size_t end = nl != nullptr ? static_cast<size_t>(nl - data) : n;
        if (!h->discarding) {
            if (h->partial.size() + (end - i) > MAX_LINE) {
                h->partial.clear();
                h->discarding = true;
            } else {
                h->partial.append(data + i, end - i);
            }
        }
        if (nl == nullptr)
            break;
        if (!h->discarding)
            process_line(h, h->partial);
        h->partial.clear();
        h->discarding = false;
        i = end + 1;
    }
}

int open_current(samba_handle* h)
{
    int fd = open(h->path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st { };
    if (fstat(fd, &st) != 0) {
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    h->fd = fd;
    h->dev = st.st_dev;
    h->ino = st.st_ino;
    h->offset = 0;
    h->head.clear();
    h->partial.clear();
    h->discarding = false;
    return 0;
}

// Whether the consumed part of the file is still what was read: a file cut
// to nothing (copytruncate) and written again may already be longer than the
// offset reached, but its first line differs (its time stamp at least).
// Appending never changes it. 1 rewritten, 0 not, -1 on a read error.
int rewritten(samba_handle* h, uint64_t size)
{
    if (size < h->offset)
        return 1;
    if (h->head.empty())
        return 0;
    char buf[HEAD_PRINT];
    ssize_t n = pread(h->fd, buf, h->head.size(), 0);
    if (n < 0)
        return -1;
    return static_cast<size_t>(n) != h->head.size()
        || memcmp(buf, h->head.data(), h->head.size()) != 0;
}

int remember_head(samba_handle* h)
{
    size_t want = static_cast<size_t>(std::min<uint64_t>(h->offset, HEAD_PRINT));
    if (h->head.size() >= want)
        return 0;
    char buf[HEAD_PRINT];
    ssize_t n = pread(h->fd, buf, want, 0);
    if (n < 0)
        return -1;
    h->head.assign(buf, static_cast<size_t>(n));
    return 0;
}

// Reads what has been appended since the last call: everything (all), or
// until at least one new record was made. Follows a rotation (the path now
// names another file: the old one is read to its end first) and a truncation
// (the file was cut and perhaps written again: start again at its beginning;
// what was written between the last read and the cut is lost).
// 0, or -1 with errno set.
int ingest(samba_handle* h, bool all)
{
    uint32_t before = h->next;
    for (;;) {
        if (h->fd < 0 && open_current(h) != 0)
            return errno == ENOENT ? 0 : -1; // not (re)created yet
        struct stat st { };
        if (fstat(h->fd, &st) != 0)
            return -1;
        int cut = rewritten(h, static_cast<uint64_t>(st.st_size));
        if (cut < 0)
            return -1;
        if (cut == 1) {
            h->offset = 0;
            h->head.clear();
            h->partial.clear();
            h->discarding = false;
        }
        ssize_t n = pread(h->fd, h->chunk.data(), h->chunk.size(), static_cast<off_t>(h->offset));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n > 0) {
            h->offset += static_cast<uint64_t>(n);
            if (remember_head(h) != 0)
                return -1;
            feed(h, h->chunk.data(), static_cast<size_t>(n));
            if (!all && h->next != before)
                return 0;
            continue;
        }
        struct stat now { };
        if (stat(h->path.c_str(), &now) != 0 || (now.st_dev == h->dev && now.st_ino == h->ino))
            return 0; // same file (or moved away and not yet replaced): wait for more
        if (!h->discarding && !h->partial.empty())
            process_line(h, h->partial); // the old file's last line had no line feed
        close(h->fd);
        h->fd = -1;
    }
}

eventlog_handle* sj_open(const std::string& path)
{
    auto* h = new samba_handle;
    h->path = path;
    h->chunk.resize(READ_CHUNK);
    if (open_current(h) == 0) {
        struct stat st { };
        if (fstat(h->fd, &st) == 0 && static_cast<uint64_t>(st.st_size) > INITIAL_SCAN) {
            h->offset = static_cast<uint64_t>(st.st_size) - INITIAL_SCAN;
            h->discarding = true; // starts inside a line
        }
    } else {
        // Samba may not have written its first line yet; the directory,
        // which the change watch needs, must be there.
        size_t slash = path.rfind('/');
        std::string dir = slash == std::string::npos ? "."
            : slash == 0                             ? "/"
                                                     : path.substr(0, slash);
        struct stat st { };
        if (errno != ENOENT || stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            int err = errno == 0 ? ENOENT : errno;
            delete h;
            errno = err;
            return nullptr;
        }
    }
    if (ingest(h, true) != 0) {
        int err = errno;
        if (h->fd >= 0)
            close(h->fd);
        delete h;
        errno = err;
        return nullptr;
    }
    h->pos = h->first;
    return h;
}

void sj_close(eventlog_handle* base)
{
    samba_handle* h = as_samba(base);
    if (h->fd >= 0)
        close(h->fd);
    delete h;
}

int sj_get_oldest(eventlog_handle* base, uint32_t* oldest)
{
    samba_handle* h = as_samba(base);
    if (ingest(h, true) != 0)
        return -1;
    *oldest = h->first;
    return 0;
}

int sj_get_count(eventlog_handle* base, uint32_t* count)
{
    samba_handle* h = as_samba(base);
    if (ingest(h, true) != 0)
        return -1;
    *count = h->next - h->first;
    return 0;
}

int sj_read(eventlog_handle* base, uint32_t flags, uint32_t record_number, uint8_t* buf,
    uint32_t size, uint32_t* read, uint32_t* needed, uint32_t* error)
{
    samba_handle* h = as_samba(base);
    uint32_t target = (flags & EVENTLOG_SEEK_READ) != 0 ? record_number : h->pos;
    if (target < h->first)
        target = h->first; // fell out of the window
    if (target >= h->next && ingest(h, false) != 0) {
        *error = static_cast<uint32_t>(errno);
        return -1;
    }
    if ((flags & EVENTLOG_SEEK_READ) != 0
        && (record_number < h->first || record_number > h->next)) {
        *error = EINVAL;
        return -1;
    }
    if (target < h->first)
        target = h->first;
    h->pos = target;
    while (h->pos < h->next) {
        const std::vector<uint8_t>& rec = h->records[h->pos - h->first];
        if (rec.size() > size - *read) {
            if (*read > 0)
                break;
            *needed = static_cast<uint32_t>(rec.size());
            *error = EVENTLOG_ERROR_INSUFFICIENT_BUFFER;
            return -1;
        }
        memcpy(buf + *read, rec.data(), rec.size());
        *read += static_cast<uint32_t>(rec.size());
        ++h->pos;
    }
    if (*read == 0) {
        *error = EVENTLOG_ERROR_HANDLE_EOF;
        return -1;
    }
    return 0;
}

} // namespace

const eventlog_ops eventlog_sambajson_ops = {
    "samba-json",
    sj_open,
    sj_close,
    sj_get_oldest,
    sj_get_count,
    sj_read,
};

int eventlog_sambajson_map_line(std::string_view line, eventlog_event* out)
{
    json_value v;
    if (out == nullptr || line.size() > MAX_LINE || json_parse(line, &v) != 0)
        return 0;
    const std::string* type = json_string(v.get("type"));
    const json_value* a = v.get("Authentication");
    if (type == nullptr || *type != "Authentication" || a == nullptr || a->kind != JSON_OBJECT)
        return 0;
    const std::string* status = json_string(a->get("status"));
    if (status == nullptr || *status != "NT_STATUS_OK")
        return 0;
    std::string address;
    bool ipv4 = false;
    if (!client_address(json_string(a->get("remoteAddress")), &address, &ipv4))
        return 0; // "unix:": winbind checking for a local process, no workstation
    uint32_t time = 0;
    const std::string* stamp = json_string(v.get("timestamp"));
    if (stamp == nullptr || !parse_timestamp(*stamp, &time))
        time = eventlog_now();

    const std::string* service = json_string(a->get("serviceDescription"));
    const std::string* client = non_empty(json_string(a->get("clientAccount")));
    const std::string* became = non_empty(json_string(a->get("becameAccount")));
    if (service != nullptr && *service == "Kerberos KDC") {
        // becameAccount/becameDomain are the account the KDC matched
        // (sAMAccountName, NetBIOS domain); clientAccount is the principal
        // as the client wrote it.
        std::string user;
        std::string domain;
        if (client != nullptr) {
            size_t at = client->rfind('@');
            user = client->substr(0, at);
            if (at != std::string::npos)
                domain = client->substr(at + 1);
        }
        if (became != nullptr)
            user = *became;
        if (const std::string* d = non_empty(json_string(a->get("becameDomain"))))
            domain = *d;
        if (user.empty())
            return 0;
        // A logon at the controller itself: Windows writes ::1 for it.
        if (ipv4 && address.compare(0, 4, "127.") == 0)
            address = "::1";
        *out = eventlog_make_kerberos_event(user, domain, address, time);
        return 1;
    }

    const std::string* auth = json_string(a->get("authDescription"));
    bool ntlm = (auth != nullptr && *auth == "NTLMSSP")
        || is_ntlm_password(json_string(a->get("passwordType")));
    if (!ntlm)
        return 0;
    const std::string* user = became != nullptr ? became : client;
    const std::string* workstation = non_empty(json_string(a->get("workstation")));
    if (user == nullptr || workstation == nullptr)
        return 0; // nothing the agent could resolve to an address
    *out = eventlog_make_ntlm_event(*user, *workstation, time);
    return 1;
}
