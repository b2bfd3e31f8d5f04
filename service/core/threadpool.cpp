#include "service/core/threadpool.h"

#include <sys/types.h>
#include <unistd.h>
#include <uthash.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "service/core/list.h"
#include "service/core/log.h"

namespace {

struct work_item {
    threadpool_fn function;
    void* arg;
    // The submitter's flag while it waits for a free thread: set by the thread
    // that takes the item. Read and written under the pool lock only.
    bool* taken;
};

void work_item_free(void* item)
{
    delete static_cast<work_item*>(item);
}

// The log lines show code addresses as 32-bit values.
unsigned fn_bits(threadpool_fn fn)
{
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(fn));
}

// One pool thread. Guarded by the pool lock.
struct pool_thread {
    uint32_t free = 0;  // 1 free, 0 busy
    bool wake = false;  // set by threadpool_run, reset by the thread after its function
    bool resumed = false;  // the record is in the thread map: the thread may start
    std::condition_variable wake_cv;  // wake, resumed or shutdown changed
    std::thread handle;
    unsigned id = 0;  // kernel thread id, the map key
    UT_hash_handle hh {};
};

// One pool. Its threads hold a reference, so a thread that is still running
// a function when the pool is destroyed finds its record and lock intact.
struct pool_state {
    std::mutex lock;  // pool lock: records, map, shutdown, every use of `functions`
    std::condition_variable free_cv;  // a thread became free, or shutdown
    std::condition_variable started_cv;  // a new thread stored its id
    bool shutdown = false;
    list_handle* functions = nullptr;  // pending work items; null after shutdown
    int size = 0;
    std::unique_ptr<pool_thread[]> records;
    pool_thread* map = nullptr;  // uthash head, insertion (creation) order
};

struct threadpool_module {
    std::mutex guard;  // pool and size
    std::shared_ptr<pool_state> pool;
    int size = 0;
    std::atomic<int> wait_log_interval_ms {5000};
};

threadpool_module& module()
{
    // Never destroyed: detached pool threads may outlive static destructors.
    static auto* m = new threadpool_module;
    return *m;
}

std::shared_ptr<pool_state> pool_current()
{
    threadpool_module& m = module();
    std::lock_guard<std::mutex> guard(m.guard);
    return m.pool;
}

// First free thread in creation order; the caller holds the pool lock.
pool_thread* pool_first_free(pool_state& st)
{
    pool_thread* rec;
    pool_thread* tmp;
    HASH_ITER (hh, st.map, rec, tmp) {
        if (rec->free == 1)
            return rec;
    }
    return nullptr;
}

void pool_threadproc(std::shared_ptr<pool_state> st, pool_thread* created)
{
    const auto tid = static_cast<unsigned>(gettid());
    std::unique_lock<std::mutex> lk(st->lock);
    created->id = tid;
    st->started_cv.notify_all();
    // Held back until threadpool_create has put the record into the map.
    created->wake_cv.wait(lk, [&] { return created->resumed || st->shutdown; });
    if (st->shutdown)
        return;

    pool_thread* rec = nullptr;
    HASH_FIND(hh, st->map, &tid, sizeof tid, rec);
    if (rec == nullptr)
        return;

    for (;;) {
        rec->wake_cv.wait(lk, [&] { return rec->wake || st->shutdown; });
        // After shutdown the function list is gone; a pending wake-up is dropped.
        if (st->shutdown)
            return;
        log_message(LOG_DEBUG, "threadpool_threadproc: New Function added\n");
        auto* item = static_cast<work_item*>(list_remove_head(st->functions));
        if (item != nullptr && item->taken != nullptr)
            *item->taken = true;
        lk.unlock();

        if (item != nullptr) {
            const threadpool_fn fn = item->function;
            void* arg = item->arg;
            log_message(LOG_DEBUG, "threadpool_get_threadproc: Function 0x%x\n", fn_bits(fn));
            delete item;
            log_message(LOG_DEBUG, "threadpool_threadproc: Executing Function 0x%x\n", fn_bits(fn));
            fn(arg);
        } else {
            log_message(LOG_DEBUG, "threadpool_get_threadproc: No Pending Function found\n");
        }

        lk.lock();
        if (st->shutdown)
            return;
        pool_thread* mine = nullptr;
        HASH_FIND(hh, st->map, &tid, sizeof tid, mine);
        if (mine == nullptr) {
            // Its wake-up could never be reset: end rather than spin.
            log_message(LOG_ERROR, "threadpool_finishnotify: Thread couldn't found\n");
            return;
        }
        mine->free = 1;
        log_message(LOG_DEBUG, "threadpool_finishnotify: Thread ID: 0x%x\n", tid);
        log_message(LOG_DEBUG, "threadpool_finishnotify: Reset Event\n");
        mine->wake = false;
        // A waiting submitter is woken after the lock is released, so that
        // it does not wake only to sleep again on the lock.
        lk.unlock();
        st->free_cv.notify_one();
        lk.lock();
        if (st->shutdown)
            return;
    }
}

// Tears down a pool that is no longer reachable through the module.
void pool_destroy(pool_state& st)
{
    log_message(LOG_DEBUG, "threadpool_destroy: starts\n");

    std::vector<std::thread> idle;
    list_handle* functions;
    {
        std::lock_guard<std::mutex> lk(st.lock);
        st.shutdown = true;
        functions = std::exchange(st.functions, nullptr);
        for (int i = 0; st.records != nullptr && i < st.size; i++) {
            pool_thread& rec = st.records[i];
            rec.wake_cv.notify_all();
            if (!rec.handle.joinable())
                continue;
            // An idle thread ends at once. A busy one may never return from its
            // function; it keeps the pool state alive through its reference.
            if (rec.free == 1 || !rec.resumed) {
                idle.push_back(std::move(rec.handle));
            } else {
                rec.handle.detach();
            }
        }
        st.free_cv.notify_all();
    }
    for (std::thread& t : idle)
        t.join();

    {
        std::lock_guard<std::mutex> lk(st.lock);
        pool_thread* rec;
        pool_thread* tmp;
        HASH_ITER (hh, st.map, rec, tmp) {
            HASH_DEL(st.map, rec);
            log_message(
                LOG_DEBUG, "threadpool_destroy: Removed ThreadData: Thread ID: 0x%x\n", rec->id);
        }
        log_message(LOG_DEBUG, "threadpool_destroy: ThreadData Freed\n");
        log_message(LOG_DEBUG, "threadpool_destroy: Shutdown Notifier released\n");
    }
    list_fini(functions);
    log_message(LOG_DEBUG, "threadpool_destroy: function list released\n");
    log_message(LOG_DEBUG, "threadpool_destroy: ThreadPool Destroyed\n");
}

}  // namespace

int threadpool_init(int size, int create)
{
    {
        threadpool_module& m = module();
        std::lock_guard<std::mutex> guard(m.guard);
        m.size = size;
    }
    return create != 0 ? threadpool_create() : 0;
}

int threadpool_create()
{
    threadpool_module& m = module();
    std::lock_guard<std::mutex> guard(m.guard);
    if (m.pool != nullptr) {
        log_message(LOG_ERROR, "threadpool_create: threadpool already created\n");
        return -1;
    }

    std::shared_ptr<pool_state> st;
    try {
        st = std::make_shared<pool_state>();
    } catch (const std::exception&) {
        log_message(LOG_ERROR, "threadpool_create: NotifyShutdown CreateEvent failed\n");
        return -1;
    }

    auto fail = [&st] {
        pool_destroy(*st);
        return -1;
    };

    st->functions = list_init(work_item_free);
    if (st->functions == nullptr) {
        log_message(LOG_ERROR, "threadpool_create: function list couldnt initialized\n");
        return fail();
    }
    log_message(LOG_DEBUG, "threadpool_create: function list initialized\n");

    if (m.size >= 1)
        st->records.reset(new (std::nothrow) pool_thread[m.size]);
    if (st->records == nullptr) {
        log_message(LOG_ERROR, "threadpool_create: threaddata memory couldnt allocated\n");
        return fail();
    }
    st->size = m.size;
    log_message(LOG_DEBUG, "threadpool_create: ThreadData allocated\n");

    for (int i = 1; i <= st->size; i++) {
        pool_thread* rec = &st->records[i - 1];
        try {
            rec->handle = std::thread(pool_threadproc, st, rec);
        } catch (const std::exception&) {
            log_message(LOG_ERROR, "threadpool_create: CreateThread failed\n");
            return fail();
        }
        std::unique_lock<std::mutex> lk(st->lock);
        st->started_cv.wait(lk, [rec] { return rec->id != 0; });
        log_message(LOG_DEBUG, "threadpool_create: Thread[%d] Created: ID: 0x%x\n", i, rec->id);
        rec->free = 1;
        HASH_ADD(hh, st->map, id, sizeof rec->id, rec);
        log_message(LOG_DEBUG, "threadpool_create: Thread added to thread map\n");
        rec->resumed = true;
        rec->wake_cv.notify_all();
    }

    m.pool = std::move(st);
    return 0;
}

int threadpool_run(threadpool_fn fn, void* arg, int position)
{
    std::shared_ptr<pool_state> st = pool_current();
    if (st == nullptr) {
        log_message(LOG_ERROR, "threadpool_run: threadpool not Initialized\n");
        return -1;
    }
    bool taken = false;
    auto* item = new (std::nothrow) work_item {fn, arg, &taken};
    if (item == nullptr) {
        log_message(LOG_ERROR, "threadpool_run: Function Data Allocation Failed\n");
        return -1;
    }
    log_message(LOG_DEBUG, "threadpool_run: Submitting Function 0x%x\n", fn_bits(fn));

    std::unique_lock<std::mutex> lk(st->lock);
    if (st->shutdown) {
        delete item;
        log_message(LOG_ERROR, "threadpool_run: threadpool not Initialized\n");
        return -1;
    }
    int rc;
    if (position == 1) {
        log_message(LOG_DEBUG, "threadpool_run: adding function at tail\n");
        rc = list_add_tail(st->functions, item);
    } else {
        log_message(LOG_DEBUG, "threadpool_run: adding function at head\n");
        rc = list_add_head(st->functions, item);
    }
    if (rc < 0) {
        delete item;
        return -1;
    }

    // Every finishing thread signals free_cv, so the wait ends as soon as a
    // thread is free; the deadline only paces the progress line.
    using clock = std::chrono::steady_clock;
    auto next_line = clock::now();
    pool_thread* rec;
    while ((rec = pool_first_free(*st)) == nullptr) {
        // The pool went away. An item no thread took was freed with the
        // function list and the caller keeps arg; a taken one has run.
        if (st->shutdown)
            return taken ? 0 : -1;
        const auto now = clock::now();
        if (now >= next_line) {
            log_message(LOG_DEBUG, "threadpool_run: couldn't get free thread\n");
            next_line = now + std::chrono::milliseconds(module().wait_log_interval_ms.load());
        }
        st->free_cv.wait_until(lk, next_line);
    }

    // The item stays queued after this returns; it must not point at our flag.
    if (!taken)
        item->taken = nullptr;
    log_message(LOG_DEBUG, "threadpool_run: get free thread: ThreadID: 0x%x\n", rec->id);
    rec->free = 0;
    rec->wake = true;
    // Notified after the lock is released: the woken thread's first step is
    // to take it. The record stays valid: st keeps the pool state alive.
    lk.unlock();
    rec->wake_cv.notify_all();
    return 0;
}

void threadpool_destroy()
{
    std::shared_ptr<pool_state> st;
    {
        threadpool_module& m = module();
        std::lock_guard<std::mutex> guard(m.guard);
        st = std::move(m.pool);
    }
    if (st != nullptr)
        pool_destroy(*st);
}

unsigned threadpool_thread_id(int number)
{
    std::shared_ptr<pool_state> st = pool_current();
    if (st == nullptr)
        return 0;
    std::lock_guard<std::mutex> lk(st->lock);
    if (st->records == nullptr || number < 1 || number > st->size)
        return 0;
    return st->records[number - 1].id;
}

void threadpool_set_wait_log_interval_ms(int ms)
{
    module().wait_log_interval_ms.store(ms < 1 ? 1 : ms);
}
