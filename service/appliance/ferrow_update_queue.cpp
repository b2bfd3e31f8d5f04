/*
 * Holds user records in a list from the core list module, paired with an auto-reset event that
 * wakes the waiting consumer. Enqueue appends a record, takes ownership of it and signals the
 * event; dequeue removes the head and, while there is none, blocks on the event and retries.
 * g_queue is the single shared queue, so init must run before any enqueue or dequeue. Records
 * still listed at fini are freed through free_record.
 */
#include "service/appliance/ferrow_update_queue.h"

#include <cerrno>

#include "platform/event/event.h"
#include "service/core/list.h"
#include "service/core/log.h"

namespace {

struct update_queue {
    list_handle* list = nullptr;
    platform_event_ptr wakeup;  // auto-reset: one wake-up per enqueue
};

// list and wakeup are both null until init and again after fini; enqueue and dequeue test list for
// that.
update_queue g_queue;

// Destructor given to the list, so records it still holds at fini go through the user store's own
// free.
void free_record(void* item) { userdb_free_userinfo(static_cast<userinfo*>(item)); }

}  // namespace

int ferrow_update_queue_init()
{
    g_queue.wakeup = event_create(false, false);
    if (!g_queue.wakeup) {
        log_message(LOG_ERROR, "ferrow_update_queue_init: Event Object Creation failed: %d\n", errno);
        return -1;
    }
    g_queue.list = list_init(free_record);
    if (g_queue.list == nullptr) {
        log_message(LOG_ERROR, "ferrow_update_queue_init: Ferrow Update Queue Initialization failed\n");
        // Drops the event again, so a failed init leaves neither member set.
        g_queue.wakeup.reset();
        log_message(LOG_ERROR, "ferrow_update_queue_init: Ferrow Update Queue released\n");
        return -1;
    }
    log_message(LOG_MSG, "ferrow_update_queue_init: Ferrow Update Queue Initialized\n");
    return 0;
}

void ferrow_update_queue_fini()
{
    if (g_queue.list != nullptr)
        list_fini(g_queue.list);
    g_queue.list = nullptr;
    g_queue.wakeup.reset();
}

int ferrow_update_queue_enqueue(userinfo_ptr& rec)
{
    if (!rec) {
        log_message(LOG_ERROR, "ferrow_update_queue_enqueue: Invalid Input Parametre\n");
        return -1;
    }
    if (g_queue.list == nullptr) {
        log_message(LOG_ERROR, "ferrow_update_queue_enqueue: Ferrow Update Queue is not Initialized\n");
        return -1;
    }
    // Ownership moves only after the append succeeds; on failure rec still holds the record and
    // the caller frees it.
    if (list_add_tail(g_queue.list, rec.get()) != 0)
        return -1;
    rec.release();
    // Signalled after the append, so a consumer woken by it finds the record.
    event_set(g_queue.wakeup.get());
    return 0;
}

userinfo_ptr ferrow_update_queue_dequeue()
{
    if (g_queue.list == nullptr) {
        log_message(LOG_ERROR, "ferrow_update_queue_dequeue: Ferrow Update Queue is not Initialized\n");
        return nullptr;
    }
    auto* item = static_cast<userinfo*>(list_remove_head(g_queue.list));
    // A wake-up can be left over from a record that was already taken; such
    // a wake-up finds the list empty and waits again instead of returning
    // nothing (which would make the sender pause for seconds).
    while (item == nullptr) {
        // A timeout of -1 waits with no limit; the wait only ends on an enqueue.
        event_wait(g_queue.wakeup.get(), -1);
        log_message(LOG_ERROR, "USERINFO WAITING INFINITE");
        item = static_cast<userinfo*>(list_remove_head(g_queue.list));
    }
    return userinfo_ptr(item);
}
