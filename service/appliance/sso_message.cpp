/*
 * Builds and parses the bytes of appliance datagrams. Updates are a header followed by a
 * PC1-encoded block of type-length-value items; heartbeats, active replies and requests are a
 * header followed by at most one clear item. Every writer goes through put_header, so each encoder
 * works out the whole datagram length first, checks the room, and only then writes.
 * sso_message_decode_update reverses sso_message_encode_update, and sso_message_read_item serves
 * the request and port decoders. Text values read back are cut at their first NUL by text_value.
 */
#include "service/appliance/sso_message.h"

#include <cstdio>
#include <cstring>

#include "service/core/strutil.h"

// Digits, so the encoded block reads like the time-keyed values of the
// configuration cipher and stays printable text from end to end.
const uint8_t SSO_UPDATE_KEY[PC1_KEY_LEN] = { '5', '9', '1', '8', '3', '0', '2', '7', '4', '6' };

namespace {

constexpr size_t LOGON_ITEM_LEN = 6; // type, length 4, four digit bytes
constexpr size_t LENGTH_FIELD = 4;
constexpr size_t MAX_TOTAL = 9999; // what four digits can say

// Code byte and the NUL-padded decimal length field.
void put_header(uint8_t* out, uint8_t code, size_t total)
{
    out[0] = code;
    // Zeroing first leaves the unused length bytes NUL: a total of 63 writes '6','3',0,0 after the
    // code byte. The digits are copied without snprintf's terminator, so a total of at most four
    // digits never writes past out[4].
    std::memset(out + 1, 0, LENGTH_FIELD);
    char digits[8];
    std::snprintf(digits, sizeof digits, "%zu", total);
    std::memcpy(out + 1, digits, std::strlen(digits));
}

// The value an update item carries for a text field: never more than the
// length byte can announce together with the NUL.
std::string_view item_text(const std::string& s)
{
    return utf8_cut(s, SSO_TEXT_MAX);
}

// Port 6060 gives the digits "6060". A heartbeat is then 5 + 2 + 4 = 11 bytes. An active reply
// adds the NUL and is 12 bytes, and its length byte counts that NUL.
int encode_port(uint8_t code, uint16_t port, bool terminator, uint8_t* out, size_t out_size)
{
    char digits[8];
    int n = std::snprintf(digits, sizeof digits, "%u", static_cast<unsigned>(port));
    size_t value_len = static_cast<size_t>(n) + (terminator ? 1 : 0);
    size_t total = SSO_HEADER_LEN + 2 + value_len;
    // Nothing is written unless the whole datagram fits.
    if (out == nullptr || out_size < total)
        return -1;
    put_header(out, code, total);
    out[5] = SSO_ITEM_PORT;
    out[6] = static_cast<uint8_t>(value_len);
    std::memcpy(out + 7, digits, static_cast<size_t>(n));
    if (terminator)
        out[7 + n] = 0;
    return static_cast<int>(total);
}

std::string text_value(const std::string& raw)
{
    // The bytes before the first NUL, or all of raw when it has none.
    size_t nul = raw.find('\0');
    return nul == std::string::npos ? raw : raw.substr(0, nul);
}

} // namespace

int sso_message_build_block(const userinfo& rec, uint8_t* out, size_t out_size)
{
    if (rec.logon_type > SSO_LOGON_TYPE_MAX)
        return SSO_ENC_LOGON_TYPE;
    if (out == nullptr)
        return SSO_ENC_NO_ROOM;

    // Order on the wire: user, workstation address, group, domain.
    struct field {
        uint8_t type;
        const std::optional<std::string>* value;
    };
    const field fields[] = { { SSO_ITEM_USER, &rec.user }, { SSO_ITEM_WRKST_IP, &rec.wrkst_ip },
        { SSO_ITEM_GROUP, &rec.usergroup }, { SSO_ITEM_DOMAIN, &rec.domain } };

    // The receivers size the block by the UTF-16 estimate; text whose UTF-8
    // form is longer (three-byte characters) makes the block grow instead of
    // being cut off mid-item.
    size_t estimate = LOGON_ITEM_LEN;
    // items counts the bytes the items really take: 2 for type and length, then the value and its
    // NUL.
    size_t items = LOGON_ITEM_LEN;
    for (const field& f : fields) {
        if (!f.value->has_value())
            continue;
        std::string_view v = item_text(**f.value);
        estimate += 2 * utf16_length(v) + 4;
        items += 2 + v.size() + 1;
    }
    // Example: user "bob" alone gives an estimate of 6 + (2*3 + 4) = 16 and items of 6 + 6 = 12,
    // so the block is 16 bytes ending in 4 zero bytes. Five three-byte characters (15 UTF-8 bytes,
    // UTF-16 length 5) add 14 to the estimate but 18 to the items, so the items win.
    size_t len = estimate > items ? estimate : items;
    if (len > SSO_BLOCK_MAX)
        return SSO_ENC_TOO_LONG;
    if (out_size < len)
        return SSO_ENC_NO_ROOM;

    // Zeroing the whole block supplies the NUL after each value, the padding of the logon type
    // digits and the trailing zero bytes. The decoder reads those trailing zeros as the end of the
    // items.
    std::memset(out, 0, len);
    size_t pos = 0;
    out[pos++] = SSO_ITEM_LOGON_TYPE;
    out[pos++] = 4;
    char digits[8];
    int nd = std::snprintf(digits, sizeof digits, "%u", rec.logon_type);
    std::memcpy(out + pos, digits, static_cast<size_t>(nd));
    // The digit field is always four bytes wide: logon type 2 is written as '2' and three NULs,
    // and 9999 fills it.
    pos += 4;
    for (const field& f : fields) {
        if (!f.value->has_value())
            continue;
        std::string_view v = item_text(**f.value);
        out[pos++] = f.type;
        // At most 255, since item_text cut the value to 254 bytes.
        out[pos++] = static_cast<uint8_t>(v.size() + 1);
        std::memcpy(out + pos, v.data(), v.size());
        pos += v.size() + 1; // the NUL is already there
    }
    return static_cast<int>(len);
}

int sso_message_encode_update(const userinfo& rec, uint8_t* out, size_t out_size)
{
    uint8_t code;
    if (rec.flags == USERINFO_LOGON)
        code = SSO_MSG_LOGON;
    else if (rec.flags == USERINFO_LOGOUT)
        code = SSO_MSG_LOGOUT;
    else
        return SSO_ENC_BAD_FLAGS;

    // The plain block is built first, on the stack; its length decides the datagram size.
    uint8_t block[SSO_BLOCK_MAX];
    int len = sso_message_build_block(rec, block, sizeof block);
    if (len < 0)
        return len;
    // The encoded part is the 10 key bytes plus three characters per block byte: a 16-byte block
    // gives 5 + 10 + 48 = 63 bytes.
    size_t total = SSO_HEADER_LEN + PC1_KEY_LEN + 3 * static_cast<size_t>(len);
    if (total > MAX_TOTAL)
        return SSO_ENC_TOO_LONG;
    if (out == nullptr || out_size < total)
        return SSO_ENC_NO_ROOM;
    put_header(out, code, total);
    // The encoded text goes right after the header, which already holds the code and the length
    // field.
    int n = pc1_encrypt(SSO_UPDATE_KEY, block, static_cast<size_t>(len),
        reinterpret_cast<char*>(out + SSO_HEADER_LEN), out_size - SSO_HEADER_LEN);
    if (n < 0)
        return SSO_ENC_NO_ROOM;
    return static_cast<int>(total);
}

int sso_message_encode_heartbeat(uint16_t port, uint8_t* out, size_t out_size)
{
    return encode_port(SSO_MSG_HEARTBEAT, port, false, out, out_size);
}

int sso_message_encode_active_reply(uint16_t port, uint8_t* out, size_t out_size)
{
    return encode_port(SSO_MSG_ACTIVE_REPLY, port, true, out, out_size);
}

int sso_message_encode_request(
    uint8_t code, uint8_t item_type, std::string_view value, uint8_t* out, size_t out_size)
{
    size_t total = SSO_HEADER_LEN;
    // Item type 0 sends the header alone, 5 bytes, with the length field "5".
    if (item_type != 0) {
        if (value.size() > 255)
            return -1;
        total += 2 + value.size();
    }
    if (out == nullptr || out_size < total)
        return -1;
    put_header(out, code, total);
    if (item_type != 0) {
        out[5] = item_type;
        out[6] = static_cast<uint8_t>(value.size());
        std::memcpy(out + 7, value.data(), value.size());
    }
    return static_cast<int>(total);
}

int sso_message_header_length(const uint8_t* data, size_t n)
{
    if (data == nullptr || n < SSO_HEADER_LEN)
        return -1;
    int v = 0;
    // Stops at the first non-digit or after four bytes: '6','3',0,0 gives 63, and a field starting
    // with a NUL gives 0.
    for (size_t i = 1; i <= LENGTH_FIELD && data[i] >= '0' && data[i] <= '9'; i++)
        v = v * 10 + (data[i] - '0');
    return v;
}

int sso_message_read_item(
    const uint8_t* data, size_t n, size_t max_value, uint8_t* type, std::string* value)
{
    if (data == nullptr || n < SSO_HEADER_LEN + 2)
        return -1;
    size_t len = data[6];
    // The whole value announced by the length byte at offset 6 must have arrived; max_value only
    // limits what is copied.
    if (SSO_HEADER_LEN + 2 + len > n)
        return -1;
    if (type != nullptr)
        *type = data[5];
    if (value != nullptr) {
        // Copies at most max_value bytes, then drops everything from the first NUL, so terminated
        // and unterminated values read alike.
        std::string raw(reinterpret_cast<const char*>(data + 7), len < max_value ? len : max_value);
        *value = text_value(raw);
    }
    return 0;
}

int sso_message_decode_update(const uint8_t* data, size_t n, sso_update* out)
{
    if (data == nullptr || out == nullptr || n < SSO_HEADER_LEN + PC1_KEY_LEN)
        return -1;
    if (data[0] != SSO_MSG_LOGON && data[0] != SSO_MSG_LOGOUT)
        return -1;
    *out = sso_update {};
    out->code = data[0];
    out->header_length = sso_message_header_length(data, n);
    std::memcpy(out->key.data(), data + SSO_HEADER_LEN, PC1_KEY_LEN);

    const char* text = reinterpret_cast<const char*>(data + SSO_HEADER_LEN);
    size_t text_len = n - SSO_HEADER_LEN;
    // Room for the block: three characters per byte after the 10 key bytes, so a 63-byte datagram
    // gives (58 - 10) / 3 = 16.
    out->block.resize((text_len - PC1_KEY_LEN) / 3);
    int len = pc1_decrypt(text, text_len, out->block.data(), out->block.size());
    if (len < 0)
        return -1;
    out->block.resize(static_cast<size_t>(len));

    const std::vector<uint8_t>& b = out->block;
    size_t pos = 0;
    // A zero type byte starts the padding and ends the items. An item whose length byte runs past
    // the block fails the whole decode.
    while (pos < b.size() && b[pos] != 0) {
        if (pos + 2 > b.size() || pos + 2 + b[pos + 1] > b.size())
            return -1;
        sso_item item;
        item.type = b[pos];
        item.value.assign(reinterpret_cast<const char*>(b.data() + pos + 2), b[pos + 1]);
        pos += 2 + b[pos + 1];
        std::string v = text_value(item.value);
        switch (item.type) {
        case SSO_ITEM_LOGON_TYPE: {
            uint32_t t = 0;
            // Leading digits only: "12ab" gives 12, and no digits gives 0.
            for (char c : v) {
                if (c < '0' || c > '9')
                    break;
                t = t * 10 + static_cast<uint32_t>(c - '0');
            }
            out->logon_type = t;
            break;
        }
        case SSO_ITEM_USER:
            out->user = v;
            break;
        case SSO_ITEM_DOMAIN:
            out->domain = v;
            break;
        case SSO_ITEM_GROUP:
            out->usergroup = v;
            break;
        case SSO_ITEM_WRKST_IP:
            out->wrkst_ip = v;
            break;
        default:
            break;
        }
        // Every item, unknown types included, is also kept raw in items.
        out->items.push_back(std::move(item));
    }
    // A non-zero byte after the items only clears padding_clean; it does not fail the decode.
    for (; pos < b.size(); pos++) {
        if (b[pos] != 0)
            out->padding_clean = false;
    }
    return 0;
}

int sso_message_decode_port(const uint8_t* data, size_t n, uint16_t* port)
{
    if (data == nullptr || n < SSO_HEADER_LEN + 2)
        return -1;
    if (data[0] != SSO_MSG_HEARTBEAT && data[0] != SSO_MSG_ACTIVE_REPLY)
        return -1;
    uint8_t type = 0;
    std::string value;
    // The read drops an active reply's trailing NUL, so both message kinds yield the bare digits,
    // e.g. "6060" gives 6060.
    if (sso_message_read_item(data, n, 255, &type, &value) != 0 || type != SSO_ITEM_PORT
        || value.empty())
        return -1;
    unsigned v = 0;
    for (char c : value) {
        // Testing v before each multiply stops the loop once the value passes a port; "70000" is
        // caught by the check after the loop.
        if (c < '0' || c > '9' || v > 65535)
            return -1;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 65535)
        return -1;
    if (port != nullptr)
        *port = static_cast<uint16_t>(v);
    return 0;
}

const char* sso_message_code_name(uint8_t code)
{
    switch (code) {
    case SSO_MSG_WRKSTPOLL:
        return "workstation-poll";
    case SSO_MSG_GETALLUSERS:
        return "get-all-users";
    case SSO_MSG_LOGOUT_REQ:
        return "logout-request";
    case SSO_MSG_LOGON:
        return "logon";
    case SSO_MSG_LOGOUT:
        return "logout";
    case SSO_MSG_IS_ACTIVE:
        return "is-active";
    case SSO_MSG_HEARTBEAT:
        return "heartbeat";
    case SSO_MSG_LIVE_NACK:
        return "live-nack";
    case SSO_MSG_LIVE_OFF:
        return "live-off";
    case SSO_MSG_ACTIVE_REPLY:
        return "active-reply";
    // Any other code, including one from a malformed request, is named "unknown".
    default:
        return "unknown";
    }
}
