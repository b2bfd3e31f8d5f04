/*
 * Checks a stored user's workstation by ICMP echo and acts on the answer. A reachable workstation,
 * or a machine that cannot send echoes at all, renews the user's expiry; an unreachable one, or a
 * record with no address, leads to the logoff request by address. Time-out and attempt count are
 * atomics set at start-up and read on each ping, and the status table turns echo failure codes
 * into log text.
 */
#include "service/logoff/wrkstping.h"

#include <atomic>

#include "platform/icmp/icmp.h"
#include "service/core/log.h"
#include "service/core/strutil.h"
#include "service/logoff/logoff_detector.h"
#include "service/logoff/logoff_request.h"
#include "service/userstore/userdb.h"

namespace {

struct wrkstping_settings {
    // Atomic so that jobs on pool threads read the values without a lock while start-up sets them.
    std::atomic<int> timeout_ms {5000};
    std::atomic<int> attempts {3};
};

wrkstping_settings g_settings;

// Longest address text the ping accepts (the 64-byte buffer of the echo
// call, with its terminator).
constexpr size_t PING_ADDRESS_MAX = 63;

// Reachable, or no way to check: the user stays with a new expiry.
void keep_user(userinfo_ptr rec)
{
    // The new expiry is one detection interval from now; for example, now 1000 and interval 600
    // give 1600. The flags go back to valid.
    rec->expire_time = logoff_detector_now() + logoff_detector_get_interval();
    rec->flags = USERINFO_VALID;
    if (userinfo_db_update(*rec) == 0)
        log_message(LOG_DEBUG, "wrkstping_workerthread: userinfo updated\n");
    else
        log_message(LOG_ERROR, "wrkstping_workerthread: userinfo couldnt updated\n");
}

}  // namespace

void wrkstping_set_timeout(int milliseconds) { g_settings.timeout_ms = milliseconds; }

int wrkstping_get_timeout() { return g_settings.timeout_ms; }

void wrkstping_set_attempts(int attempts) { g_settings.attempts = attempts; }

int wrkstping_get_attempts() { return g_settings.attempts; }

const char* wrkstping_status_text(uint32_t code)
{
    static const char* const texts[] = {
        "IP BUFFER TOO SMALL",
        "Destination Network Unreachable",
        "Destination Host Unreachable",
        "Destination Protocol Unreachable",
        "Destination Port Unreachable",
        "NO Resources",
        "BAD OPTION",
        "IP HW ERROR",
        "IP PACKET TOO BIG",
        "Request Timeout",
        "BAD REQUEST",
        "BAD ROUTE",
        "TTL expired in transit",
        "TTL expired in reassembly",
        "IP Parameter Problem",
        "IP Source Quench",
        "IP OPTIONS TOO BIG",
        "BAD DESTINATION",
    };
    // Codes outside the table's range give empty text. The table is indexed from the first status,
    // so its 18 entries must stay in status-code order, from the too-small buffer through the bad
    // destination.
    if (code < ICMP_STATUS_BUF_TOO_SMALL || code > ICMP_STATUS_BAD_DESTINATION)
        return "";
    return texts[code - ICMP_STATUS_BUF_TOO_SMALL];
}

int wrkstping_ping(const std::string& address)
{
    // Over-long text returns 0, not -1, so the job treats the workstation as unreachable and sends
    // the logoff request.
    if (address.size() > PING_ADDRESS_MAX) {
        log_message(LOG_ERROR, "wrkstping_ping: string conversion failed\n");
        return 0;
    }
    log_message(LOG_DEBUG, "wrkstping_ping: Workstation to be Pinged: %s\n", address.c_str());

    // Failing to open the ICMP handle is the only -1 case, because without it nothing can be said
    // about the workstation.
    icmp_handle_ptr h(icmp_open());
    if (!h) {
        log_message(LOG_ERROR, "wrkstping_ping: ICMP Create File faild\n");
        return -1;
    }

    // Text that is no dotted quad becomes the broadcast address, which the
    // echo refuses as a bad destination: every attempt fails and is logged.
    uint32_t dest = 0xFFFFFFFFu;
    if (!str_to_ipv4(address, &dest))
        dest = 0xFFFFFFFFu;

    int timeout = wrkstping_get_timeout();
    // A zero or negative configured time-out becomes 0 ms before the unsigned conversion.
    uint32_t timeout_ms = timeout > 0 ? static_cast<uint32_t>(timeout) : 0;
    int attempts = wrkstping_get_attempts();
    // With 0 or fewer attempts the loop is skipped and 0 is returned. Each failed attempt logs its
    // status text, and the first success returns at once; for example, 3 attempts at 5000 ms block
    // for about 15 s at most.
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        log_message(LOG_DEBUG, "wrkstping_ping: Ping Retry Count: %d\n", attempt);
        uint32_t status = icmp_send_echo(h.get(), dest, timeout_ms);
        if (status == ICMP_STATUS_SUCCESS)
            return 1;
        log_message(LOG_DEBUG, "wrkstping_ping: Ping Error: %s\n", wrkstping_status_text(status));
    }
    return 0;
}

void wrkstping_workerthread(void* arg)
{
    // Takes ownership back from the job argument; a null result ends the job.
    userinfo_ptr rec = userinfo_from_job(arg);
    if (!rec)
        return;

    int reachable = 0;
    // A missing address leaves reachable at 0, so the user falls through to the logoff request.
    if (!rec->wrkst_ip) {
        log_message(LOG_ERROR, "wrkstping_workerthread: Workstation to be Pinged is unknown\n");
    } else {
        reachable = wrkstping_ping(*rec->wrkst_ip);
    }

    if (reachable == 1) {
        // wrkst_ip is dereferenced here and in the -1 branch only when the ping ran, which needs
        // an address.
        log_message(LOG_DEBUG, "wrkstping_workerthread: Workstation '%s' is Reachable\n", rec->wrkst_ip->c_str());
        keep_user(std::move(rec));
        return;
    }
    if (reachable < 0) {
        // This machine cannot ping: that says nothing about the user, who
        // is checked again after the interval instead of being logged off.
        log_message(LOG_ERROR, "wrkstping_workerthread: Workstation '%s' couldn't be checked, user kept\n",
                    rec->wrkst_ip->c_str());
        keep_user(std::move(rec));
        return;
    }

    log_message(LOG_DEBUG, "wrkstping_workerthread: Workstation '%s' is Unreachable\n",
                rec->wrkst_ip.value_or("").c_str());
    // by_address 1 makes the delete match user, domain and workstation address.
    if (wrkstpoll_handle_logoff_req(std::move(rec), 1) != 0)
        log_message(LOG_ERROR, "wrkstping_workerthread: user logoff couldn't handled\n");
}
