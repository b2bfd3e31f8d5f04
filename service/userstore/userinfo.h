// The user record: one user logged on at one workstation, or one request
// about a workstation. Every source creates it, the pipeline completes it,
// the table stores copies of it and the update queue carries it to the
// appliances.
//
// Ownership: one owner at a time, made visible by userinfo_ptr. Handing a
// record to the update queue or to a thread-pool job passes ownership; the
// receiver frees it. A record is used by one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

struct ferrow_node;  // an appliance of the update client (service/appliance)

// flags codes
enum userinfo_flags : int32_t {
    USERINFO_NEW = 0,           // not yet stored
    USERINFO_VALID = 1,         // logged on and confirmed
    USERINFO_UNDER_CHECK = 2,   // selected for logoff detection
    USERINFO_POLL_REQUEST = 3,  // workstation poll from an appliance
    USERINFO_LOGOUT = 4,        // send a logout update
    USERINFO_LOGON = 5,         // send a logon update
    USERINFO_LOGOFF_REPORT = 10,  // logoff to be passed on to the collectors
};

constexpr uint8_t USERINFO_ADDITIONAL_IP_CAPACITY = 2;

// Text is UTF-8; an absent field is std::nullopt (not the same as "").
struct userinfo {
    int32_t rowid = 0;  // row id when read from the table, 0 otherwise
    std::optional<std::string> user;
    std::optional<std::string> domain;
    std::optional<std::string> usergroup;
    std::optional<std::string> wrkst_name;
    std::optional<std::string> wrkst_ip;
    int32_t create_time = 0;  // seconds since 1970 UTC
    int32_t expire_time = 0;  // seconds since 1970 UTC
    uint32_t logon_type = 0;
    int32_t flags = USERINFO_NEW;
    uint8_t additional_ip_capacity = USERINFO_ADDITIONAL_IP_CAPACITY;
    uint8_t additional_ip_count = 0;
    std::array<std::string, USERINFO_ADDITIONAL_IP_CAPACITY> AdditionalWrkstIP;
    std::optional<std::string> SourceDC;
    uint32_t UserSidType = 0;  // 0 unknown, 1 user account
    struct ferrow_node* ferrow_node = nullptr;  // not owned; none = every appliance
};

// Frees a record; accepts nullptr. Never touches ferrow_node.
void userdb_free_userinfo(userinfo* rec);

struct userinfo_deleter {
    void operator()(userinfo* rec) const { userdb_free_userinfo(rec); }
};
using userinfo_ptr = std::unique_ptr<userinfo, userinfo_deleter>;

// A zeroed record with room for two additional addresses, or nullptr after
// "userdb_allocate_userinfo: user info allocation failed\n".
userinfo_ptr userdb_allocate_userinfo();

// A new record with copies of every field except rowid (0) and the
// additional addresses (none); nullptr after
// "userdb_duplicate_userinfo: user info allocation failed\n".
userinfo_ptr userdb_duplicate_userinfo(const userinfo& rec);

// Appends an additional address. Returns 0, or -1 when the array is full.
int userdb_add_additional_ip(userinfo& rec, const std::string& ip);

// Logs every field at DEBUG, one line each; nullptr logs
// "userdb_log_userinfo: UserInfo is NULL\n".
void userdb_log_userinfo(const userinfo* rec);

// Thread-pool jobs receive records as void*: these make the hand-over
// explicit. userinfo_to_job gives up ownership; userinfo_from_job takes it.
inline void* userinfo_to_job(userinfo_ptr rec) { return rec.release(); }
inline userinfo_ptr userinfo_from_job(void* arg) { return userinfo_ptr(static_cast<userinfo*>(arg)); }
