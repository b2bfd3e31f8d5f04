// The service's thread pool: a fixed set of threads created once at start-up
// that run submitted functions. Long-running module loops each occupy one
// thread for the life of the process; short jobs take a thread, run and give
// it back. There is one pool per process.
//
// Threads are numbered 1..size in creation order and identified by their
// kernel thread id (gettid()). A submitted work item goes into the pool's
// function list; the submitter then hands a wake-up to the first free thread
// in creation order, and the woken thread runs whatever item is at the head of
// the list (so tail submissions run oldest first).
//
// All functions may be called from any thread, including pool threads.
#pragma once

using threadpool_fn = void (*)(void* arg);

// Stores the pool size for threadpool_create and, when create is not 0,
// creates the pool. Returns 0, or -1 when the creation failed.
int threadpool_init(int size, int create);

// Creates the pool with the size given to threadpool_init: the function list,
// the thread records and the threads, each of which starts working only after
// its record is in the thread map. Returns 0, or -1 after an ERROR line (a
// size below 1, a pool that already exists, an allocation or thread creation
// failure); a partly built pool is torn down before -1 is returned.
int threadpool_create();

// Queues fn(arg) at the tail (position 1) or the head (any other value) of the
// function list and wakes the first free thread. When every thread is busy the
// caller waits, without a time limit, until one becomes free, logging DEBUG
// "couldn't get free thread" at once and again after every further wait
// interval (5 s). Returns 0 once a thread has been woken: from then on fn
// owns arg. Returns -1 after an ERROR line when there is no pool or the work
// item cannot be queued, and -1 when the pool is destroyed while the caller
// waits and no thread has taken its item (it may have been taken by a thread
// woken for another submission: then 0). On -1 the caller still owns arg.
int threadpool_run(threadpool_fn fn, void* arg, int position);

// Tears the pool down: signals shutdown, joins the idle threads, frees the
// pending work items (not their arguments) and the function list, and wakes
// waiting submitters (they return -1). A thread still running a function is
// detached; when its function returns it ends without touching anything the
// pool released. Afterwards threadpool_init/threadpool_create build a new
// pool. Does nothing when there is no pool.
void threadpool_destroy();

// Kernel thread id of pool thread `number` (1-based, creation order), or 0
// when there is no pool or no such thread. Read-only; for diagnostics and
// component tests.
unsigned threadpool_thread_id(int number);

// Interval between repeated "couldn't get free thread" lines of a waiting
// submitter (default 5000 ms; values below 1 become 1). Exists for component
// tests; the service never changes it.
void threadpool_set_wait_log_interval_ms(int ms);
