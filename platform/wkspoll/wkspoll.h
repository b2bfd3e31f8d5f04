// Asking a Windows workstation who is logged on at it: the WMI queries and
// the remote registry (HKEY_USERS) with SID look-up, in the shape the
// workstation polling needs them.
//
// Back ends (chosen once, at run time, through a table of functions):
//   "samba"           wkspoll_samba.cpp: Samba's client tools for the
//                     registry (net rpc registry, rpcclient lookupsids) and
//                     impacket's DCOM/WMI client (/usr/bin/python3) for WMI.
//                     The default.
//   "descfile:<path>" wkspoll_descfile.cpp: answers from a local description
//                     file; serves tests and demonstrations only.
// The environment variable ZIRK_WKSPOLL_BACKEND names the back end; it is
// platform configuration (not part of zirk.ini), applied by
// wkspoll_select_from_env() at start-up.
//
// Failures carry Windows codes so that log lines read as on Windows: the
// registry calls give Win32 error codes (53 network path not found, 5 access
// denied, 1326 logon failure, 1225 connection refused, 1231/1232 network/host
// unreachable, 121 time-out), the WMI calls HRESULTs (0x800706BA RPC server
// unavailable, 0x80070005 access denied, 0x80041064 local credentials, ...).
// Every call returns 0, WKSPOLL_REMOTE (-1: the workstation could not be
// asked or refused), or WKSPOLL_LOCAL (-2: this machine cannot ask at all,
// e.g. the client tools are not installed; says nothing about the
// workstation).
//
// Every call blocks its thread for a bounded time (each external tool runs
// under a deadline and is killed when it overruns). Sessions are used by one
// thread at a time; different sessions may be used at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

inline constexpr int WKSPOLL_OK = 0;
inline constexpr int WKSPOLL_REMOTE = -1;
inline constexpr int WKSPOLL_LOCAL = -2;

// Win32 error codes used by the registry calls.
inline constexpr uint32_t WKSPOLL_ERROR_ACCESS_DENIED = 5;
inline constexpr uint32_t WKSPOLL_ERROR_BAD_NETPATH = 53;
inline constexpr uint32_t WKSPOLL_ERROR_SEM_TIMEOUT = 121;
inline constexpr uint32_t WKSPOLL_ERROR_NONE_MAPPED = 1332;
inline constexpr uint32_t WKSPOLL_ERROR_LOGON_FAILURE = 1326;
inline constexpr uint32_t WKSPOLL_ERROR_CONNECTION_REFUSED = 1225;
inline constexpr uint32_t WKSPOLL_ERROR_NETWORK_UNREACHABLE = 1231;
inline constexpr uint32_t WKSPOLL_ERROR_HOST_UNREACHABLE = 1232;
inline constexpr uint32_t WKSPOLL_ERROR_NOT_SUPPORTED = 50;
inline constexpr uint32_t WKSPOLL_ERROR_FILE_NOT_FOUND = 2;

// HRESULTs used by the WMI calls.
inline constexpr uint32_t WKSPOLL_HR_ACCESS_DENIED = 0x80070005;
inline constexpr uint32_t WKSPOLL_HR_LOGON_FAILURE = 0x8007052E;
inline constexpr uint32_t WKSPOLL_HR_RPC_UNAVAILABLE = 0x800706BA;
inline constexpr uint32_t WKSPOLL_HR_TIMEOUT = 0x800705B4;
inline constexpr uint32_t WKSPOLL_HR_WBEM_FAILED = 0x80041001;
inline constexpr uint32_t WKSPOLL_HR_WBEM_ACCESS_DENIED = 0x80041003;
inline constexpr uint32_t WKSPOLL_HR_WBEM_INVALID_CLASS = 0x80041010;
inline constexpr uint32_t WKSPOLL_HR_WBEM_LOCAL_CREDENTIALS = 0x80041064;
inline constexpr uint32_t WKSPOLL_HR_NOT_IMPLEMENTED = 0x80004001;

// SID name use of a looked-up account (as Windows numbers it).
inline constexpr int WKSPOLL_SIDTYPE_USER = 1;
inline constexpr int WKSPOLL_SIDTYPE_DOMAIN = 3;

// Account used to reach workstations. user may be "DOMAIN\user"; absent
// parts are sent empty.
struct wkspoll_credentials {
    std::optional<std::string> user;
    std::optional<std::string> password;
};

// A connection to a workstation's HKEY_USERS, and one to its root\cimv2.
// Each back end extends these; close releases the whole object.
struct wkspoll_reg {
    void (*close)(wkspoll_reg* self) = nullptr;
};
struct wkspoll_wmi {
    void (*close)(wkspoll_wmi* self) = nullptr;
};

// An account found for a SID.
struct wkspoll_account {
    std::string name;
    std::string domain;
    int type = 0;  // WKSPOLL_SIDTYPE_*, 2 group, 4 alias, 5 well-known, 8 unknown, ...
};

struct wkspoll_backend {
    const char* name;
    // Whether the back end can serve the registry / WMI calls at all on
    // this machine (tools present). 0 yes, WKSPOLL_LOCAL no (*error says why).
    int (*reg_available)(uint32_t* error);
    int (*wmi_available)(uint32_t* error);

    // Connects to HKEY_USERS of host (a dotted IPv4 address). On 0 the
    // caller owns *out (close it with wkspoll_reg_ptr).
    int (*reg_connect)(const std::string& host, const wkspoll_credentials& cred, wkspoll_reg** out,
                       uint32_t* error);
    // Subkey index of HKEY_USERS in enumeration order: 0 and *name; 1 when
    // there are no more; WKSPOLL_REMOTE/LOCAL with *error.
    int (*reg_enum_key)(wkspoll_reg* reg, uint32_t index, std::string* name, uint32_t* error);
    // Looks a SID (text form) up on the connected workstation.
    int (*reg_lookup_sid)(wkspoll_reg* reg, const std::string& sid, wkspoll_account* out, uint32_t* error);

    // Connects to \\host\root\cimv2 with the credentials (none: the
    // process's own identity). On 0 the caller owns *out.
    int (*wmi_connect)(const std::string& host, const wkspoll_credentials* cred, wkspoll_wmi** out,
                       uint32_t* hresult);
    // Win32_ComputerSystem.UserName of the first object: 0 with *username
    // (absent when the property is null), 1 when the enumeration is empty.
    int (*wmi_console_user)(wkspoll_wmi* wmi, std::optional<std::string>* username, uint32_t* hresult);
    // __PATH of every Win32_Process named explorer.exe, in enumeration order.
    int (*wmi_explorer_paths)(wkspoll_wmi* wmi, std::vector<std::string>* paths, uint32_t* hresult);
    // GetOwner on the process path: User and Domain (each may be absent).
    int (*wmi_get_owner)(wkspoll_wmi* wmi, const std::string& path, std::optional<std::string>* user,
                         std::optional<std::string>* domain, uint32_t* hresult);
    // GetOwnerSid on the process path: Sid.
    int (*wmi_get_owner_sid)(wkspoll_wmi* wmi, const std::string& path, std::string* sid, uint32_t* hresult);
    // LastUseTime of every Win32_UserProfile with that SID (WMI date-time
    // text), in enumeration order.
    int (*wmi_profile_last_use)(wkspoll_wmi* wmi, const std::string& sid, std::vector<std::string>* times,
                                uint32_t* hresult);
};

// Chooses the back end from a specification ("samba", "descfile:<path>").
// Returns 0, or -1 when the text names no back end (the choice stays).
// Service thread at start-up, or tests.
int wkspoll_select(const std::string& spec);

// Applies ZIRK_WKSPOLL_BACKEND when it is set. Returns 0 (unset, or
// applied), or -1 when it names no back end (the choice stays).
int wkspoll_select_from_env();

// The back end in use: the last one selected, "samba" before any choice.
// Any thread.
const wkspoll_backend& wkspoll_get();

// The two back ends (for wkspoll_select and tests).
const wkspoll_backend& wkspoll_samba_backend();
const wkspoll_backend& wkspoll_descfile_backend();
// Path of the description file the descfile back end reads.
void wkspoll_descfile_set_path(const std::string& path);

// Owners of the connections: they close through the back end that opened them.
struct wkspoll_reg_deleter {
    void operator()(wkspoll_reg* r) const
    {
        if (r != nullptr)
            r->close(r);
    }
};
struct wkspoll_wmi_deleter {
    void operator()(wkspoll_wmi* w) const
    {
        if (w != nullptr)
            w->close(w);
    }
};
using wkspoll_reg_ptr = std::unique_ptr<wkspoll_reg, wkspoll_reg_deleter>;
using wkspoll_wmi_ptr = std::unique_ptr<wkspoll_wmi, wkspoll_wmi_deleter>;
