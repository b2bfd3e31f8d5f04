/*
 * Runs the logoff check loop on a thread-pool task: it selects expired user rows in batches,
 * filters each record and submits the rest as check jobs, pausing between batches and resting for
 * the interval after an empty round. Mode, interval, stop flag and the test hooks for sleep, clock
 * and job all live in one process-wide state object of atomics, so init, stop and the getters can
 * run on any thread while the loop reads them. logoff_detector_init must run before the loop,
 * since the mode picks the job and init resets the stop event. logoff_detector_stop sets both the
 * flag and the event, so a real pause waiting on the event returns early.
 */
#include "service/logoff/logoff_detector.h"

#include <algorithm>
#include <atomic>
#include <ctime>

#include "platform/event/event.h"
#include "service/agent/dca_filter.h"
#include "service/appliance/sso_client.h"
#include "service/core/config.h"
#include "service/core/log.h"
#include "service/core/threadpool.h"
#include "service/logoff/wrkstping.h"
#include "service/logoff/wrkstpoll.h"
#include "service/userstore/userdb.h"

namespace {

// Every field is atomic because the loop, the check jobs and the controlling thread read and write
// them without a lock; these defaults hold until logoff_detector_init.
struct detector_state {
    std::atomic<uint8_t> mode {DETECTION_MODE_PING};
    std::atomic<uint16_t> interval {LOGOFF_DETECTOR_DEFAULT_INTERVAL};
    std::atomic<logoff_detector_sleep_fn> sleep_fn {nullptr};
    std::atomic<logoff_detector_clock_fn> clock_fn {nullptr};
    std::atomic<logoff_detector_job_fn> job_fn {nullptr};
    std::atomic<bool> stop {false};
    // Cuts a real pause short on stop; created once, lives with the process.
    platform_event_ptr stop_event = event_create(true, false);
};

detector_state& state()
{
    // Allocated on first use and never deleted, so its destructor never runs at process exit.
    static detector_state* s = new detector_state;
    return *s;
}

// A test sleep hook, when set, replaces the wait entirely. Otherwise the wait is on the stop event
// with a time-out in milliseconds, so logoff_detector_stop ends it early; for example 5 seconds
// waits up to 5000 ms.
void pause_seconds(int seconds)
{
    detector_state& s = state();
    if (logoff_detector_sleep_fn fn = s.sleep_fn.load())
        fn(seconds);
    else
        event_wait(s.stop_event.get(), seconds * 1000);
}

// Chosen once per batch. A test job hook wins; otherwise mode 2 (workstation poll) gives the
// polling job and every other mode value gives the ping job.
threadpool_fn check_job()
{
    detector_state& s = state();
    if (logoff_detector_job_fn fn = s.job_fn.load())
        return fn;
    return s.mode.load() == DETECTION_MODE_WORKSTATION_POLL ? wrkstpoll_workerthread : wrkstping_workerthread;
}

// One batch: logs each record, drops the ones on the logoff IP exclusion
// list and submits the others; *start becomes the highest row id seen.
void handle_batch(userinfo_ptr* slots, int n, int* start)
{
    threadpool_fn job = check_job();
    for (int i = 0; i < n; ++i) {
        // The slot is moved out, so after the loop every slot in the array is empty whether its
        // record was submitted, filtered or dropped.
        userinfo_ptr rec = std::move(slots[i]);
        *start = std::max(*start, rec->rowid);
        log_message(LOG_DEBUG, "logoff_detector: USER: %s\\%s RowID: %d\n", rec->domain.value_or("").c_str(),
                    rec->user.value_or("").c_str(), rec->rowid);
        // The row stays under check: it is not looked at again before the
        // next start of the service.
        if (dca_filter_by_ip(*rec, DCA_IPLIST_LOGOFF) == 1)
            continue;
        // Ownership passes into the opaque job argument, and the job takes it back with
        // userinfo_from_job.
        void* arg = userinfo_to_job(std::move(rec));
        if (threadpool_run(job, arg, 1) == 0) {
            log_message(LOG_DEBUG, "logoff_detector: callback submitted\n");
        } else {
            log_message(LOG_ERROR, "logoff_detector: callback submition failed\n");
            // The submit failed, so the record is taken back out of the argument and the returned
            // pointer is discarded at once.
            userinfo_from_job(arg);
        }
    }
}

}  // namespace

// Re-arms the loop: clearing the flag and resetting the event lets a new loop run after an earlier
// logoff_detector_stop.
void logoff_detector_init(uint8_t mode, uint16_t interval)
{
    detector_state& s = state();
    s.mode = mode;
    s.interval = interval;
    s.stop = false;
    event_reset(s.stop_event.get());
    log_message(LOG_MSG, "logoff_detector_init: Detection Mode: %d\n", mode);
    log_message(LOG_MSG, "logoff_detector_init: Detection Interval: %d\n", interval);
}

uint16_t logoff_detector_get_interval() { return state().interval.load(); }

int32_t logoff_detector_now()
{
    // A test clock, when set, replaces time(); the real time is narrowed to 32 bits.
    if (logoff_detector_clock_fn fn = state().clock_fn.load())
        return fn();
    return static_cast<int32_t>(time(nullptr));
}

void logoff_detector(void*)
{
    detector_state& s = state();
    // start is the row-id cursor for the expired-row select, and worked records whether this round
    // found anything. For example, batches whose highest row ids are 12 and then 19 move start to
    // 12 and then 19. An empty select afterwards ends the round and resets start to 0; because
    // worked is true, the next round begins without the interval rest.
    int start = 0;
    bool worked = false;
    while (!s.stop) {
        bool round_over = false;
        uint16_t active = SSOclient_get_active_collector();
        if (active == 0) {
            log_message(LOG_DEBUG, "logoff_detector: Passive Collector skipping logoff %d\n", active);
            round_over = true;
        } else {
            userinfo_ptr slots[LOGOFF_DETECTOR_BATCH];
            int n = userinfo_db_select_expired(slots, LOGOFF_DETECTOR_BATCH, start);
            log_message(LOG_DEBUG, "logoff_detector: UserInfo Selected: %d\n", n);
            if (n <= 0) {
                round_over = true;
            } else {
                worked = true;
                handle_batch(slots, n, &start);
                // Checking the flag after the batch skips the 5-second pause once a stop was asked
                // for.
                if (s.stop)
                    break;
                pause_seconds(LOGOFF_DETECTOR_PAUSE_SEC);
            }
        }
        // Both a passive collector and an empty select end the round. Only a round with no batches
        // at all rests for the full interval, and afterwards cursor and flag start over.
        if (round_over) {
            if (!worked && !s.stop)
                pause_seconds(s.interval.load());
            start = 0;
            worked = false;
        }
    }
}

void logoff_detector_set_sleep(logoff_detector_sleep_fn fn) { state().sleep_fn = fn; }

void logoff_detector_set_clock(logoff_detector_clock_fn fn) { state().clock_fn = fn; }

void logoff_detector_set_job(logoff_detector_job_fn fn) { state().job_fn = fn; }

void logoff_detector_stop()
{
    detector_state& s = state();
    s.stop = true;
    event_set(s.stop_event.get());
}
