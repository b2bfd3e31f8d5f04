// Dead-entry repository: an upper bound on how long a user stays logged on
// at the appliances. Every insert into the user table records, in the
// registry, when the entry becomes dead (insert time + DEAD-ENTRY-TIMEOUT
// hours); a worker looks every 5 minutes for dead entries and logs those
// users out (row deleted, logout queued for every appliance), whether or not
// they are still active. Deleting a user from the table removes the entry.
//
// Layout (HKEY_LOCAL_MACHINE):
//   SOFTWARE\Velquor\Velquor Tessavane\DeadEntry\<user>+<wrkst_ip>
//     "Time" = "<high>,<low>": the expiry as a local-time FILETIME
//              (100 ns units since 1601-01-01), two unsigned 32-bit halves.
// A name is split at its LAST "+" when read back (an IPv4 address never
// holds one, a user name may).
//
// Every registry access takes zirk_deadentry_lock(). Add and remove run on
// the callers' threads, the worker on its own; the user table calls add and
// remove while it holds its own lock (order: table lock, then this lock).
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "service/userstore/userinfo.h"

// Most entries logged out per check; the rest wait for the next one.
constexpr size_t DEAD_ENTRY_MAX_EXPIRED = 100;

// Records the expiry of rec's entry (now + timeout). Does nothing while the
// timeout copy is 0 (before the worker started, or disabled) or when user or
// wrkst_ip is absent. Called by the user table after an insert.
void add_user_to_de_repositry(const userinfo& rec);

// Deletes rec's entry, whatever the timeout. Does nothing when user or
// wrkst_ip is absent. Called by the user table after a delete.
void remove_user_from_de_repositry(const userinfo& rec);

// Replaces *expired with new records (user and wrkst_ip only) of at most
// DEAD_ENTRY_MAX_EXPIRED dead entries; the caller owns them. Returns their
// number (0 also when the timeout is 0 or there is no repository).
int dead_entry_findExpiredUsers(std::vector<userinfo_ptr>* expired);

// One check of the worker: finds the dead entries, deletes each user from
// the table by user and address and queues its logout (flags 4) for the
// appliances, also when the delete failed. Returns the number queued.
// Worker thread (or a test standing in for it).
int dead_entry_check_expired_users();

// The worker: copies DEAD-ENTRY-TIMEOUT from the configuration, then every
// cycle (300 s) runs one check while the timeout is not 0. Runs on a thread
// of its own; does not return unless dead_entry_stop_worker() is called.
void dead_entry_timeout_workerthread();

// The current local time as a FILETIME.
uint64_t dead_entry_local_filetime();

// ---- For component tests; the service never calls these. ----

// Replaces the clock (nullptr restores dead_entry_local_filetime).
using dead_entry_clock = uint64_t (*)();
void dead_entry_set_clock(dead_entry_clock now);

// Replaces the worker's 300-second cycle.
void dead_entry_set_cycle(std::chrono::milliseconds cycle);

// Sets the timeout copy (hours) that the worker otherwise takes from the
// configuration when it starts.
void dead_entry_set_timeout(int hours);

// Makes the running worker (or, when none runs, the next one to start)
// return at its next wait.
void dead_entry_stop_worker();
