// Registry back end: a directory tree on disk.
//
//   <root>/HKEY_LOCAL_MACHINE/        the predefined key
//     k_<name>/                        a subkey (a directory)
//       .name                          the key's name as it was created
//       v_<name>                       a string value (a file holding its data)
//     h_<sha-256>/, w_<sha-256>        subkey / value whose escaped name is long
//     t_<pid>_<n>_<r>                  work in progress (never listed)
//
// <name> is the name folded to lower case (names compare without regard to
// ASCII case) with every byte outside [a-z0-9 +,-.=@_] written as %XX, so any
// name is a safe file name; names longer than ESCAPED_NAME_MAX after
// escaping go by the SHA-256 of the folded name instead. The original
// spelling comes back from ".name".
//
// Atomicity comes from rename(2): a key is built as a temporary directory
// with its ".name" and renamed into place without replacing (so two
// creators agree on one key); a value is written to a temporary file,
// synced and renamed over the old one; a key is deleted by renaming it out
// of the way first. Several threads and processes may therefore use the
// tree at once without a lock. Like the Windows registry, the tree is not
// flushed to disk after every change: a crash may lose the latest keys, but
// never leaves a value half written.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <vector>

#include "platform/registry/registry.h"

struct registry_key {
    int fd = -1; // the key's directory; -1 for the predefined key
    bool predefined = false; // HKEY_LOCAL_MACHINE, resolved at every use
    std::mutex listing_lock;
    bool listing_valid = false;
    std::vector<std::string> listing; // directory entries of the subkeys, sorted
};

namespace {

constexpr const char* DEFAULT_ROOT = "/var/lib/zirk/registry";
constexpr const char* HKLM_DIR = "HKEY_LOCAL_MACHINE";
constexpr const char* NAME_FILE = ".name";
constexpr size_t ESCAPED_NAME_MAX = 200;
constexpr mode_t DIR_MODE = 0755;
constexpr mode_t FILE_MODE = 0644;
constexpr int RACE_RETRIES = 8;

class unique_fd {
public:
    unique_fd() = default;
    explicit unique_fd(int fd)
        : fd_(fd)
    { }
    ~unique_fd() { reset(); }
    unique_fd(unique_fd&& o) noexcept
        : fd_(o.release())
    { }
    unique_fd& operator=(unique_fd&& o) noexcept
    {
        if (this != &o) {
            reset();
            fd_ = o.release();
        }
        return *this;
    }
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;

    int get() const { return fd_; }
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// On-disk name of a very long name: its SHA-256 in hexadecimal.
std::string sha256_hex(std::string_view data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
    static const char hexdigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        out.push_back(hexdigits[digest[i] >> 4]);
        out.push_back(hexdigits[digest[i] & 15]);
    }
    return out;
}

// ---- names ----

std::string fold(std::string_view name)
{
    std::string out(name);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool plain_byte(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || strchr(" +,-.=@_", c) != nullptr;
}

std::string escape(std::string_view folded)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : folded) {
        auto c = static_cast<unsigned char>(ch);
        if (c != '\0' && plain_byte(c)) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xf]);
        }
    }
    return out;
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string unescape(std::string_view escaped)
{
    std::string out;
    for (size_t i = 0; i < escaped.size(); ++i) {
        if (escaped[i] == '%' && i + 2 < escaped.size() && hex_value(escaped[i + 1]) >= 0
            && hex_value(escaped[i + 2]) >= 0) {
            out.push_back(
                static_cast<char>(hex_value(escaped[i + 1]) * 16 + hex_value(escaped[i + 2])));
            i += 2;
        } else {
            out.push_back(escaped[i]);
        }
    }
    return out;
}

// The directory entry of a subkey ('k', long form 'h') or a value ('v',
// long form 'w').
std::string entry_name(char kind, char long_kind, std::string_view name)
{
    std::string folded = fold(name);
    std::string escaped = escape(folded);
    if (escaped.size() <= ESCAPED_NAME_MAX)
        return std::string(1, kind) + "_" + escaped;
    return std::string(1, long_kind) + "_" + sha256_hex(folded);
}

std::string key_entry(std::string_view name)
{
    return entry_name('k', 'h', name);
}
std::string value_entry(std::string_view name)
{
    return entry_name('v', 'w', name);
}

bool is_key_entry(const char* d_name)
{
    return (d_name[0] == 'k' || d_name[0] == 'h') && d_name[1] == '_';
}

std::vector<std::string_view> split_path(std::string_view path)
{
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('\\', start);
        if (end == std::string_view::npos)
            end = path.size();
        if (end > start)
            parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

std::string temp_entry()
{
    static std::atomic<uint64_t> counter { 0 };
    static const uint32_t salt = [] {
        std::random_device rd;
        return static_cast<uint32_t>(rd());
    }();
    char buf[64];
    snprintf(buf, sizeof buf, "t_%ld_%llu_%08x", static_cast<long>(getpid()),
        static_cast<unsigned long long>(counter.fetch_add(1)), salt);
    return buf;
}

// ---- file-system helpers ----

int status_of(int err)
{
    switch (err) {
    case 0:
        return REGISTRY_OK;
    case EACCES:
    case EPERM:
    case EROFS:
        return REGISTRY_ACCESS_DENIED;
    default:
        return REGISTRY_IO_FAILED;
    }
}

// A directory that has been removed keeps no links.
bool dir_deleted(int fd)
{
    struct stat st { };
    return fstat(fd, &st) == 0 && st.st_nlink == 0;
}

// ENOENT inside a key means "no such entry" while the key exists, and
// "key deleted" once it is gone.
int missing_status(int dir_fd)
{
    return dir_deleted(dir_fd) ? REGISTRY_KEY_DELETED : REGISTRY_NOT_FOUND;
}

int write_all(int fd, std::string_view data)
{
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

int read_all(int fd, std::string* out)
{
    out->clear();
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0)
            return 0;
        out->append(buf, static_cast<size_t>(n));
    }
}

// Writes a new file dir/name with data, synced, without touching an existing
// one. Returns 0 or an errno value.
int write_new_file(int dir_fd, const std::string& name, std::string_view data)
{
    unique_fd fd(openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, FILE_MODE));
    if (fd.get() < 0)
        return errno;
    if (write_all(fd.get(), data) != 0 || fsync(fd.get()) != 0) {
        int err = errno;
        fd.reset();
        unlinkat(dir_fd, name.c_str(), 0);
        return err;
    }
    return 0;
}

// Removes dir/name and everything below it.
void remove_tree(int dir_fd, const std::string& name)
{
    int fd = openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
        DIR* d = fdopendir(fd);
        if (d == nullptr) {
            close(fd);
        } else {
            std::vector<std::pair<std::string, bool>> entries;
            while (dirent* e = readdir(d)) {
                if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
                    continue;
                entries.emplace_back(e->d_name, e->d_type == DT_DIR);
            }
            for (const auto& [entry, is_dir] : entries) {
                if (is_dir || unlinkat(dirfd(d), entry.c_str(), 0) != 0)
                    remove_tree(dirfd(d), entry);
            }
            closedir(d);
        }
    }
    unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR);
}

// mkdir -p
int make_dirs(const std::string& path)
{
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos != path.size() && path[pos] != '/')
            continue;
        std::string part = path.substr(0, pos);
        if (mkdir(part.c_str(), DIR_MODE) != 0 && errno != EEXIST)
            return errno;
    }
    return 0;
}

// The directory behind a key handle: the handle's own descriptor, or for the
// predefined key a fresh one (created with the root when create is set).
struct key_dir {
    int fd = -1;
    unique_fd owned;
};

int resolve_key(registry_key* key, bool create, key_dir* out)
{
    if (key == nullptr)
        return REGISTRY_INVALID_PARAMETER;
    if (!key->predefined) {
        out->fd = key->fd;
        return REGISTRY_OK;
    }
    std::string dir = registry_root_dir() + "/" + HKLM_DIR;
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create) {
        int err = make_dirs(dir);
        if (err != 0)
            return status_of(err);
        fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    if (fd < 0)
        return errno == ENOENT ? REGISTRY_NOT_FOUND : status_of(errno);
    out->owned.reset(fd);
    out->fd = fd;
    return REGISTRY_OK;
}

// Builds the key as a temporary directory with its name file and moves it
// into place unless another creator was first. Returns 0 (created or already
// there) or an errno value.
int create_child(int parent_fd, std::string_view name, const std::string& entry)
{
    std::string tmp = temp_entry();
    if (mkdirat(parent_fd, tmp.c_str(), DIR_MODE) != 0)
        return errno;
    unique_fd tmp_fd(openat(parent_fd, tmp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    int err = tmp_fd.get() < 0 ? errno : write_new_file(tmp_fd.get(), NAME_FILE, name);
    tmp_fd.reset();
    if (err == 0) {
        if (renameat2(parent_fd, tmp.c_str(), parent_fd, entry.c_str(), RENAME_NOREPLACE) != 0) {
            err = errno;
            // A file system without RENAME_NOREPLACE: a plain rename cannot
            // replace an existing key either, as a key is never empty.
            if (err == EINVAL)
                err = renameat(parent_fd, tmp.c_str(), parent_fd, entry.c_str()) != 0 ? errno : 0;
            if (err == EEXIST || err == ENOTEMPTY)
                err = 0; // someone else created it
        }
    }
    remove_tree(parent_fd, tmp); // no-op once renamed
    return err;
}

int open_child(int parent_fd, std::string_view name, bool create, unique_fd* out)
{
    std::string entry = key_entry(name);
    for (int attempt = 0; attempt < RACE_RETRIES; ++attempt) {
        int fd = openat(parent_fd, entry.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            out->reset(fd);
            return REGISTRY_OK;
        }
        if (errno != ENOENT)
            return status_of(errno);
        if (!create)
            return missing_status(parent_fd);
        int err = create_child(parent_fd, name, entry);
        if (err == ENOENT)
            return missing_status(parent_fd);
        if (err != 0)
            return status_of(err);
    }
    return REGISTRY_IO_FAILED;
}

// Walks parent\parts[0..count) and returns the last directory.
int walk(registry_key* parent, const std::vector<std::string_view>& parts, size_t count,
    bool create, unique_fd* out)
{
    key_dir base;
    int rc = resolve_key(parent, create, &base);
    if (rc != REGISTRY_OK)
        return rc;
    unique_fd cur(dup(base.fd));
    if (cur.get() < 0)
        return status_of(errno);
    for (size_t i = 0; i < count; ++i) {
        unique_fd next;
        rc = open_child(cur.get(), parts[i], create, &next);
        if (rc != REGISTRY_OK)
            return rc;
        cur = std::move(next);
    }
    *out = std::move(cur);
    return REGISTRY_OK;
}

void invalidate_listing(registry_key* key)
{
    std::lock_guard<std::mutex> guard(key->listing_lock);
    key->listing_valid = false;
    key->listing.clear();
}

int open_or_create(registry_key* parent, std::string_view path, bool create, registry_key_ptr* out)
{
    std::vector<std::string_view> parts = split_path(path);
    unique_fd fd;
    int rc = walk(parent, parts, parts.size(), create, &fd);
    if (rc != REGISTRY_OK)
        return rc;
    if (create && !parts.empty())
        invalidate_listing(parent);
    if (out != nullptr) {
        auto* key = new registry_key;
        key->fd = fd.release();
        out->reset(key);
    }
    return REGISTRY_OK;
}

bool has_subkeys(int dir_fd)
{
    int fd = dup(dir_fd);
    if (fd < 0)
        return false;
    DIR* d = fdopendir(fd);
    if (d == nullptr) {
        close(fd);
        return false;
    }
    rewinddir(d);
    bool found = false;
    while (dirent* e = readdir(d)) {
        if (is_key_entry(e->d_name)) {
            found = true;
            break;
        }
    }
    closedir(d);
    return found;
}

int list_subkeys(int dir_fd, std::vector<std::string>* out)
{
    out->clear();
    int fd = dup(dir_fd);
    if (fd < 0)
        return status_of(errno);
    DIR* d = fdopendir(fd);
    if (d == nullptr) {
        close(fd);
        return status_of(errno);
    }
    rewinddir(d);
    while (dirent* e = readdir(d)) {
        if (is_key_entry(e->d_name))
            out->emplace_back(e->d_name);
    }
    closedir(d);
    std::sort(out->begin(), out->end());
    return REGISTRY_OK;
}

} // namespace

std::string registry_root_dir()
{
    const char* dir = getenv("ZIRK_REGISTRY_DIR");
    return dir != nullptr && *dir != '\0' ? std::string(dir) : std::string(DEFAULT_ROOT);
}

registry_key* registry_hklm()
{
    static registry_key* hklm = [] {
        auto* key = new registry_key;
        key->predefined = true;
        return key;
    }();
    return hklm;
}

void registry_close_key(registry_key* key)
{
    if (key == nullptr || key->predefined)
        return;
    if (key->fd >= 0)
        close(key->fd);
    delete key;
}

int registry_create_key(registry_key* parent, std::string_view path, registry_key_ptr* out)
{
    return open_or_create(parent, path, true, out);
}

int registry_open_key(registry_key* parent, std::string_view path, registry_key_ptr* out)
{
    return open_or_create(parent, path, false, out);
}

int registry_delete_key(registry_key* parent, std::string_view path)
{
    std::vector<std::string_view> parts = split_path(path);
    if (parts.empty())
        return REGISTRY_INVALID_PARAMETER;
    unique_fd dir;
    int rc = walk(parent, parts, parts.size() - 1, false, &dir);
    if (rc != REGISTRY_OK)
        return rc;
    std::string entry = key_entry(parts.back());
    unique_fd victim(openat(dir.get(), entry.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (victim.get() < 0)
        return errno == ENOENT ? missing_status(dir.get()) : status_of(errno);
    if (has_subkeys(victim.get()))
        return REGISTRY_ACCESS_DENIED;
    victim.reset();
    // Out of sight first, then emptied: nobody sees a half-deleted key.
    std::string tmp = temp_entry();
    if (renameat(dir.get(), entry.c_str(), dir.get(), tmp.c_str()) != 0)
        return errno == ENOENT ? missing_status(dir.get()) : status_of(errno);
    remove_tree(dir.get(), tmp);
    if (parts.size() == 1)
        invalidate_listing(parent);
    return REGISTRY_OK;
}

int registry_set_string(registry_key* key, std::string_view name, std::string_view data)
{
    key_dir dir;
    int rc = resolve_key(key, true, &dir);
    if (rc != REGISTRY_OK)
        return rc;
    std::string tmp = temp_entry();
    int err = write_new_file(dir.fd, tmp, data);
    if (err == ENOENT)
        return missing_status(dir.fd);
    if (err != 0)
        return status_of(err);
    std::string entry = value_entry(name);
    if (renameat(dir.fd, tmp.c_str(), dir.fd, entry.c_str()) != 0) {
        err = errno;
        unlinkat(dir.fd, tmp.c_str(), 0);
        return err == ENOENT ? missing_status(dir.fd) : status_of(err);
    }
    return REGISTRY_OK;
}

int registry_get_string(registry_key* key, std::string_view name, std::string* data)
{
    if (data == nullptr)
        return REGISTRY_INVALID_PARAMETER;
    key_dir dir;
    int rc = resolve_key(key, false, &dir);
    if (rc != REGISTRY_OK)
        return rc;
    std::string entry = value_entry(name);
    unique_fd fd(openat(dir.fd, entry.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return errno == ENOENT ? missing_status(dir.fd) : status_of(errno);
    if (read_all(fd.get(), data) != 0)
        return status_of(errno);
    return REGISTRY_OK;
}

int registry_enum_key(registry_key* key, uint32_t index, std::string* name)
{
    if (name == nullptr)
        return REGISTRY_INVALID_PARAMETER;
    key_dir dir;
    int rc = resolve_key(key, false, &dir);
    if (rc == REGISTRY_NOT_FOUND && key->predefined)
        return REGISTRY_NO_MORE_ITEMS; // an empty store
    if (rc != REGISTRY_OK)
        return rc;
    std::lock_guard<std::mutex> guard(key->listing_lock);
    bool fresh = false;
    for (int attempt = 0; attempt < RACE_RETRIES; ++attempt) {
        if (index == 0 || !key->listing_valid || fresh) {
            rc = list_subkeys(dir.fd, &key->listing);
            if (rc != REGISTRY_OK)
                return rc;
            if (dir_deleted(dir.fd))
                return REGISTRY_KEY_DELETED;
            key->listing_valid = true;
        }
        if (index >= key->listing.size())
            return REGISTRY_NO_MORE_ITEMS;
        const std::string& entry = key->listing[index];
        unique_fd fd(openat(dir.fd, (entry + "/" + NAME_FILE).c_str(), O_RDONLY | O_CLOEXEC));
        if (fd.get() >= 0 && read_all(fd.get(), name) == 0)
            return REGISTRY_OK;
        struct stat st { };
        if (fstatat(dir.fd, entry.c_str(), &st, 0) != 0 && errno == ENOENT) {
            fresh = true; // deleted since the listing: the indexes shift
            continue;
        }
        if (entry[0] == 'k') {
            *name = unescape(std::string_view(entry).substr(2));
            return REGISTRY_OK;
        }
        return REGISTRY_IO_FAILED;
    }
    return REGISTRY_IO_FAILED;
}
