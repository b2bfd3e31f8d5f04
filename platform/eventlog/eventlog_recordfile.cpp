// The record-file back end: the Security log as a file of classic records
// that writers append to (doc/eventlog.md, "Record file").
//
//   file   := head record*
//   head   := "ZIRKEVLG" version(u32 = 1) first_record_number(u32)
//   record := one classic event record (Length ... Length), numbered
//             first_record_number, first_record_number + 1, ...
//
// Writers hold an exclusive flock() while they find the end and append, so
// numbers stay consecutive across processes; readers hold a shared one while
// they read, so they never see half a record. The last 4 bytes of a record
// repeat its length, which finds the newest record without a scan.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/eventlog/eventlog_backend.h"

namespace {

constexpr char MAGIC[8] = { 'Z', 'I', 'R', 'K', 'E', 'V', 'L', 'G' };
constexpr uint32_t FORMAT_VERSION = 1;
constexpr uint64_t FILE_HEAD_SIZE = 16;

struct fd_guard {
    int fd = -1;
    explicit fd_guard(int f)
        : fd(f)
    { }
    ~fd_guard()
    {
        if (fd >= 0) {
            int err = errno;
            close(fd);
            errno = err;
        }
    }
    fd_guard(const fd_guard&) = delete;
    fd_guard& operator=(const fd_guard&) = delete;
};

// flock() held for one scope; the lock goes with the descriptor's close too.
struct flock_guard {
    int fd = -1;
    flock_guard(int f, int op)
    {
        while (flock(f, op) != 0) {
            if (errno != EINTR)
                return;
        }
        fd = f;
    }
    ~flock_guard()
    {
        if (fd >= 0) {
            int err = errno;
            flock(fd, LOCK_UN);
            errno = err;
        }
    }
    bool held() const { return fd >= 0; }
    flock_guard(const flock_guard&) = delete;
    flock_guard& operator=(const flock_guard&) = delete;
};

bool pread_all(int fd, void* buf, size_t n, uint64_t off)
{
    auto* p = static_cast<uint8_t*>(buf);
    while (n > 0) {
        ssize_t r = pread(fd, p, n, static_cast<off_t>(off));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            if (r == 0)
                errno = EIO;
            return false;
        }
        p += r;
        off += static_cast<uint64_t>(r);
        n -= static_cast<size_t>(r);
    }
    return true;
}

bool pwrite_all(int fd, const void* buf, size_t n, uint64_t off)
{
    const auto* p = static_cast<const uint8_t*>(buf);
    while (n > 0) {
        ssize_t r = pwrite(fd, p, n, static_cast<off_t>(off));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            if (r == 0)
                errno = EIO;
            return false;
        }
        p += r;
        off += static_cast<uint64_t>(r);
        n -= static_cast<size_t>(r);
    }
    return true;
}

int write_file_head(int fd, uint32_t first)
{
    uint8_t head[FILE_HEAD_SIZE];
    memcpy(head, MAGIC, sizeof MAGIC);
    for (int k = 0; k < 4; ++k) {
        head[8 + k] = static_cast<uint8_t>(FORMAT_VERSION >> (8 * k));
        head[12 + k] = static_cast<uint8_t>(first >> (8 * k));
    }
    if (ftruncate(fd, 0) != 0 || !pwrite_all(fd, head, sizeof head, 0))
        return -1;
    return 0;
}

// A file shorter than its head is ours only when its bytes begin the head a
// new file gets (a writer died while writing it); then it is rewritten.
int repair_short_head(int fd, uint64_t size)
{
    uint8_t have[FILE_HEAD_SIZE];
    uint8_t want[FILE_HEAD_SIZE];
    memcpy(want, MAGIC, sizeof MAGIC);
    for (int k = 0; k < 4; ++k) {
        want[8 + k] = static_cast<uint8_t>(FORMAT_VERSION >> (8 * k));
        want[12 + k] = static_cast<uint8_t>(1u >> (8 * k));
    }
    if (size > 0 && (!pread_all(fd, have, size, 0) || memcmp(have, want, size) != 0)) {
        errno = EBADMSG;
        return -1;
    }
    return write_file_head(fd, 1);
}

int read_file_head(int fd, uint32_t* first)
{
    uint8_t head[FILE_HEAD_SIZE];
    if (!pread_all(fd, head, sizeof head, 0))
        return -1;
    if (memcmp(head, MAGIC, sizeof MAGIC) != 0 || eventlog_le32(head + 8) != FORMAT_VERSION) {
        errno = EBADMSG;
        return -1;
    }
    *first = eventlog_le32(head + 12);
    return 0;
}

bool length_ok(uint32_t length)
{
    return length >= EVENTLOG_RECORD_HEAD_SIZE + 4 && length <= EVENTLOG_MAX_RECORD_SIZE
        && length % 4 == 0;
}

enum record_state { RECORD_OK, RECORD_TORN, RECORD_BAD, RECORD_IO };

// What lies at off in a file of `size` bytes: a whole record (length and
// number returned), the beginning of one cut short by the end of the file,
// or something that is not a record.
record_state record_at(int fd, uint64_t off, uint64_t size, uint32_t* length, uint32_t* number)
{
    if (size - off < 12)
        return RECORD_TORN;
    uint8_t head[12];
    if (!pread_all(fd, head, sizeof head, off))
        return RECORD_IO;
    uint32_t len = eventlog_le32(head);
    if (eventlog_le32(head + 4) != EVENTLOG_RECORD_SIGNATURE || !length_ok(len))
        return RECORD_BAD;
    if (size - off < len)
        return RECORD_TORN;
    uint8_t tail[4];
    if (!pread_all(fd, tail, sizeof tail, off + len - 4))
        return RECORD_IO;
    if (eventlog_le32(tail) != len)
        return RECORD_BAD;
    *length = len;
    *number = eventlog_le32(head + 8);
    return RECORD_OK;
}

struct file_end {
    uint64_t end = FILE_HEAD_SIZE; // just past the last whole record
    uint32_t next = 0; // number the next record gets
};

// Finds the last whole record: from the trailing length when the file ends
// cleanly, else by walking from the first record (a writer died mid-write,
// or something else was appended).
int find_end(int fd, uint64_t size, uint32_t first, file_end* out)
{
    out->end = FILE_HEAD_SIZE;
    out->next = first;
    if (size <= FILE_HEAD_SIZE)
        return 0;
    if (size - FILE_HEAD_SIZE >= EVENTLOG_RECORD_HEAD_SIZE + 4) {
        uint8_t tail[4];
        if (!pread_all(fd, tail, sizeof tail, size - 4))
            return -1;
        uint32_t len = eventlog_le32(tail);
        uint32_t rec_len = 0;
        uint32_t number = 0;
        if (length_ok(len) && len <= size - FILE_HEAD_SIZE) {
            record_state st = record_at(fd, size - len, size, &rec_len, &number);
            if (st == RECORD_IO)
                return -1;
            if (st == RECORD_OK && rec_len == len && number >= first) {
                out->end = size;
                out->next = number + 1;
                return 0;
            }
        }
    }
    uint64_t off = FILE_HEAD_SIZE;
    uint32_t expected = first;
    for (;;) {
        uint32_t len = 0;
        uint32_t number = 0;
        record_state st = record_at(fd, off, size, &len, &number);
        if (st == RECORD_IO)
            return -1;
        if (st != RECORD_OK || number != expected)
            break;
        off += len;
        ++expected;
    }
    out->end = off;
    out->next = expected;
    return 0;
}

// Offset of record `number` (first <= number < end.next), walking from
// whichever end is nearer. -1 with errno EBADMSG when the chain is broken.
int locate(
    int fd, uint64_t size, uint32_t first, const file_end& end, uint32_t number, uint64_t* offset)
{
    uint32_t len = 0;
    uint32_t got = 0;
    if (end.next - number <= number - first) {
        uint64_t off = end.end;
        for (uint32_t cur = end.next; cur > number; --cur) {
            uint8_t tail[4];
            if (off - FILE_HEAD_SIZE < EVENTLOG_RECORD_HEAD_SIZE + 4) {
                errno = EBADMSG;
                return -1;
            }
            if (!pread_all(fd, tail, sizeof tail, off - 4))
                return -1;
            uint32_t back = eventlog_le32(tail);
            if (!length_ok(back) || back > off - FILE_HEAD_SIZE
                || record_at(fd, off - back, size, &len, &got) != RECORD_OK || len != back
                || got != cur - 1) {
                errno = EBADMSG;
                return -1;
            }
            off -= back;
        }
        *offset = off;
        return 0;
    }
    uint64_t off = FILE_HEAD_SIZE;
    for (uint32_t cur = first; cur < number; ++cur) {
        if (record_at(fd, off, size, &len, &got) != RECORD_OK || got != cur) {
            errno = EBADMSG;
            return -1;
        }
        off += len;
    }
    *offset = off;
    return 0;
}

// Gives a missing or empty file its head, so that readers find a valid
// (empty) log. A reader without write access relies on the file being there.
int ensure_file(const std::string& path)
{
    fd_guard fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (fd.fd < 0)
        return errno == EACCES || errno == EROFS || errno == EPERM ? 0 : -1;
    flock_guard lock(fd.fd, LOCK_EX);
    if (!lock.held())
        return -1;
    struct stat st { };
    if (fstat(fd.fd, &st) != 0)
        return -1;
    if (st.st_size < static_cast<off_t>(FILE_HEAD_SIZE))
        return repair_short_head(fd.fd, static_cast<uint64_t>(st.st_size));
    return 0;
}

struct recordfile_handle : eventlog_handle {
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    uint64_t pos = FILE_HEAD_SIZE; // sequential position
    uint32_t pos_number = 0; // number of the record at pos
};

recordfile_handle* as_recordfile(eventlog_handle* h)
{
    return static_cast<recordfile_handle*>(h);
}

// The file this handle reads is still the one at its path, and no shorter
// than the position reached.
int check_same_file(recordfile_handle* h, uint64_t size)
{
    struct stat st { };
    if (stat(h->path.c_str(), &st) != 0 || st.st_dev != h->dev || st.st_ino != h->ino
        || size < h->pos) {
        errno = ESTALE;
        return -1;
    }
    return 0;
}

int file_size(int fd, uint64_t* size)
{
    struct stat st { };
    if (fstat(fd, &st) != 0)
        return -1;
    *size = static_cast<uint64_t>(st.st_size);
    return 0;
}

eventlog_handle* rf_open(const std::string& path)
{
    if (ensure_file(path) != 0)
        return nullptr;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    auto* h = new recordfile_handle;
    h->path = path;
    h->fd = fd;
    struct stat st { };
    flock_guard lock(fd, LOCK_SH);
    if (!lock.held() || fstat(fd, &st) != 0 || read_file_head(fd, &h->pos_number) != 0) {
        int err = errno;
        close(fd);
        delete h;
        errno = err;
        return nullptr;
    }
    h->dev = st.st_dev;
    h->ino = st.st_ino;
    return h;
}

void rf_close(eventlog_handle* base)
{
    recordfile_handle* h = as_recordfile(base);
    if (h->fd >= 0)
        close(h->fd);
    delete h;
}

int rf_bounds(eventlog_handle* base, uint32_t* first, file_end* end)
{
    recordfile_handle* h = as_recordfile(base);
    flock_guard lock(h->fd, LOCK_SH);
    uint64_t size = 0;
    if (!lock.held() || file_size(h->fd, &size) != 0 || read_file_head(h->fd, first) != 0)
        return -1;
    return find_end(h->fd, size, *first, end);
}

int rf_get_oldest(eventlog_handle* h, uint32_t* oldest)
{
    file_end end;
    return rf_bounds(h, oldest, &end);
}

int rf_get_count(eventlog_handle* h, uint32_t* count)
{
    uint32_t first = 0;
    file_end end;
    if (rf_bounds(h, &first, &end) != 0)
        return -1;
    *count = end.next - first;
    return 0;
}

int rf_read(eventlog_handle* base, uint32_t flags, uint32_t record_number, uint8_t* buf,
    uint32_t size, uint32_t* read, uint32_t* needed, uint32_t* error)
{
    recordfile_handle* h = as_recordfile(base);
    auto fail = [error](uint32_t code) {
        *error = code;
        return -1;
    };
    flock_guard lock(h->fd, LOCK_SH);
    uint64_t fsize = 0;
    uint32_t first = 0;
    if (!lock.held() || file_size(h->fd, &fsize) != 0 || check_same_file(h, fsize) != 0
        || read_file_head(h->fd, &first) != 0)
        return fail(static_cast<uint32_t>(errno));

    if ((flags & EVENTLOG_SEEK_READ) != 0) {
        file_end end;
        if (find_end(h->fd, fsize, first, &end) != 0)
            return fail(static_cast<uint32_t>(errno));
        if (record_number < first || record_number > end.next)
            return fail(EINVAL);
        uint64_t off = end.end;
        if (record_number < end.next && locate(h->fd, fsize, first, end, record_number, &off) != 0)
            return fail(static_cast<uint32_t>(errno));
        h->pos = off;
        h->pos_number = record_number;
    }

    while (*read < size || *read == 0) {
        uint32_t len = 0;
        uint32_t number = 0;
        record_state st = record_at(h->fd, h->pos, fsize, &len, &number);
        if (st == RECORD_TORN)
            break; // the end (or a dead writer's remains, cut by the next append)
        if (st == RECORD_IO || st == RECORD_BAD || number != h->pos_number) {
            if (*read > 0)
                break; // report what was read; the next read meets the damage
            return fail(st == RECORD_IO ? static_cast<uint32_t>(errno) : EBADMSG);
        }
        if (len > size - *read) {
            if (*read > 0)
                break;
            *needed = len;
            return fail(EVENTLOG_ERROR_INSUFFICIENT_BUFFER);
        }
        if (!pread_all(h->fd, buf + *read, len, h->pos)) {
            if (*read > 0)
                break;
            return fail(static_cast<uint32_t>(errno));
        }
        *read += len;
        h->pos += len;
        ++h->pos_number;
    }
    if (*read == 0)
        return fail(EVENTLOG_ERROR_HANDLE_EOF);
    return 0;
}

} // namespace

const eventlog_ops eventlog_recordfile_ops = {
    "recordfile",
    rf_open,
    rf_close,
    rf_get_oldest,
    rf_get_count,
    rf_read,
};

uint32_t eventlog_recordfile_append(const std::string& path, const eventlog_event& ev)
{
    fd_guard fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (fd.fd < 0)
        return 0;
    flock_guard lock(fd.fd, LOCK_EX);
    uint64_t size = 0;
    if (!lock.held() || file_size(fd.fd, &size) != 0)
        return 0;
    if (size < FILE_HEAD_SIZE) {
        if (repair_short_head(fd.fd, size) != 0)
            return 0;
        size = FILE_HEAD_SIZE;
    }
    uint32_t first = 0;
    file_end end;
    if (read_file_head(fd.fd, &first) != 0 || find_end(fd.fd, size, first, &end) != 0)
        return 0;
    if (end.end < size && ftruncate(fd.fd, static_cast<off_t>(end.end)) != 0)
        return 0;
    std::vector<uint8_t> rec = eventlog_build_record(ev, end.next);
    if (rec.empty()) {
        errno = EMSGSIZE;
        return 0;
    }
    if (!pwrite_all(fd.fd, rec.data(), rec.size(), end.end)) {
        int err = errno;
        if (ftruncate(fd.fd, static_cast<off_t>(end.end)) != 0) {
            // The next append cuts the remains off as well.
        }
        errno = err;
        return 0;
    }
    return end.next;
}
