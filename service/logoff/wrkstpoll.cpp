/*
 * Polls a workstation for its logged-on user and reconciles the user table with the answer, both
 * for the detector's expired records and for appliance poll requests. wrkstpoll_init stores the
 * mode, the polling back end and the credentials, and wrkstpoll_workerthread dispatches each job
 * by mode to the WMI, registry or directory path. The WMI and registry paths try to connect three
 * times; a local failure keeps the user through cannot_poll, while a remote failure logs the user
 * off. A found account goes to wrkstpoll_handle_logon_req, which confirms the user, or replaces
 * the old user with the new one, or inserts an appliance's user.
 */
#include "service/logoff/wrkstpoll.h"

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/wkspoll/wkspoll.h"
#include "service/agent/dca_filter.h"
#include "service/agent/dca_pipeline.h"
#include "service/agent/dca_lists.h"
#include "service/appliance/ferrow_update_queue.h"
#include "service/core/config.h"
#include "service/core/log.h"
#include "service/core/strutil.h"
#include "service/logoff/logoff_detector.h"
#include "service/logoff/logoff_request.h"
#include "service/userstore/userdb.h"

namespace {

// Connect attempts per poll. A workstation that never answers costs three connect time-outs plus
// two retry pauses.
constexpr int CONNECT_ATTEMPTS = 3;
constexpr int RETRY_PAUSE_MS = 1000;
// The namespace text is cut to this length, and it is used only in log lines.
constexpr size_t WMI_NAMESPACE_MAX = 255;

// Shared by all jobs. Mode and retry pause are atomics, and the credentials are read or written
// only under cred_lock.
struct wrkstpoll_state {
    std::atomic<uint8_t> mode {POLLING_MODE_REGISTRY};
    std::mutex cred_lock;  // the credentials are set at start-up, read by jobs
    wkspoll_credentials cred;
    std::atomic<int> retry_pause_ms {RETRY_PAUSE_MS};
};

wrkstpoll_state& state()
{
    // Created on first use and never deleted, like the detector's state.
    static wrkstpoll_state* s = new wrkstpoll_state;
    return *s;
}

// Returns a copy taken under the lock, so a job works with one stable pair even if start-up stores
// new credentials afterwards.
wkspoll_credentials credentials()
{
    wrkstpoll_state& s = state();
    std::lock_guard<std::mutex> g(s.cred_lock);
    return s.cred;
}

void retry_pause() { std::this_thread::sleep_for(std::chrono::milliseconds(state().retry_pause_ms.load())); }

const char* text_or_null(const std::optional<std::string>& s) { return s ? s->c_str() : "NULL"; }

// New user found by polling: times and logon type.
void wrkstpoll_init_userinfo_common(userinfo& rec)
{
    // The record expires one detection interval after it is created, and the logon type is fixed
    // at 1 for users found by polling.
    rec.create_time = logoff_detector_now();
    rec.expire_time = rec.create_time + logoff_detector_get_interval();
    rec.logon_type = 1;
    log_message(LOG_DEBUG, "wrkstpoll_init_userinfo_common: CreateTime: %ld\n", static_cast<long>(rec.create_time));
    log_message(LOG_DEBUG, "wrkstpoll_init_userinfo_common: ExpireTime: %ld\n", static_cast<long>(rec.expire_time));
    log_message(LOG_DEBUG, "wrkstpoll_init_userinfo_common: LogonType: %ld\n", static_cast<long>(rec.logon_type));
}

// The logon filters, in their fixed order. true when the record is dropped.
bool logon_filtered(const userinfo& rec)
{
    // The filters run in order: user name, login IP list, login network, well-known accounts,
    // domain name, and the first hit drops the record. The list filters report a hit as 1, but the
    // network filters report it as 0.
    if (dca_filter_by_username(rec) == 1)
        return true;
    if (dca_filter_by_ip(rec, DCA_IPLIST_LOGIN) == 1)
        return true;
    if (rec.wrkst_ip && dca_filter_by_login_authnet(*rec.wrkst_ip) == 0)
        return true;
    if (dca_filter_wellknown(rec) == 1)
        return true;
    return dca_filter_by_domainname(rec) == 1;
}

bool logon_ip_excluded(const std::string& ip, const userinfo& rec)
{
    // Login exclusions: the login IP list or the login network. The WMI job checks this before
    // connecting, so an excluded workstation is never polled.
    return dca_filter_by_ip(rec, DCA_IPLIST_LOGIN) == 1 || dca_filter_by_login_authnet(ip) == 0;
}

bool logoff_ip_excluded(const std::string& ip, const userinfo& rec)
{
    // Logoff exclusions, also checked by the WMI job before connecting.
    return dca_filter_by_ip(rec, DCA_IPLIST_LOGOFF) == 1 || dca_filter_by_logoff_authnet(ip) == 0;
}

// This machine cannot poll (the back end's tools are missing): nothing is
// known about the workstation. A detector's user stays, with a new expiry,
// and is checked again after the interval; an appliance's request is
// dropped. Returns -1.
int cannot_poll(userinfo_ptr rec)
{
    log_message(LOG_ERROR, "wrkstpoll_cannot_poll: workstation '%s' couldn't be polled from this machine\n",
                rec->wrkst_ip.value_or("").c_str());
    // An appliance poll request has no row to renew, so it only returns -1. A detector record gets
    // now plus the interval and valid flags, as after a reachable ping.
    if (rec->flags == USERINFO_POLL_REQUEST)
        return -1;
    rec->expire_time = logoff_detector_now() + logoff_detector_get_interval();
    rec->flags = USERINFO_VALID;
    if (userinfo_db_update(*rec) != 0)
        log_message(LOG_ERROR, "wrkstpoll_cannot_poll: userinfo couldn't updated\n");
    return -1;
}

// The directory polling job belongs to the directory agent, which this
// build does not have yet; this is the one call it replaces.
void wrkstpoll_directory_job(userinfo_ptr rec)
{
    // The record is released with no table or queue change.
    log_message(LOG_NOTICE, "wrkstpoll_workerthread: directory polling is not available in this build\n");
    rec.reset();
}

// Splits "DOMAIN\user" (domain before the first backslash, user after the
// last one).
bool split_account(const std::string& text, std::optional<std::string>* user, std::optional<std::string>* domain)
{
    size_t first = text.find('\\');
    if (first == std::string::npos)
        return false;
    *domain = text.substr(0, first);
    *user = text.substr(text.rfind('\\') + 1);
    return true;
}

}  // namespace

int wrkstpoll_wmi_init(const std::optional<std::string>& user, const std::optional<std::string>& password)
{
    uint32_t error = 0;
    // Only checks that the back end offers WMI. On success it stores the credentials under the
    // lock, the same pair wrkstpoll_init already stored.
    if (wkspoll_get().wmi_available(&error) != WKSPOLL_OK) {
        log_message(LOG_ERROR, "wrkstpoll_wmi_init: COM Initialization failed: 0x%x\n", error);
        return -1;
    }
    wrkstpoll_state& s = state();
    std::lock_guard<std::mutex> g(s.cred_lock);
    s.cred.user = user;
    s.cred.password = password;
    return 0;
}

int wrkstpoll_init(uint8_t mode, const std::optional<std::string>& user, const std::optional<std::string>& password)
{
    wrkstpoll_state& s = state();
    s.mode = mode;
    log_message(LOG_MSG, "wrkstpoll_init: polling mode: %d\n", mode);

    // A non-zero result means the environment variable named no known back end; the default stays
    // selected and its name is logged.
    if (wkspoll_select_from_env() != 0)
        log_message(LOG_ERROR, "wrkstpoll_init: ZIRK_WKSPOLL_BACKEND names no polling back end, '%s' used\n",
                    wkspoll_get().name);
    log_message(LOG_INFO, "wrkstpoll_init: polling back end: %s\n", wkspoll_get().name);

    {
        std::lock_guard<std::mutex> g(s.cred_lock);
        s.cred.user = user;
        s.cred.password = password;
    }

    // WMI must be available when it is chosen, so its failure fails init. A missing registry
    // client is only logged; registry jobs later meet it again through reg_available and keep
    // their users through cannot_poll.
    if (mode == POLLING_MODE_WMI) {
        if (wrkstpoll_wmi_init(user, password) != 0) {
            log_message(LOG_ERROR, "wrkstpoll_init: WMI Initialization failed\n");
            return -1;
        }
    } else if (mode == POLLING_MODE_REGISTRY) {
        uint32_t error = 0;
        if (wkspoll_get().reg_available(&error) != WKSPOLL_OK)
            log_message(LOG_ERROR, "wrkstpoll_init: remote registry client tools not available: %u\n", error);
    }
    return 0;
}

void wrkstpoll_workerthread(void* arg)
{
    userinfo_ptr rec = userinfo_from_job(arg);
    if (!rec)
        return;
    // LDAP goes to the directory stub. Any other mode value ends the job with the record
    // unchecked.
    switch (state().mode.load()) {
    case POLLING_MODE_WMI:
        wrkstpoll_workerthread_wmi(std::move(rec));
        break;
    case POLLING_MODE_REGISTRY:
        wrkstpoll_workerthread_reg(std::move(rec));
        break;
    case POLLING_MODE_LDAP:
        wrkstpoll_directory_job(std::move(rec));
        break;
    default:
        break;
    }
}

// ---- WMI ----

int wmi_get_computersystem_username(wkspoll_wmi* wmi, std::optional<std::string>* user,
                                    std::optional<std::string>* domain)
{
    std::optional<std::string> username;
    uint32_t hr = 0;
    // A result of 1 from the back end fails without a log line here. Any other non-OK result, or
    // an absent user, is logged as no console user.
    int rc = wkspoll_get().wmi_console_user(wmi, &username, &hr);
    if (rc == 1)
        return -1;
    if (rc != WKSPOLL_OK || !username) {
        log_message(LOG_DEBUG, "wmi_get_computersystem_username: no logged in user found in Win32_ComputerSystem 0x%x",
                    hr);
        return -1;
    }
    if (!split_account(*username, user, domain))
        return -1;
    log_message(LOG_DEBUG, "wmi_get_computersystem_username: found user '%s\\%s'", (*domain)->c_str(),
                (*user)->c_str());
    return 0;
}

// Maps a process to its owner's SID, then to the last-use times of that SID's profiles. Any
// failure, or no profile, gives empty text, which compares below every non-empty time.
std::string wmi_get_session_time(wkspoll_wmi* wmi, const std::string& path)
{
    const wkspoll_backend& be = wkspoll_get();
    std::string sid;
    uint32_t hr = 0;
    if (be.wmi_get_owner_sid(wmi, path, &sid, &hr) != WKSPOLL_OK)
        return std::string();
    std::vector<std::string> times;
    if (be.wmi_profile_last_use(wmi, sid, &times, &hr) != WKSPOLL_OK || times.empty())
        return std::string();
    if (times.size() > 1)
        log_message(LOG_DEBUG, "wmi_get_session_time: %lu profiles returned for SID %s - using first one",
                    static_cast<unsigned long>(times.size()), sid.c_str());
    return times[0];
}

// Searches the explorer processes for an owner. With expected_user set, the last process owned by
// exactly that name (case-sensitive here) wins. Without it, the owner whose profile was used last
// wins, and on equal times the later process wins.
int wmi_get_process_username(wkspoll_wmi* wmi, const std::optional<std::string>& expected_user,
                             std::optional<std::string>* user, std::optional<std::string>* domain)
{
    const wkspoll_backend& be = wkspoll_get();
    std::vector<std::string> paths;
    uint32_t hr = 0;
    if (be.wmi_explorer_paths(wmi, &paths, &hr) != WKSPOLL_OK)
        return -1;

    bool found = false;
    std::string found_time;
    for (const std::string& path : paths) {
        std::optional<std::string> owner, owner_domain;
        // Owners that fail to resolve, or differ from the expected user, are skipped before any
        // time lookup.
        if (be.wmi_get_owner(wmi, path, &owner, &owner_domain, &hr) != WKSPOLL_OK || !owner) {
            log_message(LOG_DEBUG, "wmi_get_process_username: no User could be extracted, skipping to next one");
            continue;
        }
        if (expected_user && *owner != *expected_user) {
            log_message(LOG_DEBUG, "wmi_get_process_username: user '%s' is not who we're looking for", owner->c_str());
            continue;
        }
        std::string time;
        if (!expected_user) {
            time = wmi_get_session_time(wmi, path);
            // WMI times are fixed-width texts: the larger one is the later.
            if (found && time < found_time) {
                log_message(LOG_DEBUG, "wmi_get_process_username: skipping '%s\\%s'; last used %s",
                            owner_domain.value_or("").c_str(), owner->c_str(), time.c_str());
                continue;
            }
        }
        *user = owner;
        *domain = owner_domain;
        // found_time stays empty when expected_user is set, so the final log line shows no time.
        found_time = time;
        found = true;
    }
    if (!found)
        return -1;
    log_message(LOG_DEBUG, "wmi_get_process_username: found user '%s\\%s' (%s)", domain->value_or("").c_str(),
                user->value_or("").c_str(), found_time.c_str());
    return 0;
}

int wrkstpoll_workerthread_wmi(userinfo_ptr rec)
{
    // Exclusions come first: an address on the login or logoff exclusion list or network returns
    // 0, and the record is never polled.
    if (rec->wrkst_ip) {
        const std::string& ip = *rec->wrkst_ip;
        if (logon_ip_excluded(ip, *rec)) {
            log_message(LOG_DEBUG, "wrkstpoll_workerthread_wmi: IP %s found in login exclusion list, filtered out \n",
                        ip.c_str());
            return 0;
        }
        if (logoff_ip_excluded(ip, *rec)) {
            log_message(LOG_DEBUG, "wrkstpoll_workerthread_wmi: IP %s found in logout exclusion list, filtered out\n",
                        ip.c_str());
            return 0;
        }
    }
    // Without an address the user cannot be polled at all and goes straight to the logoff request.
    if (!rec->wrkst_ip) {
        log_message(LOG_ERROR, "wrkstpoll_workerthread_wmi: Workstation to be Polled is unknown\n");
        wrkstpoll_handle_logoff_req(std::move(rec), 1);
        return -1;
    }
    const std::string ip = *rec->wrkst_ip;
    // The namespace names the target only in log lines; the connect call takes the bare address.
    std::string ns = std::string("\\\\") + ip + "\\root\\cimv2";
    if (ns.size() > WMI_NAMESPACE_MAX)
        ns.resize(WMI_NAMESPACE_MAX);

    const wkspoll_backend& be = wkspoll_get();
    uint32_t hr = 0;
    // Without WMI on this machine, a poll says nothing about the workstation, so the user is kept
    // through cannot_poll.
    if (be.wmi_available(&hr) != WKSPOLL_OK) {
        log_message(LOG_ERROR, "wrkstpoll_workerthread_wmi: IWbemLocator Object Creation failed: 0x%x\n", hr);
        return cannot_poll(std::move(rec));
    }

    wkspoll_credentials cred = credentials();
    wkspoll_wmi_ptr wmi;
    for (int attempt = 1; attempt <= CONNECT_ATTEMPTS; ++attempt) {
        log_message(LOG_DEBUG, "wrkstpoll_workerthread_wmi: connecting to WMI Namespace '%s'\n", ns.c_str());
        wkspoll_wmi* w = nullptr;
        int rc = be.wmi_connect(ip, &cred, &w, &hr);
        // A remote result with the local-credentials code repeats the same attempt with no
        // credentials.
        if (rc == WKSPOLL_REMOTE && hr == WKSPOLL_HR_WBEM_LOCAL_CREDENTIALS) {
            log_message(LOG_DEBUG, "wrkstpoll_workerthread_wmi: connecting to Local Namespace.... \n");
            rc = be.wmi_connect(ip, nullptr, &w, &hr);
        }
        if (rc == WKSPOLL_OK) {
            wmi.reset(w);
            break;
        }
        log_message(LOG_ERROR, "wrkstpoll_workerthread_wmi: couldnt connected to WMI Namespace '%s': 0x%x\n",
                    ns.c_str(), hr);
        // A local failure means this machine cannot poll, so there are no more attempts. Remote
        // failures wait retry_pause_ms between attempts, with no wait after the last one.
        if (rc == WKSPOLL_LOCAL)
            return cannot_poll(std::move(rec));
        if (attempt < CONNECT_ATTEMPTS)
            retry_pause();
    }
    // Three failed remote connects mean the workstation is taken as gone and the user is logged
    // off.
    if (!wmi) {
        log_message(LOG_ERROR, "wrkstpoll_workerthread_wmi: WMI Namespace Connect Retry Exceeded for '%s'\n",
                    ns.c_str());
        if (wrkstpoll_handle_logoff_req(std::move(rec), 1) != 0)
            log_message(LOG_ERROR, "wrkstpoll_workerthread_wmi: User Logout event couldn't handled\n");
        return -1;
    }

    std::optional<std::string> user, domain;
    // The console user is tried first. If it fails, or lacks either part, the process owner search
    // runs, looking for the stored user when the record has one.
    if (wmi_get_computersystem_username(wmi.get(), &user, &domain) != 0 || !user || !domain) {
        log_message(LOG_DEBUG, "wrkstpoll_workerthread_wmi: User %p Domain %p",
                    user ? static_cast<const void*>(user->c_str()) : nullptr,
                    domain ? static_cast<const void*>(domain->c_str()) : nullptr);
        user.reset();
        domain.reset();
        if (rec->user)
            log_message(LOG_DEBUG, "wrkstpoll_workerthread_wmi: trying to find user '%s'", rec->user->c_str());
        else
            log_message(LOG_DEBUG, "wrkstpoll_workerthread_wmi: trying to find current user on %s", ip.c_str());
        wmi_get_process_username(wmi.get(), rec->user, &user, &domain);
    }
    log_message(LOG_DEBUG, "wrkstpoll_workerthread_wmi: User %s Domain %s", text_or_null(user), text_or_null(domain));
    // The connection is released before any table or queue work.
    wmi.reset();

    int result = 0;
    // No user found, or a user other than the stored one (compared case-insensitively), leads to a
    // logoff. For an appliance poll request the logoff call returns 0 and changes nothing.
    if (!user || !domain || (rec->user && !str_iequal(*rec->user, *user))) {
        result = wrkstpoll_handle_logoff_req(std::move(rec), 1);
    } else {
        log_message(LOG_DEBUG, "wrkstpoll_workerthread_wmi: logging on user '%s\\%s' on '%s'", domain->c_str(),
                    user->c_str(), ip.c_str());
        int rc = wrkstpoll_handle_logon_req(rec, *user, domain);
        // -2 is the logon handler's unknown-domain result: the new user cannot be stored, so the
        // previous user is logged off instead.
        if (rc == -2) {
            log_message(LOG_ERROR, "wrkstpoll_workerthread_wmi: could not handle user logon event");
            log_message(LOG_ERROR, "wrkstpoll_workerthread_wmi: new user is on unknown domain: '%s'", domain->c_str());
            log_message(LOG_ERROR, "wrkstpoll_workerthread_wmi: logging-off previous user '%s\\%s",
                        rec->domain.value_or("").c_str(), rec->user.value_or("").c_str());
            result = wrkstpoll_handle_logoff_req(std::move(rec), 1);
        } else if (rc < 0) {
            log_message(LOG_ERROR, "wrkstpoll_workerthread_wmi: could not handle user logon event");
            return -1;
        } else {
            return 0;
        }
    }
    if (result != 0) {
        log_message(LOG_ERROR, "wrkstpoll_workerthread_wmi: User Logout event couldn't handled\n");
        return -1;
    }
    return 0;
}

// ---- registry ----

bool wrkstpoll_parse_sid(const std::string& name, std::string* sid)
{
    // Fields: revision, identifier authority, up to 8 sub-authorities. The
    // authority is read as decimal (the textual SID form; "0x" marks hex
    // for values of 2^32 and above).
    unsigned revision = 0;
    unsigned long long authority = 0;
    unsigned long sub[8] = {};
    int pos = 0;
    // %n records how far the prefix matched. The count check rejects text without "S-", and pos 0
    // means the dash after the revision was missing.
    if (sscanf(name.c_str(), "S-%u-%n", &revision, &pos) != 1 || pos == 0)
        return false;
    const char* p = name.c_str() + pos;
    char* end = nullptr;
    // Base 0 lets strtoull read decimal, or hex after 0x; authorities wider than 48 bits are
    // rejected.
    authority = strtoull(p, &end, 0);
    if (end == p || authority > 0xFFFFFFFFFFFFull)
        return false;
    int count = 0;
    p = end;
    // Up to eight sub-authorities are read. A non-number or a value wider than 32 bits stops the
    // scan, and at least one sub-authority is required.
    while (count < 8 && *p == '-') {
        const char* start = p + 1;
        unsigned long v = strtoul(start, &end, 10);
        if (end == start || v > 0xFFFFFFFFul)
            break;
        sub[count++] = v;
        p = end;
    }
    if (count < 1)
        return false;
    // Appended piece by piece: GCC 12 at -O3 reports a false overlap for
    // "-" + std::to_string(...).
    std::string text = "S-";
    // The text is rebuilt from the parsed numbers, so anything after the last accepted
    // sub-authority is dropped. For example, S-1-5-21-7-8-9-1001x gives S-1-5-21-7-8-9-1001.
    text += std::to_string(revision);
    text += '-';
    // Authorities wider than 32 bits are written as 0x plus 12 upper-case hex digits, and smaller
    // ones in decimal.
    if (authority > 0xFFFFFFFFull) {
        char buf[32];
        snprintf(buf, sizeof buf, "0x%012llX", authority);
        text += buf;
    } else {
        text += std::to_string(authority);
    }
    for (int i = 0; i < count; ++i) {
        text += '-';
        text += std::to_string(sub[i]);
    }
    *sid = text;
    return true;
}

// Registry path: the first SID_Classes hive key that resolves to a user or domain account is taken
// as the logged-on user.
int wrkstpoll_workerthread_reg(userinfo_ptr rec)
{
    if (!rec->wrkst_ip) {
        log_message(LOG_ERROR, "wrkstpoll_workerthread_reg: Workstation to be Polled is unknown\n");
        wrkstpoll_handle_logoff_req(std::move(rec), 1);
        return -1;
    }
    const std::string ip = *rec->wrkst_ip;
    const std::string target = "\\\\" + ip;
    const wkspoll_backend& be = wkspoll_get();
    const wkspoll_credentials cred = credentials();

    uint32_t error = 0;
    // Without the remote registry client on this machine, the user is kept through cannot_poll.
    if (be.reg_available(&error) != WKSPOLL_OK) {
        log_message(LOG_ERROR, "wrkstpoll_workerthread_reg: Registry Connect failed for '%s': %d\n", target.c_str(),
                    static_cast<int>(error));
        return cannot_poll(std::move(rec));
    }

    wkspoll_reg_ptr reg;
    for (int attempt = 1; attempt <= CONNECT_ATTEMPTS; ++attempt) {
        log_message(LOG_DEBUG, "wrkstpoll_workerthread_reg: Connecting to Registry of '%s'\n", target.c_str());
        wkspoll_reg* r = nullptr;
        int rc = be.reg_connect(ip, cred, &r, &error);
        if (rc == WKSPOLL_OK) {
            reg.reset(r);
            break;
        }
        log_message(LOG_ERROR, "wrkstpoll_workerthread_reg: Registry Connect failed for '%s': %d\n", target.c_str(),
                    static_cast<int>(error));
        if (rc == WKSPOLL_LOCAL)
            return cannot_poll(std::move(rec));
        if (attempt < CONNECT_ATTEMPTS)
            retry_pause();
    }
    if (!reg) {
        log_message(LOG_ERROR, "wrkstpoll_workerthread_reg: Registry Connect Retry Exceeded for '%s'\n",
                    target.c_str());
        wrkstpoll_handle_logoff_req(std::move(rec), 1);
        return -1;
    }

    bool found = false;
    std::string name;
    // Enumeration runs until the back end reports a failure, which includes the end of the keys.
    // For example, S-1-5-21-7-8-9-1001_Classes is cut to S-1-5-21-7-8-9-1001 and parsed, while
    // .default and keys without _Classes are skipped.
    for (uint32_t index = 0; be.reg_enum_key(reg.get(), index, &name, &error) == WKSPOLL_OK; ++index) {
        if (str_iequal(name, ".default"))
            continue;
        size_t cut = name.find("_Classes");
        if (cut == std::string::npos)
            continue;
        name.resize(cut);
        log_message(LOG_DEBUG, "wrkstpoll_workerthread_reg: Selected SubKeyName: %s\n", name.c_str());

        std::string sid;
        if (!wrkstpoll_parse_sid(name, &sid))
            continue;
        wkspoll_account acct;
        if (be.reg_lookup_sid(reg.get(), sid, &acct, &error) != WKSPOLL_OK) {
            log_message(LOG_ERROR, "wrkstpoll_workerthread_reg: Lookup Account Name failed\n");
            continue;
        }
        // Only user and domain account types count; other SIDs are passed over.
        if (acct.type != WKSPOLL_SIDTYPE_USER && acct.type != WKSPOLL_SIDTYPE_DOMAIN)
            continue;

        found = true;
        log_message(LOG_DEBUG, "wrkstpoll_workerthread_reg: Logged-In USER: '%s' on '%s'\n", acct.name.c_str(),
                    ip.c_str());
        // Only the first matching account is handled. Any negative logon result, including -2,
        // returns -1 without a logoff.
        if (wrkstpoll_handle_logon_req(rec, acct.name, acct.domain) < 0) {
            log_message(LOG_ERROR, "wrkstpoll_workerthread_reg: user logon event couldn't handled\n");
            return -1;
        }
        break;
    }
    reg.reset();

    // No user hive found means nobody is logged on, so the stored user is logged off after the
    // connection is released.
    if (!found && wrkstpoll_handle_logoff_req(std::move(rec), 1) != 0) {
        log_message(LOG_ERROR, "wrkstpoll_workerthread_reg: user logout event couldn't handled\n");
        return -1;
    }
    return 0;
}

// ---- what a poll found ----

int wrkstpoll_handle_logon_req(userinfo_ptr& rec, const std::string& user, const std::optional<std::string>& domain)
{
    // Appliance request: the found user fills the record (times, names), must pass the logon
    // filters and the FQDN domain step, and is then inserted and queued with the logon flag. A
    // filtered record is released and counts as success.
    if (rec->flags == USERINFO_POLL_REQUEST) {
        log_message(LOG_DEBUG, "wrkstpoll_handle_logon_req: Request received from Ferrow\n");
        wrkstpoll_init_userinfo_common(*rec);
        rec->user = tsso_string_dup_w(user);
        rec->domain = domain ? std::optional<std::string>(tsso_string_dup_w(*domain)) : std::nullopt;
        if (logon_filtered(*rec)) {
            rec.reset();
            return 0;
        }
        dca_set_fqdn_domain(*rec);
        if (userinfo_db_insert(*rec) < 0) {
            log_message(LOG_ERROR, "wrkstpoll_handle_logon_req: new userinfo couldnt added\n");
            rec.reset();
            return -1;
        }
        log_message(LOG_DEBUG, "wrkstpoll_handle_logon_req: new userinfo added\n");
        rec->flags = USERINFO_LOGON;
        // The record keeps its ferrow_node: only the asking appliance is told.
        if (ferrow_update_queue_enqueue(rec) != 0) {
            log_message(LOG_ERROR,
                        "wrkstpoll_handle_logon_req: user logon request couldnt enqueued to Ferrow Update Queue\n");
            rec.reset();
            return -1;
        }
        log_message(LOG_DEBUG, "wrkstpoll_handle_logon_req: user logon request enqueued to Ferrow Update Queue\n");
        return 0;
    }

    log_message(LOG_DEBUG, "wrkstpoll_handle_logon_req: Request received from Logoff Detector\n");
    // Only the host domain is known: the found domain must be its NetBIOS
    // name, and the stored users carry its fully qualified name.
    const std::optional<std::string>& netbios = dca_hostdomain();
    const std::optional<std::string>& fqdn = dca_hostdomain_fqdn();
    // For a detector record, both host domain names must be known and the found domain must equal
    // the NetBIOS name (case-insensitive). Otherwise -2 tells the WMI caller to log the previous
    // user off.
    if (!domain || !netbios || !fqdn || !str_iequal(*domain, *netbios)) {
        log_message(LOG_ERROR, "wrkstpoll_handle_logon_req: couldnt get domain name(FQDN)\n");
        return -2;
    }

    // Same user: names compared case-insensitively, and a stored domain must equal the FQDN. For
    // example, stored DOM.LOCAL with found DOM, NetBIOS DOM and FQDN DOM.LOCAL counts as the same
    // user, and the row is renewed for one more interval.
    if (rec->user && str_iequal(*rec->user, user) && (!rec->domain || str_iequal(*rec->domain, *fqdn))) {
        log_message(LOG_DEBUG, "wrkstpoll_handle_logon_req: same user still loggedon\n");
        rec->expire_time = logoff_detector_now() + logoff_detector_get_interval();
        rec->flags = USERINFO_VALID;
        int rc = userinfo_db_update(*rec);
        // The record is released before the result is checked, so both outcomes leave rec empty.
        rec.reset();
        if (rc != 0) {
            log_message(LOG_ERROR, "wrkstpoll_handle_logon_req: userinfo couldn't updated\n");
            return -1;
        }
        log_message(LOG_DEBUG, "wrkstpoll_handle_logon_req: userinfo updated\n");
        return 0;
    }

    log_message(LOG_DEBUG, "wrkstpoll_handle_logon_req: loggedon user '%s\\%s' changed to '%s\\%s'\n",
                rec->domain.value_or("").c_str(), rec->user.value_or("").c_str(), fqdn->c_str(), user.c_str());
    // The address is saved before rec goes to the queue, because the new user takes it over.
    std::optional<std::string> ip = rec->wrkst_ip;
    // Different user: the old row, matched by address, is deleted and queued as a logout before
    // the new user is added. A failure at either step returns -1 and adds no new user.
    if (userinfo_db_delete(*rec, 1) != 0) {
        log_message(LOG_ERROR, "wrkstpoll_handle_logon_req: previous user couldn't removed\n");
        rec.reset();
        return -1;
    }
    log_message(LOG_DEBUG, "wrkstpoll_handle_logon_req: previous user '%s\\%s' removed\n",
                rec->domain.value_or("").c_str(), rec->user.value_or("").c_str());
    rec->flags = USERINFO_LOGOUT;
    if (ferrow_update_queue_enqueue(rec) != 0) {
        log_message(LOG_ERROR, "wrkstpoll_handle_logon_req: previous user's logout request couldnt enqueued to "
                               "Ferrow Update Queue\n");
        rec.reset();
        return -1;
    }
    log_message(LOG_DEBUG,
                "wrkstpoll_handle_logon_req: previous user's logout request enqueued to Ferrow Update Queue\n");

    // The new user gets a fresh record with the FQDN as domain and the old workstation address. If
    // the logon filters drop it, the workstation is left with no stored user and 0 is returned.
    userinfo_ptr nrec = userdb_allocate_userinfo();
    if (!nrec)
        return -1;
    wrkstpoll_init_userinfo_common(*nrec);
    nrec->user = tsso_string_dup_w(user);
    nrec->domain = tsso_string_dup_w(*fqdn);
    nrec->wrkst_ip = ip;
    if (logon_filtered(*nrec))
        return 0;
    dca_set_fqdn_domain(*nrec);
    int rc = userinfo_db_insert(*nrec);
    if (rc < 0) {
        log_message(LOG_ERROR, "wrkstpoll_handle_logon_req: new user couldn't added\n");
        return -1;
    }
    // An insert result of 1 means a matching row already existed, so nothing is queued.
    if (rc == 1) {
        log_message(LOG_DEBUG, "wrkstpoll_handle_logon_req: matching userinfo found\n");
        return 0;
    }
    log_message(LOG_DEBUG, "wrkstpoll_handle_logon_req: new user '%s\\%s' added\n", nrec->domain.value_or("").c_str(),
                nrec->user.value_or("").c_str());
    nrec->flags = USERINFO_LOGON;
    if (ferrow_update_queue_enqueue(nrec) != 0) {
        log_message(LOG_ERROR, "wrkstpoll_handle_logon_req:  new user's logon request couldn't enqueued to Ferrow "
                               "Update Queue\n");
        return -1;
    }
    log_message(LOG_DEBUG, "wrkstpoll_handle_logon_req: new user's logon request enqueued to Ferrow Update Queue\n");
    return 0;
}

// Changes the pause between connect attempts for every later job; the default is 1000 ms.
void wrkstpoll_set_retry_pause_ms(int ms) { state().retry_pause_ms = ms; }
