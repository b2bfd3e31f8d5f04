// Helpers shared by the test suites: temporary directories, file access and
// UTF-16LE log decoding.
#pragma once

#include <string>
#include <vector>

// A fresh directory under $TMPDIR (or /tmp), removed with its contents when
// the object goes away.
class temp_dir {
public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);
bool file_exists(const std::string& path);

// Decodes a UTF-16LE file (no byte-order mark expected) to UTF-8.
std::string read_utf16le_file(const std::string& path);

// UTF-8 text to UTF-16LE bytes, with an optional byte-order mark.
std::string utf16le_bytes(const std::string& utf8, bool with_bom = false);

// Number of non-overlapping occurrences of needle in haystack.
size_t count_of(const std::string& haystack, const std::string& needle);
