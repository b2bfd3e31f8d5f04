/*
 * Builds and reads protocol bytes: fixed-position headers, little-endian integers through the
 * put/get helpers, and a DATA payload. That payload has a 40-byte head holding times, logon type,
 * flags and five byte offsets into a UTF-16LE string area that follows it. The encoder packs
 * strings in PACK_ORDER and records where each one went. The decoder validates every offset
 * through read_string before reading. dca_frame_field maps a dca_field to its userinfo member for
 * both directions.
 */
#include "service/agent/dca_frame.h"

#include <cstring>
#include <string_view>

#include "service/core/strutil.h"

namespace {

// Little-endian whatever the host order: 0x12345678 is written as the bytes 78 56 34 12.
void put_u32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

uint32_t get_u32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8
        | static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void put_i32(uint8_t* p, int32_t v)
{
    put_u32(p, static_cast<uint32_t>(v));
}
int32_t get_i32(const uint8_t* p)
{
    return static_cast<int32_t>(get_u32(p));
}

// Head layout: reserved, CreateTime, ExpireTime, LogonType, Flags, then the
// five offsets in dca_field order.
constexpr size_t OFF_CREATE_TIME = 4;
constexpr size_t OFF_EXPIRE_TIME = 8;
constexpr size_t OFF_LOGON_TYPE = 12;
constexpr size_t OFF_FLAGS = 16;
// Five 4-byte offsets starting at 20 end at byte 40, exactly DCA_DATA_HEAD_LEN, where the string
// area begins.
constexpr size_t OFF_STRING_OFFSETS = 20;

// Packing order in the string area.
constexpr dca_field PACK_ORDER[DCA_FIELD_COUNT] = { DCA_FIELD_USER, DCA_FIELD_GROUP,
    DCA_FIELD_WRKST_NAME, DCA_FIELD_WRKST_IP, DCA_FIELD_DOMAIN };

bool is_high_surrogate(char16_t u)
{
    return u >= 0xD800 && u <= 0xDBFF;
}

// Reads the NUL-terminated string at byte offset off of the string area
// area[0..area_len). false when off is outside the area or no whole NUL
// unit follows within it.
bool read_string(const uint8_t* area, size_t area_len, int32_t off, std::string* out)
{
    if (off < 0 || static_cast<size_t>(off) >= area_len)
        return false;
    std::u16string units;
    // The loop stops when fewer than two bytes remain, so a trailing odd byte never forms a unit.
    // With area_len 10 and off 7, the unit at bytes 7..8 is read, and unless it is NUL the result
    // is false.
    for (size_t at = static_cast<size_t>(off); area_len - at >= 2; at += 2) {
        auto u = static_cast<char16_t>(area[at] | area[at + 1] << 8);
        if (u == 0) {
            *out = utf16_to_utf8(units);
            return true;
        }
        units.push_back(u);
    }
    return false;
}

} // namespace

void dca_frame_encode_handshake(uint8_t msg_type, uint8_t enc_type, uint8_t out[DCA_HEADER_LEN])
{
    std::memset(out, 0, DCA_HEADER_LEN);
    out[0] = msg_type;
    out[4] = 1;
    out[5] = enc_type;
}

dca_header dca_frame_decode_handshake(const uint8_t in[DCA_HEADER_LEN])
{
    dca_header h;
    h.msg_type = in[0];
    h.enc_type = in[5];
    return h;
}

void dca_frame_encode_data_header(uint8_t enc_type, uint32_t data_len, uint8_t out[DCA_HEADER_LEN])
{
    std::memset(out, 0, DCA_HEADER_LEN);
    out[0] = DCA_MSG_DATA;
    out[4] = enc_type;
    put_u32(out + 8, data_len);
}

dca_header dca_frame_decode_data_header(const uint8_t in[DCA_HEADER_LEN])
{
    dca_header h;
    h.msg_type = in[0];
    h.enc_type = in[4];
    h.data_len = get_u32(in + 8);
    return h;
}

int dca_frame_encode_data(const userinfo& rec, uint8_t* out, size_t out_size, dca_encoded* info)
{
    if (out == nullptr || out_size < DCA_DATA_MAX)
        return -1;
    dca_encoded local;
    // Writes into info when it is given, otherwise into a local scratch, so the loop needs no null
    // checks; the reset leaves every offset at DCA_OFF_ABSENT.
    dca_encoded& e = info != nullptr ? *info : local;
    e = dca_encoded {};
    e.head.create_time = rec.create_time;
    e.head.expire_time = rec.expire_time;
    e.head.logon_type = rec.logon_type;
    e.head.flags = rec.flags;

    uint8_t* area = out + DCA_DATA_HEAD_LEN;
    size_t used = 0; // units
    for (dca_field f : PACK_ORDER) {
        const std::optional<std::string>& value = dca_frame_field(rec, f);
        // used and room count UTF-16 units, and byte positions are twice that. Once a string has
        // been cut, or the area is full, every later field stays absent.
        size_t room = DCA_STRING_AREA_UNITS - used;
        if (!value || e.cut || room == 0)
            continue;
        std::string_view text(*value);
        text = text.substr(0, text.find('\0'));
        std::u16string wide = utf8_to_utf16(text);
        size_t n = wide.size();
        // Example with room 4 and a 6-unit string: n becomes 3, so three units and a NUL fill the
        // rest. If the third unit is a high surrogate, only two are kept.
        if (n + 1 > room) {
            n = room - 1;
            if (n > 0 && is_high_surrogate(wide[n - 1]))
                --n;
            wide.resize(n);
            e.cut = true;
        }
        // The head stores a byte offset: a three-unit user at used 0 gets offset 0, and the group
        // after it gets 8.
        e.head.off[f] = static_cast<int32_t>(2 * used);
        for (size_t i = 0; i < n; ++i) {
            area[2 * (used + i)] = static_cast<uint8_t>(wide[i]);
            area[2 * (used + i) + 1] = static_cast<uint8_t>(wide[i] >> 8);
        }
        area[2 * (used + n)] = 0;
        area[2 * (used + n) + 1] = 0;
        used += n + 1;
        e.text[f] = utf16_to_utf8(wide);
    }

    put_u32(out, 0);
    put_i32(out + OFF_CREATE_TIME, e.head.create_time);
    put_i32(out + OFF_EXPIRE_TIME, e.head.expire_time);
    put_u32(out + OFF_LOGON_TYPE, e.head.logon_type);
    put_i32(out + OFF_FLAGS, e.head.flags);
    for (int f = 0; f < DCA_FIELD_COUNT; ++f)
        put_i32(out + OFF_STRING_OFFSETS + 4 * static_cast<size_t>(f), e.head.off[f]);
    // A record with only a three-unit user gives 40 plus 8 bytes, 48.
    return static_cast<int>(DCA_DATA_HEAD_LEN + 2 * used);
}

int dca_frame_decode_data(const uint8_t* payload, size_t len, dca_decoded* out)
{
    // Anything shorter than the head or longer than a full payload is refused before any byte is
    // read; bytes 0..3 are never read.
    if (payload == nullptr || out == nullptr || len < DCA_DATA_HEAD_LEN || len > DCA_DATA_MAX)
        return -1;
    out->head.create_time = get_i32(payload + OFF_CREATE_TIME);
    out->head.expire_time = get_i32(payload + OFF_EXPIRE_TIME);
    out->head.logon_type = get_u32(payload + OFF_LOGON_TYPE);
    out->head.flags = get_i32(payload + OFF_FLAGS);
    const uint8_t* area = payload + DCA_DATA_HEAD_LEN;
    size_t area_len = len - DCA_DATA_HEAD_LEN;
    for (int f = 0; f < DCA_FIELD_COUNT; ++f) {
        int32_t off = get_i32(payload + OFF_STRING_OFFSETS + 4 * static_cast<size_t>(f));
        out->head.off[f] = off;
        out->text[f].clear();
        if (off == DCA_OFF_ABSENT)
            out->status[f] = DCA_STR_ABSENT;
        else if (read_string(area, area_len, off, &out->text[f]))
            out->status[f] = DCA_STR_OK;
        else
            out->status[f] = DCA_STR_INVALID;
    }
    return 0;
}

// Any value other than the four named fields, DCA_FIELD_COUNT included, maps to wrkst_ip.
std::optional<std::string>& dca_frame_field(userinfo& rec, dca_field f)
{
    switch (f) {
    case DCA_FIELD_USER:
        return rec.user;
    case DCA_FIELD_DOMAIN:
        return rec.domain;
    case DCA_FIELD_GROUP:
        return rec.usergroup;
    case DCA_FIELD_WRKST_NAME:
        return rec.wrkst_name;
    default:
        return rec.wrkst_ip;
    }
}

const std::optional<std::string>& dca_frame_field(const userinfo& rec, dca_field f)
{
    // Reuses the mutable mapping; the result goes back as a const reference, so rec is not changed
    // here.
    return dca_frame_field(const_cast<userinfo&>(rec), f);
}
