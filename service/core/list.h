// Locked, doubly linked queue of opaque heap items. The thread pool keeps its
// pending work items in one and the appliance update queue is built on one.
//
// Every operation holds the list's own lock for its whole work, so any thread
// may call any function on a live handle at any time. A handle that is not
// live (never returned by list_init, or already passed to list_fini) is
// refused with a log line and never dereferenced: live handles are tracked in
// a process-wide registry, so a stale handle cannot touch freed memory. (A
// stale pointer whose address a later list_init happens to reuse names that
// new list; keep handles out of reach once they are finished.)
//
// Ownership: the list owns its nodes. An item belongs to the list from a
// successful add until a remove hands it back; list_fini frees the items still
// queued with the list's free_item function.
#pragma once

struct list_handle;

// Frees one item with the allocator that made it.
using list_item_free_fn = void (*)(void* item);

// A new empty list. free_item is used only by list_fini and must not be null.
// Returns the handle, or nullptr after an ERROR line (allocation failure or a
// null free_item).
list_handle* list_init(list_item_free_fn free_item);

// Queues item at the head / the tail. Returns 0, or -1 after an ERROR line for
// an invalid handle or a failed node allocation; on -1 the caller still owns
// the item.
int list_add_head(list_handle* list, void* item);
int list_add_tail(list_handle* list, void* item);

// Takes the item at the head / the tail; the caller owns it afterwards.
// Returns nullptr when the list is empty (DEBUG line) or the handle is invalid
// (ERROR line).
void* list_remove_head(list_handle* list);
void* list_remove_tail(list_handle* list);

// Returns 1 when the list is empty, 0 when it is not or the handle is invalid.
int list_is_emptylist(list_handle* list);

// Frees every remaining item (free_item) and node, then the handle. An invalid
// handle is ignored. Afterwards every call with this handle is refused.
// Callers must not free the same list from two threads expecting both to act;
// exactly one call finishes it.
void list_fini(list_handle* list);
