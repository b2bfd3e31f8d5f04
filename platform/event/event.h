// Events in the Windows sense: manual-reset (stays signalled until reset) or
// auto-reset (one waiter consumes the signal). The service's stop event, the
// pool's wake-ups and the update queue's wake-up are built on this.
// All functions are thread-safe.
#pragma once

#include <memory>

struct platform_event;

struct platform_event_deleter {
    void operator()(platform_event* ev) const;
};
using platform_event_ptr = std::unique_ptr<platform_event, platform_event_deleter>;

platform_event_ptr event_create(bool manual_reset, bool initially_signalled);
void event_set(platform_event* ev);
void event_reset(platform_event* ev);

enum event_wait_result { EVENT_SIGNALLED = 0, EVENT_TIMEOUT = 1 };

// Waits until the event is signalled or timeout_ms passes; timeout_ms < 0
// waits without limit. An auto-reset event is reset by a successful wait.
event_wait_result event_wait(platform_event* ev, int timeout_ms);
