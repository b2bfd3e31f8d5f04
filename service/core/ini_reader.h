// Reader for the INI files the configuration tool writes ("zirk.ini").
//
// It gives the results the Windows private-profile functions give for such
// files: the section names in file order (GetPrivateProfileSectionNamesA) and
// the entries of one section (GetPrivateProfileSectionA), so configuration
// written on Windows reads the same here. A file is parsed once into an
// ini_file; the queries then work on that copy.
//
// Syntax, as the Windows functions read it:
// - Lines end at LF. When no LF follows in the rest of the file, CR ends lines
//   instead (files written with CR alone). A CR inside an LF-terminated line
//   stays part of it (and is trimmed when it is at either end).
// - A NUL byte ends the text of its line; the rest of that line is ignored.
// - White space (space, tab, CR, VT, FF) is trimmed at both ends of a line.
//   Blank lines are ignored.
// - A line starting with '[' that contains a ']' is a section header; the name
//   is the text between the '[' and the last ']', trimmed; anything after that
//   ']' is ignored. A '[' line without ']' is not a header: it is an ordinary
//   line of the current section.
// - Lines before the first header, and under a header with an empty name
//   ("[]"), form sections without a name: they are not listed and cannot be
//   looked up.
// - Within a section, a line whose first character is ';' is a comment and is
//   dropped. A line with '=' becomes "key=value", split at the first '=', with
//   white space removed before and after that '='. A line without '=' is
//   returned as its trimmed text. Nothing else is interpreted (no quotes, no
//   escapes, no inline comments): values are the bytes as they stand.
// - Text is 8-bit; UTF-8 stays UTF-8. A UTF-8 byte-order mark at the start is
//   skipped. A file starting with the UTF-16LE mark FF FE is converted to UTF-8
//   first (unpaired surrogates become U+FFFD; an odd last byte is dropped).
//
// Inputs larger than INI_MAX_FILE_SIZE bytes are refused. All functions are
// free of shared state and may be called from any thread; an ini_file may be
// read by several threads at once as long as none modifies it. Nothing here
// logs: callers report failures with their own messages.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Far above any configuration file; bounds the memory a bad file can take.
inline constexpr size_t INI_MAX_FILE_SIZE = 1024 * 1024;

struct ini_section {
    std::string name;                  // trimmed; empty for the unnamed sections
    std::vector<std::string> entries;  // in file order, formed as described above
};

struct ini_file {
    std::vector<ini_section> sections;  // in file order, unnamed ones included
};

// Parses data into *out, replacing what it held. Returns 0, or -1 with errno
// EFBIG when data is larger than INI_MAX_FILE_SIZE (or EINVAL when out is
// null); *out is then empty.
int ini_load_buffer(std::string_view data, ini_file* out);

// Reads and parses the file at path into *out, replacing what it held. A file
// that does not exist (ENOENT, ENOTDIR) gives an empty ini_file and 0, as the
// Windows functions return nothing for it. Returns -1 with errno set when the
// file exists but cannot be read, is not a regular file (EINVAL; EISDIR for a
// directory) or is larger than INI_MAX_FILE_SIZE (EFBIG); *out is then empty.
int ini_load_file(const std::string& path, ini_file* out);

// Names of the named sections, in file order, duplicates included
// (GetPrivateProfileSectionNamesA).
std::vector<std::string> ini_section_names(const ini_file& f);

// Entries of the first section whose name equals section without regard to
// ASCII case (GetPrivateProfileSectionA). Empty when there is no such section
// or section is empty.
std::vector<std::string> ini_section_entries(const ini_file& f, std::string_view section);

// Bytes the strings take in a Windows result buffer: each string with its
// terminating NUL, plus the NUL that ends the list.
size_t ini_multisz_size(const std::vector<std::string>& list);

// The count the Windows functions return for this result and a buffer of
// buf_size bytes: the bytes of the strings with their NULs (without the final
// NUL) when they fit, else buf_size - 2, which callers take as "buffer too
// small". As with those functions, a result that would fill the buffer exactly
// also reports buf_size - 2. 0 when buf_size < 2.
size_t ini_profile_result(const std::vector<std::string>& list, size_t buf_size);
