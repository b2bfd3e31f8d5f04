/*
 * Parses INI text from a file or from memory into an ini_file of sections, each holding its
 * entries as whole strings. ini_load_file reads the file under a size cap and passes the bytes to
 * ini_load_buffer, which checks for a UTF-16LE or UTF-8 byte-order mark before handing the text to
 * ini_parse. ini_parse splits the text into lines, and ini_parse_line files each one under the
 * section opened most recently. The first section is always an unnamed one that collects lines
 * before any header; the lookup and size helpers then read the finished ini_file.
 */
#include "service/core/ini_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "service/core/strutil.h"

namespace {

// UTF-16LE bytes (after the mark) to UTF-8.
std::string utf16le_bytes_to_utf8(std::string_view b)
{
    std::u16string units;
    units.reserve(b.size() / 2);
    // The bound p + 1 < size drops an odd trailing byte.
    for (size_t p = 0; p + 1 < b.size(); p += 2)
        units.push_back(static_cast<char16_t>(static_cast<unsigned char>(b[p]) |
                                              static_cast<unsigned char>(b[p + 1]) << 8));
    return utf16_to_utf8(units);
}

void ini_parse_line(std::string_view line, ini_file* f)
{
    // Anything after an embedded NUL on a line is ignored.
    line = line.substr(0, line.find('\0'));
    line = str_trim(line);
    if (line.empty())
        return;

    if (line.front() == '[') {
        // rfind makes the last ']' close the header, so "[a]b]" names "a]b"; close is at least 1
        // because line[0] is '['. "[]" gives an empty name that lookups skip.
        size_t close = line.rfind(']');
        if (close != std::string_view::npos) {
            f->sections.push_back({std::string(str_trim(line.substr(1, close - 1))), {}});
            return;
        }
        // No ']': an ordinary line of the current section.
    }
    // Only a ';' at the start of the trimmed line marks a comment.
    if (line.front() == ';')
        return;

    std::string entry;
    // Splits at the first '=', so values may contain '='; " a = b " is stored as "a=b", and a line
    // without '=' is kept as trimmed.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
        entry = line;
    } else {
        std::string_view key = str_trim(line.substr(0, eq));
        std::string_view value = str_trim(line.substr(eq + 1));
        entry.reserve(key.size() + 1 + value.size());
        entry.append(key).append("=").append(value);
    }
    // back() always exists because ini_parse seeds the unnamed section.
    f->sections.back().entries.push_back(std::move(entry));
}

void ini_parse(std::string_view text, ini_file* f)
{
    f->sections.assign(1, ini_section{});  // the unnamed lead-in
    while (!text.empty()) {
        // LF ends lines; CR does only where no LF follows at all.
        size_t end = text.find('\n');
        // For "a\rb\nc\rd" the first line is "a\rb"; only in the remainder "c\rd", which has no
        // LF, does the CR split.
        if (end == std::string_view::npos)
            end = text.find('\r');
        if (end == std::string_view::npos)
            end = text.size();
        ini_parse_line(text.substr(0, end), f);
        // A last line without a terminator consumes the rest of the text.
        text.remove_prefix(end < text.size() ? end + 1 : end);
    }
}

// Closes the descriptor on every return path of ini_load_file.
struct fd_closer {
    int fd;
    ~fd_closer()
    {
        if (fd >= 0)
            close(fd);
    }
};

}  // namespace

int ini_load_buffer(std::string_view data, ini_file* out)
{
    if (!out) {
        errno = EINVAL;
        return -1;
    }
    // Clearing first leaves out empty on every failure below.
    out->sections.clear();
    if (data.size() > INI_MAX_FILE_SIZE) {
        errno = EFBIG;
        return -1;
    }
    if (data.size() >= 2 && data[0] == '\xff' && data[1] == '\xfe') {
        ini_parse(utf16le_bytes_to_utf8(data.substr(2)), out);
        return 0;
    }
    if (data.substr(0, 3) == "\xef\xbb\xbf")
        data.remove_prefix(3);
    ini_parse(data, out);
    return 0;
}

int ini_load_file(const std::string& path, ini_file* out)
{
    if (!out) {
        errno = EINVAL;
        return -1;
    }
    out->sections.clear();

    // O_NONBLOCK keeps the open of a FIFO from blocking before the S_ISREG check; a missing file
    // or a non-directory path component returns 0 with no sections.
    fd_closer f{open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    if (f.fd < 0)
        return (errno == ENOENT || errno == ENOTDIR) ? 0 : -1;
    struct stat st;
    if (fstat(f.fd, &st) != 0)
        return -1;
    if (!S_ISREG(st.st_mode)) {
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return -1;
    }
    if (st.st_size > static_cast<off_t>(INI_MAX_FILE_SIZE)) {
        errno = EFBIG;
        return -1;
    }

    // Read to the end rather than trusting st_size; one byte more than the
    // limit tells a file that grew meanwhile.
    std::string data(static_cast<size_t>(st.st_size) + 1, '\0');
    size_t have = 0;
    for (;;) {
        if (have == data.size()) {
            if (data.size() > INI_MAX_FILE_SIZE) {
                errno = EFBIG;
                return -1;
            }
            // Doubling is capped at the limit plus one, so a full buffer of that size means the
            // file is over the limit and fails on the next pass; st_size 0 starts at one byte and
            // grows 2, 4, 8.
            data.resize(std::min(data.size() * 2, INI_MAX_FILE_SIZE + 1));
        }
        ssize_t n = read(f.fd, data.data() + have, data.size() - have);
        if (n < 0) {
            // A read interrupted by a signal is retried.
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0)
            break;
        have += static_cast<size_t>(n);
    }
    data.resize(have);
    return ini_load_buffer(data, out);
}

std::vector<std::string> ini_section_names(const ini_file& f)
{
    std::vector<std::string> names;
    for (const ini_section& s : f.sections)
        if (!s.name.empty())
            names.push_back(s.name);
    return names;
}

std::vector<std::string> ini_section_entries(const ini_file& f, std::string_view section)
{
    // An empty name returns nothing, so the unnamed lead-in section cannot be fetched here.
    if (section.empty())
        return {};
    // Names match without regard to case, and only the first matching section counts.
    for (const ini_section& s : f.sections)
        if (str_iequal(s.name, section))
            return s.entries;
    return {};
}

size_t ini_multisz_size(const std::vector<std::string>& list)
{
    // Each string takes its size plus a terminator, and the list ends with one extra terminator:
    // {"a=1", "b"} gives 1 + 4 + 2 = 7.
    size_t n = 1;
    for (const std::string& s : list)
        n += s.size() + 1;
    return n;
}

size_t ini_profile_result(const std::vector<std::string>& list, size_t buf_size)
{
    if (buf_size < 2)
        return 0;
    // The size without the final terminator is returned when it fits; otherwise buf_size - 2, so
    // size 7 with buf_size 5 gives 6, which does not fit, and then 3.
    size_t n = ini_multisz_size(list) - 1;
    return n < buf_size - 1 ? n : buf_size - 2;
}
