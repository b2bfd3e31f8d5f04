// The logoff detector: a loop that picks, in batches of 5, the users whose
// expiry has passed and hands each to a check job on the thread pool (a ping
// of the workstation, or a poll of it for its logged-on user). A user who is
// still there gets a new expiry; a user who is gone is logged off
// (wrkstpoll_handle_logoff_req).
//
// The loop does nothing while no appliance accepts this service (the
// active-collector count of the update client is 0). After a round that
// found users it starts the next round at once, 5 seconds after the last
// batch; after a round that found none it rests for the detection interval.
#pragma once

#include <cstdint>

// Batch size and the pause between batches (seconds).
inline constexpr int LOGOFF_DETECTOR_BATCH = 5;
inline constexpr int LOGOFF_DETECTOR_PAUSE_SEC = 5;

// Detection interval before logoff_detector_init (the configuration default).
inline constexpr uint16_t LOGOFF_DETECTOR_DEFAULT_INTERVAL = 600;

// Stores the detection mode (2: workstation polling job, anything else: ping
// job) and the interval in seconds, and logs both. Service thread, during
// start-up, before the loop starts.
void logoff_detector_init(uint8_t mode, uint16_t interval);

// The detection interval in seconds: the rest after an empty round and the
// lifetime every module adds to "now" for a new or confirmed user's expiry.
// Any thread.
uint16_t logoff_detector_get_interval();

// Seconds since 1970 UTC, as the detection modules see it (expiry times).
// Any thread.
int32_t logoff_detector_now();

// The detector loop. Thread-pool task, started once; the argument (the
// service configuration) is not used. Runs for the life of the process
// (returns only after logoff_detector_stop()).
void logoff_detector(void* cfg);

// ---- Component tests only: the service never calls what follows. ----

// Replaces the pauses (argument: seconds; the 5-second pause and the
// interval rest) and the clock. nullptr restores the real one. Set before
// the loop starts.
using logoff_detector_sleep_fn = void (*)(int seconds);
using logoff_detector_clock_fn = int32_t (*)();
void logoff_detector_set_sleep(logoff_detector_sleep_fn fn);
void logoff_detector_set_clock(logoff_detector_clock_fn fn);

// Replaces the check job the loop submits for each record (nullptr: the
// ping or polling job by mode). The job takes ownership of its record.
using logoff_detector_job_fn = void (*)(void* rec);
void logoff_detector_set_job(logoff_detector_job_fn fn);

// Makes a running loop return at its next step (a real pause is cut short);
// logoff_detector_init() re-arms it. Any thread.
void logoff_detector_stop();
