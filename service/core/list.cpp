/*
 * Keeps a doubly linked queue behind one mutex per list, plus a process-wide set of live handles.
 * Each operation passes through list_lock, which checks the handle against that set and the
 * handle's self pointer, and locks the list's mutex before releasing the set's lock. list_init
 * registers a handle only after filling it in. list_fini removes it from the set first, then takes
 * the list's mutex, so the items and handle are freed only after every earlier operation has
 * finished.
 */
#include "service/core/list.h"

#include <mutex>
#include <new>
#include <shared_mutex>
#include <unordered_set>

#include "service/core/log.h"

// One per queued item; data is the caller's pointer, stored and returned as given.
struct list_node {
    void* data;
    list_node* next;
    list_node* prev;
};

struct list_handle {
    list_node* head = nullptr;
    list_node* tail = nullptr;
    std::mutex lock;
    // Cleared by list_fini under the list's mutex, a second check besides the registry membership.
    list_handle* self = nullptr;  // points to itself while the handle is live
    list_item_free_fn free_item = nullptr;
};

namespace {

// Live handles. An operation checks membership under the shared lock and
// takes the list's lock before letting go of it; list_fini removes the handle
// under the exclusive lock and then takes the list's lock, so it waits for
// every operation that got in before it and no later one gets in.
struct list_registry {
    std::shared_mutex lock;
    std::unordered_set<const list_handle*> live;
};

list_registry& registry()
{
    // Never destroyed: pool threads may still use lists while the process
    // runs its static destructors.
    static auto* reg = new list_registry;
    return *reg;
}

// Locks a live list; holds nothing when the handle is refused.
std::unique_lock<std::mutex> list_lock(list_handle* list)
{
    // The shared guard is still held while the returned lock is built, so list_fini cannot erase
    // and delete the handle between the check and the locking.
    list_registry& reg = registry();
    std::shared_lock<std::shared_mutex> guard(reg.lock);
    if (list == nullptr || reg.live.count(list) == 0 || list->self != list)
        return {};
    return std::unique_lock<std::mutex>(list->lock);
}

}  // namespace

list_handle* list_init(list_item_free_fn free_item)
{
    // A null free_item takes the same failure path as a failed allocation, so list_fini can always
    // call it.
    list_handle* list = free_item != nullptr ? new (std::nothrow) list_handle : nullptr;
    if (list == nullptr) {
        log_message(LOG_ERROR, "list_init: list handle couldn't allocated\n");
        return nullptr;
    }
    // Filled in before it is inserted, so any handle found in the registry already passes the self
    // check.
    list->self = list;
    list->free_item = free_item;
    {
        list_registry& reg = registry();
        std::unique_lock<std::shared_mutex> guard(reg.lock);
        try {
            reg.live.insert(list);
        } catch (const std::bad_alloc&) {
            // The handle never reached the set, so no other thread can hold it; the registry lock
            // is released before deleting it.
            guard.unlock();
            delete list;
            log_message(LOG_ERROR, "list_init: list handle couldn't allocated\n");
            return nullptr;
        }
    }
    log_message(LOG_DEBUG, "list_init: list handle allocated\n");
    return list;
}

int list_add_head(list_handle* list, void* item)
{
    std::unique_lock<std::mutex> lk = list_lock(list);
    if (!lk.owns_lock()) {
        log_message(LOG_ERROR, "list_add_head: invalid list handle\n");
        return -1;
    }
    // The new node points forward to the old head. Example: with [A], adding B gives B.next = A,
    // then A.prev = B below.
    auto* node = new (std::nothrow) list_node {item, list->head, nullptr};
    if (node == nullptr) {
        log_message(LOG_ERROR, "list_add_head: listnode allocation failed\n");
        return -1;
    }
    // head and tail are null together, so an empty list takes the new node as both.
    if (list->head == nullptr) {
        list->tail = node;
        log_message(LOG_DEBUG, "list_add_head: first element added\n");
    } else {
        list->head->prev = node;
    }
    list->head = node;
    return 0;
}

int list_add_tail(list_handle* list, void* item)
{
    std::unique_lock<std::mutex> lk = list_lock(list);
    if (!lk.owns_lock()) {
        log_message(LOG_ERROR, "list_add_tail: invalid list handle\n");
        return -1;
    }
    auto* node = new (std::nothrow) list_node {item, nullptr, list->tail};
    if (node == nullptr) {
        log_message(LOG_ERROR, "list_add_tail: listnode allocation failed\n");
        return -1;
    }
    if (list->tail == nullptr) {
        list->head = node;
        log_message(LOG_DEBUG, "list_add_tail: first element added\n");
    } else {
        list->tail->next = node;
    }
    list->tail = node;
    return 0;
}

void* list_remove_head(list_handle* list)
{
    std::unique_lock<std::mutex> lk = list_lock(list);
    if (!lk.owns_lock()) {
        log_message(LOG_ERROR, "list_remove_head: invalid list handle\n");
        return nullptr;
    }
    list_node* node = list->head;
    if (node == nullptr) {
        log_message(LOG_DEBUG, "list_remove_head: list is Empty\n");
        return nullptr;
    }
    // A single node is both head and tail; both ends are reset so the list reads as empty.
    if (node == list->tail) {
        list->head = nullptr;
        list->tail = nullptr;
        log_message(LOG_DEBUG, "list_remove_head: last element removed\n");
    } else {
        list->head = node->next;
        // The new head has no predecessor, so backward walks stop at it.
        list->head->prev = nullptr;
    }
    void* item = node->data;
    delete node;
    return item;
}

void* list_remove_tail(list_handle* list)
{
    std::unique_lock<std::mutex> lk = list_lock(list);
    if (!lk.owns_lock()) {
        log_message(LOG_ERROR, "list_remove_tail: invalid list handle\n");
        return nullptr;
    }
    list_node* node = list->tail;
    if (node == nullptr) {
        log_message(LOG_DEBUG, "list_remove_tail: list is Empty\n");
        return nullptr;
    }
    if (node == list->head) {
        list->head = nullptr;
        list->tail = nullptr;
        log_message(LOG_DEBUG, "list_remove_tail: last element removed\n");
    } else {
        list->tail = node->prev;
        list->tail->next = nullptr;
    }
    void* item = node->data;
    delete node;
    return item;
}

int list_is_emptylist(list_handle* list)
{
    std::unique_lock<std::mutex> lk = list_lock(list);
    if (!lk.owns_lock()) {
        log_message(LOG_ERROR, "list_is_emptylist: invalid list handle\n");
        return 0;
    }
    // Since head and tail are always null together, checking head alone is enough.
    if (list->head == nullptr) {
        log_message(LOG_DEBUG, "list_is_emptylist: list is Empty\n");
        return 1;
    }
    log_message(LOG_DEBUG, "list_is_emptylist: list is not Empty\n");
    return 0;
}

void list_fini(list_handle* list)
{
    {
        list_registry& reg = registry();
        std::unique_lock<std::shared_mutex> guard(reg.lock);
        // erase gives 0 for a handle that is not live, so of two concurrent calls only the one
        // that erases it goes on.
        if (list == nullptr || reg.live.erase(list) == 0 || list->self != list)
            return;
    }
    // Operations that passed the check before the erase hold the list's lock;
    // wait for them, then nobody else can reach the handle.
    list_node* node;
    {
        // Waits for any operation that passed list_lock before the erase; none can start after it.
        std::lock_guard<std::mutex> lk(list->lock);
        node = list->head;
        list->head = nullptr;
        list->tail = nullptr;
        list->self = nullptr;
    }
    // Items are freed without the list's mutex held: the handle is no longer reachable, so no
    // other thread can touch these nodes.
    while (node != nullptr) {
        list_node* next = node->next;
        list->free_item(node->data);
        delete node;
        log_message(LOG_DEBUG, "list_fini: list node freed\n");
        node = next;
    }
    delete list;
    log_message(LOG_DEBUG, "list_fini: list handle freed\n");
}
