// Byte layouts of the agent-collector protocol: the 12-byte message headers
// and the DATA payload that carries one user record. doc/agent_protocol.md
// describes them with a worked example.
//
// This module only builds and reads bytes: it never logs, touches no socket,
// keeps no state and never encrypts (callers encrypt the finished payload
// and decrypt it before decoding). Every function may be called from any
// thread. dca_frame_decode_data() is the one entry for untrusted payloads;
// the collector and the fuzz harness call it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "service/userstore/userinfo.h"

inline constexpr size_t DCA_HEADER_LEN = 12;
inline constexpr size_t DCA_DATA_HEAD_LEN = 40;
// The string area: UTF-16 units (terminators included) and bytes.
inline constexpr size_t DCA_STRING_AREA_UNITS = 5120;
inline constexpr size_t DCA_STRING_AREA_BYTES = 2 * DCA_STRING_AREA_UNITS;
// Largest DATA payload: head plus a full string area (10,280 bytes).
inline constexpr size_t DCA_DATA_MAX = DCA_DATA_HEAD_LEN + DCA_STRING_AREA_BYTES;

enum dca_msg_type : uint8_t {
    DCA_MSG_REQUEST = 1, // agent -> collector, handshake
    DCA_MSG_RESPONSE = 2, // collector -> agent, handshake
    DCA_MSG_DATA = 3, // agent -> collector, one record
};

// enc_type: 1 clear; 0 and 2 encrypted. Both roles use 2.
enum dca_enc_type : uint8_t {
    DCA_ENC_CLEAR = 1,
    DCA_ENC_RC4 = 2,
};

// Offset value of a string that is not in the payload.
inline constexpr int32_t DCA_OFF_ABSENT = -1;

// The five strings, in the order of their offsets in the head. (They are
// packed into the string area in another order: user, group, workstation
// name, workstation IP, domain.)
enum dca_field : int {
    DCA_FIELD_USER = 0,
    DCA_FIELD_DOMAIN = 1,
    DCA_FIELD_GROUP = 2,
    DCA_FIELD_WRKST_NAME = 3,
    DCA_FIELD_WRKST_IP = 4,
    DCA_FIELD_COUNT = 5,
};

// The record field a string of the payload belongs to.
std::optional<std::string>& dca_frame_field(userinfo& rec, dca_field f);
const std::optional<std::string>& dca_frame_field(const userinfo& rec, dca_field f);

// A decoded header. enc_type comes from offset 5 in the handshake headers
// and from offset 4 in the DATA header; data_len is 0 in handshakes.
struct dca_header {
    uint8_t msg_type = 0;
    uint8_t enc_type = 0;
    uint32_t data_len = 0;
};

// REQUEST or RESPONSE header: msg_type at 0, 1 at 4, enc_type at 5.
void dca_frame_encode_handshake(uint8_t msg_type, uint8_t enc_type, uint8_t out[DCA_HEADER_LEN]);
dca_header dca_frame_decode_handshake(const uint8_t in[DCA_HEADER_LEN]);

// DATA header: 3 at 0, enc_type at 4, data_len (little-endian) at 8.
void dca_frame_encode_data_header(uint8_t enc_type, uint32_t data_len, uint8_t out[DCA_HEADER_LEN]);
dca_header dca_frame_decode_data_header(const uint8_t in[DCA_HEADER_LEN]);

// The 40-byte head of a DATA payload (the reserved first word is dropped).
struct dca_data_head {
    int32_t create_time = 0;
    int32_t expire_time = 0;
    uint32_t logon_type = 0;
    int32_t flags = 0;
    std::array<int32_t, DCA_FIELD_COUNT> off { DCA_OFF_ABSENT, DCA_OFF_ABSENT, DCA_OFF_ABSENT,
        DCA_OFF_ABSENT, DCA_OFF_ABSENT };
};

// What the encoder put into a payload, for the sender's log.
struct dca_encoded {
    dca_data_head head;
    // UTF-8 form of each string as packed (after any cut); nullopt when absent.
    std::array<std::optional<std::string>, DCA_FIELD_COUNT> text;
    bool cut = false; // a string was cut to the room left
};

// Builds the clear DATA payload for rec (its wrkst_ip only) into out:
// the head, then user, group, workstation name, workstation IP and domain
// as UTF-16LE with their NULs, as far as they are present and there is room
// in the 5,120 units of the string area. A string longer than the room left
// is cut to the room left less one unit (never between the two halves of a
// surrogate pair) and terminated; every string after it is left out. A
// string ends at an embedded NUL. Returns the payload length (40 plus the
// bytes of the string area), or -1 when out_size is below DCA_DATA_MAX.
// info may be nullptr.
int dca_frame_encode_data(const userinfo& rec, uint8_t* out, size_t out_size, dca_encoded* info);

enum dca_string_status : uint8_t {
    DCA_STR_OK = 0, // read; text holds it
    DCA_STR_ABSENT = 1, // offset -1
    DCA_STR_INVALID = 2, // other negative offset, outside the string area,
                         // or no NUL unit before the end of the payload
};

struct dca_decoded {
    dca_data_head head;
    std::array<dca_string_status, DCA_FIELD_COUNT> status {};
    // UTF-8 form of each string read (invalid UTF-16 becomes U+FFFD).
    std::array<std::string, DCA_FIELD_COUNT> text;
};

// Reads a clear DATA payload of len bytes. Every offset is checked against
// the bytes actually present before anything is read: a string is read only
// when its offset lies inside the string area (payload bytes 40..len) and a
// whole NUL unit follows it within the payload. Offsets need not be even;
// units are read byte by byte. Returns 0 (each field's status says whether
// it could be read), or -1 when len is below the 40-byte head or above
// DCA_DATA_MAX (out is then unspecified).
int dca_frame_decode_data(const uint8_t* payload, size_t len, dca_decoded* out);
