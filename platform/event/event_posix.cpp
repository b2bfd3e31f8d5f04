// Events on a mutex and a condition variable.
#include "platform/event/event.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

// Each event is a flag under a mutex, with a condition variable to wake waiters. event_set raises
// the flag under the lock, then wakes all waiters of a manual-reset event or one of an auto-reset
// event. event_wait clears the flag of an auto-reset event while it still holds the lock, so one
// waiter consumes each signal.
struct platform_event {
    std::mutex mu;
    std::condition_variable cv;
    bool manual_reset = false;
    bool signalled = false;
};

void platform_event_deleter::operator()(platform_event* ev) const { delete ev; }

platform_event_ptr event_create(bool manual_reset, bool initially_signalled)
{
    platform_event_ptr ev(new platform_event);
    ev->manual_reset = manual_reset;
    ev->signalled = initially_signalled;
    return ev;
}

void event_set(platform_event* ev)
{
    {
        std::lock_guard<std::mutex> lock(ev->mu);
        ev->signalled = true;
    }
    if (ev->manual_reset)
        ev->cv.notify_all();
    else
        ev->cv.notify_one();
}

void event_reset(platform_event* ev)
{
    std::lock_guard<std::mutex> lock(ev->mu);
    ev->signalled = false;
}

event_wait_result event_wait(platform_event* ev, int timeout_ms)
{
    std::unique_lock<std::mutex> lock(ev->mu);
    // The predicate makes a set that came before the wait return at once and absorbs spurious
    // wakeups.
    auto ready = [ev] { return ev->signalled; };
    if (timeout_ms < 0) {
        ev->cv.wait(lock, ready);
    } else if (!ev->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), ready)) {
        return EVENT_TIMEOUT;
    }
    if (!ev->manual_reset)
        ev->signalled = false;
    return EVENT_SIGNALLED;
}
