// Workstation polling: ask a workstation which user is logged on at it.
//
// Two callers: the logoff detector (detection mode WORKSTATION-POLL), which
// wants to know whether a stored user is still there, and the appliance
// request server, which asks about an address the table does not know (a
// record with flags 3). A polling job looks by WMI, by the remote registry
// (HKEY_USERS and SID look-up) or through the directory, and then confirms,
// replaces, adds or logs off the user.
//
// The WMI and registry look-ups go through platform/wkspoll (back end chosen
// by ZIRK_WKSPOLL_BACKEND). A workstation that cannot be reached, or that
// shows no user, counts as logged off. When this machine cannot ask at all
// (the back end's tools are missing) the job decides nothing: a detector's
// user is kept with a new expiry, an appliance's request is dropped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "service/userstore/userinfo.h"

// Stores the polling mode (1 WMI, 2 registry, 3 directory) and the account
// used to reach workstations (user may be "DOMAIN\user"), applies
// ZIRK_WKSPOLL_BACKEND, and in WMI mode checks that the back end can serve
// WMI (wrkstpoll_wmi_init). Returns 0, or -1 when WMI cannot be served.
// Service thread, during start-up (tests: any single thread).
int wrkstpoll_init(uint8_t mode, const std::optional<std::string>& user,
                   const std::optional<std::string>& password);

// The WMI part of the set-up: keeps the credentials, checks the back end.
// 0 or -1.
int wrkstpoll_wmi_init(const std::optional<std::string>& user, const std::optional<std::string>& password);

// The polling job (thread pool); the argument is a userinfo record, whose
// ownership passes to the job (see userinfo_to_job). Dispatches on the mode
// to the WMI job, the registry job or the directory job; any other mode only
// frees the record.
void wrkstpoll_workerthread(void* rec);

// The jobs behind it; each takes the record. 0, or -1 when the check failed
// (the record has then been logged off or released).
int wrkstpoll_workerthread_wmi(userinfo_ptr rec);
int wrkstpoll_workerthread_reg(userinfo_ptr rec);

// Applies what a poll found (user and domain) to the record:
//  - flags 3 (appliance's request): the found user is inserted with logon
//    type 1 and announced to that appliance only;
//  - otherwise (detector's record): the same user (ignoring case) is
//    confirmed with a new expiry; another user replaces the stored one (the
//    old one is logged out to every appliance, the new one inserted and
//    announced to every appliance).
// Returns 0 or -1 with rec taken (emptied); -2 when the found domain is not
// the host domain (only detector records), with rec left to the caller.
// Any thread.
int wrkstpoll_handle_logon_req(userinfo_ptr& rec, const std::string& user, const std::optional<std::string>& domain);

// The WMI look-ups on a connected workstation (platform/wkspoll):
// the console user of Win32_ComputerSystem; the owner of an explorer.exe
// (the one named expected_user, else the one whose profile was used last);
// the profile's last use time of a process owner ("" when unknown).
struct wkspoll_wmi;
int wmi_get_computersystem_username(wkspoll_wmi* wmi, std::optional<std::string>* user,
                                    std::optional<std::string>* domain);
int wmi_get_process_username(wkspoll_wmi* wmi, const std::optional<std::string>& expected_user,
                             std::optional<std::string>* user, std::optional<std::string>* domain);
std::string wmi_get_session_time(wkspoll_wmi* wmi, const std::string& path);

// Parses a HKEY_USERS subkey name (already cut at "_Classes") as
// "S-<rev>-<authority>-<sub>..." with 1 to 8 sub-authorities and rebuilds
// its canonical text. Returns true with *sid, false when fewer than three
// fields convert.
bool wrkstpoll_parse_sid(const std::string& name, std::string* sid);

// Component tests only (the service never calls it): the pause between
// connection attempts in milliseconds (default 1000).
void wrkstpoll_set_retry_pause_ms(int ms);
