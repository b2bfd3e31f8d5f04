// Datagram formats between the service and the firewall appliances: the
// updates, heartbeats and active replies the service sends, and the requests
// the appliances send. doc/appliance_protocol.md describes every layout with
// a worked example.
//
// Every datagram starts with a 5-byte header: the message code, then the
// total datagram length as ASCII decimal digits, left-aligned and padded with
// NUL bytes to 4 bytes. Items follow: type byte, length byte, value.
//
// This module only builds and parses bytes: it never logs, keeps no state and
// allocates nothing but the std::string/std::vector results of the decoders,
// so the appliance simulator shares it. Every function may be called from any
// thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/core/encrypt_decrypt.h"
#include "service/userstore/userinfo.h"

enum sso_msg_code : uint8_t {
    SSO_MSG_WRKSTPOLL = 11, // appliance: who is at this address?
    SSO_MSG_GETALLUSERS = 12, // appliance: send me every user
    SSO_MSG_LOGOUT_REQ = 13, // appliance: these addresses logged out
    SSO_MSG_LOGON = 81, // service: logon update
    SSO_MSG_LOGOUT = 82, // service: logout update
    SSO_MSG_IS_ACTIVE = 102, // appliance: become my active source
    SSO_MSG_HEARTBEAT = 103, // service: still here (active appliances)
    SSO_MSG_LIVE_NACK = 104, // appliance: you are not wanted
    SSO_MSG_LIVE_OFF = 105, // appliance: you are passive
    SSO_MSG_ACTIVE_REPLY = 106, // service: answer to 102
};

// Item types. Inside an update block:
enum sso_update_item : uint8_t {
    SSO_ITEM_LOGON_TYPE = 1,
    SSO_ITEM_USER = 2,
    SSO_ITEM_DOMAIN = 3,
    SSO_ITEM_GROUP = 4,
    SSO_ITEM_WRKST_IP = 5,
};
// In requests and in the service's port announcements:
enum sso_request_item : uint8_t {
    SSO_ITEM_REQ_WRKST_IP = 1, // code 11
    SSO_ITEM_REQ_ADDRESS_LIST = 2, // code 13
    SSO_ITEM_PORT = 7, // codes 103 and 106
};

inline constexpr size_t SSO_HEADER_LEN = 5;
// Longest plain update block (the receivers' decoders take no more).
inline constexpr size_t SSO_BLOCK_MAX = 1024;
// Longest update datagram: header, key, three digits per block byte.
inline constexpr size_t SSO_UPDATE_MAX = SSO_HEADER_LEN + PC1_KEY_LEN + 3 * SSO_BLOCK_MAX;
// The request server reads at most this many bytes of a datagram.
inline constexpr size_t SSO_REQUEST_MAX = 512;
// Longest text value of an update item without its NUL: the length byte
// counts the NUL and holds at most 255.
inline constexpr size_t SSO_TEXT_MAX = 254;
// Largest logon type: four ASCII digits.
inline constexpr uint32_t SSO_LOGON_TYPE_MAX = 9999;
// Parts of a workstation poll and a logout request that the service reads.
inline constexpr size_t SSO_WRKST_IP_MAX = 31;
inline constexpr size_t SSO_ADDRESS_LIST_MAX = 255;

// The fixed 10-byte PC1 key of every update block (ASCII digits, sent in
// clear at the front of the encoded block).
extern const uint8_t SSO_UPDATE_KEY[PC1_KEY_LEN];

enum sso_encode_result {
    SSO_ENC_BAD_FLAGS = -1, // flags neither 5 (logon) nor 4 (logout)
    SSO_ENC_LOGON_TYPE = -2, // logon_type above 9999
    SSO_ENC_TOO_LONG = -3, // block above 1024 bytes
    SSO_ENC_NO_ROOM = -4, // output buffer too small / bad argument
};

// Builds the plain block of an update into out: the logon type item, then
// user, workstation address, group and domain as far as present, each value
// cut to at most 254 UTF-8 bytes (never inside a character) plus a NUL.
// The block length is 6 + sum over the present text fields of
// (2 * UTF-16 length + 4), or the length of the items when they need more;
// the rest is zero bytes. Returns the block length, or SSO_ENC_LOGON_TYPE,
// SSO_ENC_TOO_LONG, SSO_ENC_NO_ROOM (out untouched beyond out_size).
int sso_message_build_block(const userinfo& rec, uint8_t* out, size_t out_size);

// A complete update datagram for rec: code 81 for flags 5, 82 for flags 4.
// Returns its length (3 * block length + 15, at most SSO_UPDATE_MAX), or a
// negative sso_encode_result. Two calls with the same record give the same
// bytes.
int sso_message_encode_update(const userinfo& rec, uint8_t* out, size_t out_size);

// Heartbeat (code 103): item 7 with the decimal digits of the request port,
// no terminator; 7 + digits bytes. Active reply (code 106): the same digits
// followed by one NUL; 8 + digits bytes. Return the length, or -1 when
// out_size is too small.
int sso_message_encode_heartbeat(uint16_t port, uint8_t* out, size_t out_size);
int sso_message_encode_active_reply(uint16_t port, uint8_t* out, size_t out_size);

// A request as an appliance sends it: the header, then, when item_type is
// not 0, one item with value (at most 255 bytes, sent as given: callers add a
// NUL when they want one). Returns the length, or -1 (value too long, no
// room).
int sso_message_encode_request(
    uint8_t code, uint8_t item_type, std::string_view value, uint8_t* out, size_t out_size);

// --- Parsing ---------------------------------------------------------------

// The value of the header's length field: its leading decimal digits (at
// most 4; none gives 0). Requires n >= SSO_HEADER_LEN, else -1.
int sso_message_header_length(const uint8_t* data, size_t n);

// The first item of a request (at offset 5): its type and its value, cut at
// max_value bytes and then at the first NUL. Returns 0, or -1 when the
// datagram ends before the item's type and length bytes or before the end of
// the value that its length byte announces.
int sso_message_read_item(
    const uint8_t* data, size_t n, size_t max_value, uint8_t* type, std::string* value);

// One item of a decoded update block.
struct sso_item {
    uint8_t type = 0;
    std::string value; // raw bytes, including a NUL terminator when sent
};

// A decoded update datagram.
struct sso_update {
    uint8_t code = 0;
    int header_length = 0; // the length field
    std::array<uint8_t, PC1_KEY_LEN> key {};
    std::vector<uint8_t> block; // decrypted plain block
    std::vector<sso_item> items; // in block order, up to the zero padding
    bool padding_clean = true; // every byte after the items is zero
    std::optional<uint32_t> logon_type;
    // Text values without their NUL.
    std::optional<std::string> user, domain, usergroup, wrkst_ip;
};

// Decodes an update (code 81 or 82): decrypts the block with the key found in
// the datagram and reads its items. Returns 0, or -1 when the datagram is not
// an update, is shorter than 15 bytes, or an item runs past the block.
int sso_message_decode_update(const uint8_t* data, size_t n, sso_update* out);

// Decodes a heartbeat or active reply: the port digits of item 7. Returns 0,
// or -1 for another code, a missing item or no digits.
int sso_message_decode_port(const uint8_t* data, size_t n, uint16_t* port);

// Printable name of a message code ("logon", "heartbeat", ...; "unknown").
const char* sso_message_code_name(uint8_t code);
