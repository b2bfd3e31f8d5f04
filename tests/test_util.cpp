/*
 * Helpers for the tests: a temporary directory that removes itself, whole-file binary reads and
 * writes, and UTF-16LE conversion used to read the service log.
 */
#include "tests/test_util.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "service/core/strutil.h"

// mkdtemp rewrites the trailing XXXXXX in place, so the template is copied into a writable,
// NUL-terminated buffer; an empty TMPDIR counts as unset.
temp_dir::temp_dir()
{
    const char* base = getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/zirk-test-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

temp_dir::~temp_dir()
{
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::string& path)
{
    // A file that cannot be opened reads as an empty string.
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

bool file_exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

std::string read_utf16le_file(const std::string& path)
{
    std::string raw = read_file(path);
    std::u16string wide;
    wide.reserve(raw.size() / 2);
    // Units are built low byte first; an odd trailing byte is dropped by the i + 1 bound.
    for (size_t i = 0; i + 1 < raw.size(); i += 2)
        wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(raw[i]) |
                                             (static_cast<unsigned char>(raw[i + 1]) << 8)));
    return utf16_to_utf8(wide);
}

std::string utf16le_bytes(const std::string& utf8, bool with_bom)
{
    std::u16string wide = utf8_to_utf16(utf8);
    std::string out;
    if (with_bom)
        out += "\xFF\xFE";
    for (char16_t c : wide) {
        out.push_back(static_cast<char>(c & 0xFF));
        out.push_back(static_cast<char>(c >> 8));
    }
    return out;
}

size_t count_of(const std::string& haystack, const std::string& needle)
{
    size_t n = 0;
    // The search resumes after each match, so "aaaa" holds "aa" twice, not three times.
    for (size_t pos = haystack.find(needle); pos != std::string::npos;
         pos = haystack.find(needle, pos + needle.size()))
        ++n;
    return n;
}
