/*
 * Parses one JSON text into a json_value tree by recursive descent, using a single cursor over a
 * string_view. json_parse resets the output, reads the top-level value and then requires nothing
 * but white space to remain. value dispatches on the first character to the string, number and
 * literal readers, and it recurses into arrays and objects with a depth count. Strings are decoded
 * to UTF-8 as they are read, while numbers keep their literal text for json_uint32 to convert
 * later. Any failure stops the reader at once and leaves the partly built tree as it is.
 */
#include "platform/eventlog/eventlog_json.h"

#include <charconv>

namespace {

// Cursor over the input: each reader consumes from i and on success leaves i just past what it
// read. Callers check at_end before peek and before the readers that look at s[i] first.
struct json_reader {
    std::string_view s;
    size_t i = 0;

    bool at_end() const { return i >= s.size(); }
    char peek() const { return s[i]; }

    void skip_space()
    {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r'))
            ++i;
    }

    bool literal(std::string_view word)
    {
        // substr clamps at the end of the text, so a word cut short by the end compares unequal.
        // It is only a prefix match: in trueX the X is left for the caller, which then fails on
        // it.
        if (s.substr(i, word.size()) != word)
            return false;
        i += word.size();
        return true;
    }

    bool hex4(uint32_t* out)
    {
        // Needs four characters left. A non-hex digit fails after part of the escape has been
        // consumed, which does not matter because any failure here ends the parse.
        if (s.size() - i < 4)
            return false;
        uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            char c = s[i++];
            v <<= 4;
            if (c >= '0' && c <= '9')
                v |= static_cast<uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f')
                v |= static_cast<uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                v |= static_cast<uint32_t>(c - 'A' + 10);
            else
                return false;
        }
        *out = v;
        return true;
    }


    // One UTF-8 sequence starting at s[i] (i advanced past it), well formed:
    // no overlong forms, no surrogates, nothing beyond U+10FFFF.
    bool utf8_char(std::string* out)
    {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t n;
        uint32_t cp;
        // Lead bytes 0xC0 and 0xC1 can only start overlong two-byte forms, and 0xF5 and up start
        // values beyond U+10FFFF, so the final branch rejects them. n counts the continuation
        // bytes, and cp starts with the lead byte's payload bits.
        if (c < 0x80) {
            out->push_back(static_cast<char>(c));
            ++i;
            return true;
        } else if (c >= 0xC2 && c <= 0xDF) {
            n = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // s[i] is the lead byte, so s.size() - i - 1 bytes follow it; fewer than n means a
        // truncated sequence.
        if (s.size() - i - 1 < n)
            return false;
        for (size_t k = 1; k <= n; ++k) {
            unsigned char d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        // These checks catch the remaining overlong and out-of-range forms. For example, ED A0 80
        // decodes to 0xD800, a surrogate, and F4 90 80 80 decodes to 0x110000; both fail. The
        // input bytes themselves are appended, since they are known to be well formed.
        if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF))
            || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        out->append(s.substr(i, n + 1));
        i += n + 1;
        return true;
    }

    bool string(std::string* out)
    {
        ++i; // opening quote
        while (i < s.size()) {
            char c = s[i];
            if (c == '"') {
                ++i;
                return true;
            }
            if (static_cast<unsigned char>(c) < 0x20)
                return false;
            if (c != '\\') {
                if (!utf8_char(out))
                    return false;
                continue;
            }
            if (++i >= s.size())
                return false;
            char e = s[i++];
            switch (e) {
            case '"':
                out->push_back('"');
                break;
            case '\\':
                out->push_back('\\');
                break;
            case '/':
                out->push_back('/');
                break;
            case 'b':
                out->push_back('\b');
                break;
            case 'f':
                out->push_back('\f');
                break;
            case 'n':
                out->push_back('\n');
                break;
            case 'r':
                out->push_back('\r');
                break;
            case 't':
                out->push_back('\t');
                break;
            case 'u': {
                uint32_t cp;
                if (!hex4(&cp))
                    return false;
                if (cp >= 0xDC00 && cp <= 0xDFFF)
                    return false;
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    uint32_t lo;
                    if (!literal("\\u") || !hex4(&lo) || lo < 0xDC00 || lo > 0xDFFF)
                        return false;
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                }
                json_append_utf8(cp, out);
                break;
            }
            default:
                return false;
            }
        }
        return false; // no closing quote
    }

    bool digits()
    {
        size_t start = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9')
            ++i;
        return i > start;
    }

    // Checks the JSON number grammar and keeps the literal; value calls it only with s[i] on a
    // minus or a digit. A leading zero ends the integer part, so in 012 only 0 is taken and the
    // leftover 1 makes the parse fail later. A dot or an exponent needs at least one digit after
    // it.
    bool number(std::string* out)
    {
        size_t start = i;
        if (s[i] == '-')
            ++i;
        if (i < s.size() && s[i] == '0') {
            ++i;
        } else if (!digits()) {
            return false;
        }
        if (i < s.size() && s[i] == '.') {
            ++i;
            if (!digits())
                return false;
        }
        if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
            ++i;
            if (i < s.size() && (s[i] == '+' || s[i] == '-'))
                ++i;
            if (!digits())
                return false;
        }
        *out = std::string(s.substr(start, i - start));
        return true;
    }

    bool value(json_value* v, int depth)
    {
        skip_space();
        if (at_end())
            return false;
        char c = peek();
        if (c == '{' || c == '[') {
            // depth counts the enclosing containers and is 0 at the top level, so at most
            // JSON_MAX_DEPTH containers nest and a seventeenth nested [ fails.
            if (depth >= JSON_MAX_DEPTH)
                return false;
            ++i;
            bool object = c == '{';
            v->kind = object ? JSON_OBJECT : JSON_ARRAY;
            skip_space();
            if (!at_end() && peek() == (object ? '}' : ']')) {
                ++i;
                return true;
            }
            for (;;) {
                if (object) {
                    skip_space();
                    if (at_end() || peek() != '"')
                        return false;
                    std::string key;
                    if (!string(&key))
                        return false;
                    skip_space();
                    if (at_end() || peek() != ':')
                        return false;
                    ++i;
                    // The member is added before its value is parsed, so the value is built in
                    // place. Duplicate keys are all kept, in text order.
                    v->members.push_back(json_member {std::move(key), json_value {}});
                    if (!value(&v->members.back().value, depth + 1))
                        return false;
                } else {
                    v->items.emplace_back();
                    if (!value(&v->items.back(), depth + 1))
                        return false;
                }
                skip_space();
                if (at_end())
                    return false;
                // After each element only a comma or the matching closer is accepted. A comma
                // makes the loop demand another element, so a trailing comma as in [1,] fails.
                char d = s[i++];
                if (d == ',')
                    continue;
                return d == (object ? '}' : ']');
            }
        }
        if (c == '"') {
            v->kind = JSON_STRING;
            return string(&v->text);
        }
        if (c == '-' || (c >= '0' && c <= '9')) {
            v->kind = JSON_NUMBER;
            return number(&v->text);
        }
        if (literal("true")) {
            v->kind = JSON_BOOL;
            v->boolean = true;
            return true;
        }
        if (literal("false")) {
            v->kind = JSON_BOOL;
            return true;
        }
        if (literal("null")) {
            v->kind = JSON_NULL;
            return true;
        }
        return false;
    }
};

} // namespace

const json_value* json_value::get(std::string_view key) const
{
    if (kind != JSON_OBJECT)
        return nullptr;
    for (const auto& m : members) {
        if (m.key == key)
            return &m.value;
    }
    return nullptr;
}

int json_parse(std::string_view text, json_value* out)
{
    // out is reset first, so nothing from an earlier call survives. Trailing text other than white
    // space, such as a second value, fails the whole parse.
    json_reader r { text };
    *out = json_value {};
    if (!r.value(out, 0))
        return -1;
    r.skip_space();
    return r.at_end() ? 0 : -1;
}

const std::string* json_string(const json_value* v)
{
    return v != nullptr && v->kind == JSON_STRING ? &v->text : nullptr;
}

bool json_uint32(const json_value* v, uint32_t* out)
{
    // The sign check turns away -0 as well. from_chars must then consume the whole literal, so 1.0
    // and 1e3 fail on end != last, and 4294967296 fails as out of range.
    if (v == nullptr || v->kind != JSON_NUMBER || v->text.empty() || v->text[0] == '-')
        return false;
    const char* first = v->text.data();
    const char* last = first + v->text.size();
    uint32_t n = 0;
    auto [end, ec] = std::from_chars(first, last, n);
    if (ec != std::errc() || end != last)
        return false;
    *out = n;
    return true;
}

// Encodes with one to four bytes by range: U+00E9 gives C3 A9, and U+1F600 gives F0 9F 98 80.
// Nothing here rejects surrogates; string and eventlog_parse_record combine pairs or substitute
// U+FFFD before calling.
void json_append_utf8(uint32_t cp, std::string* out)
{
    if (cp < 0x80) {
        out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}
