// The appliance update queue: records waiting to be sent to the appliances
// as logon (flags 5) or logout (flags 4) updates. Many producers, one
// consumer (the update client's sender thread).
//
// Thread-safe after ferrow_update_queue_init(); init and fini run on one
// thread while no producer or consumer uses the queue.
#pragma once

#include "service/userstore/userinfo.h"

// Creates the list and its wake-up event. Returns 0 or -1.
int ferrow_update_queue_init();

// Frees the queue and every record still in it.
void ferrow_update_queue_fini();

// Appends the record and wakes the consumer. Returns 0 and takes the record
// (rec becomes empty), or -1 and leaves it with the caller: a null record or
// a queue that is not initialised.
int ferrow_update_queue_enqueue(userinfo_ptr& rec);

// The oldest record; when the queue is empty, waits without a time limit
// until there is one. Returns nullptr only when the queue is not initialised.
userinfo_ptr ferrow_update_queue_dequeue();
