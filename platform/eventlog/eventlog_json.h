// A small JSON reader for the event-log layer: the Samba audit lines and the
// writer's input lines. It reads outside input, so it is bounded (nesting
// depth, the caller limits the text length), never reads past the text it is
// given, and rejects what it does not understand instead of guessing.
// Used inside platform/eventlog/ and by its tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

enum json_kind : uint8_t {
    JSON_NULL,
    JSON_BOOL,
    JSON_NUMBER,
    JSON_STRING,
    JSON_ARRAY,
    JSON_OBJECT
};

struct json_member;

struct json_value {
    json_kind kind = JSON_NULL;
    bool boolean = false;
    std::string text; // JSON_STRING: the decoded UTF-8 text; JSON_NUMBER: the literal
    std::vector<json_value> items; // JSON_ARRAY
    std::vector<json_member> members; // JSON_OBJECT, in text order

    // The first member named key of an object, or nullptr (also when this is
    // not an object).
    const json_value* get(std::string_view key) const;
};

struct json_member {
    std::string key;
    json_value value;
};

// Deepest nesting of arrays and objects accepted.
constexpr int JSON_MAX_DEPTH = 16;

// Parses text that holds exactly one JSON value (white space around it is
// allowed). Strings must be valid UTF-8 without raw control characters;
// \u escapes must pair their surrogates. 0, or -1 (out is then unspecified).
int json_parse(std::string_view text, json_value* out);

// Appends code point cp (at most 0x10FFFF) as UTF-8. Shared by the event-log
// layer's text conversions.
void json_append_utf8(uint32_t cp, std::string* out);

// A JSON_STRING's text, or nullptr for any other kind (null included).
const std::string* json_string(const json_value* v);

// A JSON_NUMBER that is a whole number in 0..UINT32_MAX (no fraction, no
// exponent, no sign). true with *out set, false otherwise.
bool json_uint32(const json_value* v, uint32_t* out);
