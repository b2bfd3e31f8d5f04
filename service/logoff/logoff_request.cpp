/*
 * Carries out one logoff request. Poll requests and excluded addresses are skipped; otherwise the
 * user row is deleted, and only then is the record marked as a logout and handed to the appliance
 * update queue. The helpers keep the empty-text fallback for logging and the two exclusion tests
 * in one place.
 */
#include "service/logoff/logoff_request.h"

#include "service/agent/dca_filter.h"
#include "service/appliance/ferrow_update_queue.h"
#include "service/core/log.h"
#include "service/userstore/userdb.h"

namespace {

const char* text_or_empty(const std::optional<std::string>& v)
{
    return v ? v->c_str() : "";
}

// Excluded when the IP-list filter reports 1, or when the logoff network filter reports 0 for the
// workstation address. A record without an address is checked against the list only.
bool excluded_from_logoff(const userinfo& rec)
{
    if (dca_filter_by_ip(rec, DCA_IPLIST_LOGOFF) == 1)
        return true;
    return rec.wrkst_ip && dca_filter_by_logoff_authnet(*rec.wrkst_ip) == 0;
}

} // namespace

int wrkstpoll_handle_logoff_req(userinfo_ptr rec, int by_address)
{
    if (!rec) {
        log_message(LOG_ERROR, "wrkstpoll_handle_logoff_req: Invalid Input Parameters\n");
        return -1;
    }
    // A poll request needs no logoff, so it returns 0 without touching the table or the queue.
    if (rec->flags == USERINFO_POLL_REQUEST) {
        log_message(LOG_DEBUG, "wrkstpoll_handle_logoff_req: Request received from Ferrow\n");
        return 0;
    }
    log_message(LOG_DEBUG, "wrkstpoll_handle_logoff_req: Request received from Logoff Detector\n");
    if (excluded_from_logoff(*rec)) {
        log_message_narrow(LOG_INFO, "\nwrkstpoll_handle_logoff_req: IP %s found in exclusion list",
            text_or_empty(rec->wrkst_ip));
        return 0;
    }
    // The delete must succeed before the flag changes, so a failed delete never queues a logout.
    if (userinfo_db_delete(*rec, by_address) != 0) {
        log_message(LOG_ERROR, "wrkstpoll_handle_logoff_req: user '%s\\%s' couldn't removed\n",
            text_or_empty(rec->domain), text_or_empty(rec->user));
        return -1;
    }
    log_message(LOG_INFO, "wrkstpoll_handle_logoff_req: user '%s\\%s' removed\n",
        text_or_empty(rec->domain), text_or_empty(rec->user));
    rec->flags = USERINFO_LOGOUT;
    if (ferrow_update_queue_enqueue(rec) != 0) {
        log_message(LOG_ERROR,
            "wrkstpoll_handle_logoff_req: user's logout request couldnt enqueued to Ferrow Update "
            "Queue\n");
        return -1;
    }
    log_message(LOG_INFO,
        "wrkstpoll_handle_logoff_req: user's logout request enqueued to Ferrow Update Queue\n");
    return 0;
}
