#include "service/userstore/deadentry.h"

#include <atomic>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

#include "platform/registry/registry.h"
#include "service/appliance/ferrow_update_queue.h"
#include "service/core/config.h"
#include "service/core/log.h"
#include "service/core/zirk_service.h"
#include "service/userstore/userdb.h"

namespace {

constexpr const char* DE_BASE_KEY = "SOFTWARE\\Velquor\\Velquor Tessavane\\DeadEntry\\";
constexpr const char* DE_TIME_VALUE = "Time";
constexpr uint64_t FILETIME_PER_SECOND = 10000000;
constexpr uint64_t FILETIME_PER_MILLISECOND = 10000;
constexpr uint64_t FILETIME_AT_1970 = 116444736000000000ULL;
constexpr uint64_t SECONDS_PER_HOUR = 3600;
// The value is read into a buffer of this size; a longer one reads as empty.
constexpr size_t DE_TIME_VALUE_MAX = 1024;
constexpr std::chrono::milliseconds DE_CYCLE { 300 * 1000 };

struct dead_entry_module {
    std::atomic<int> timeout_hours { 0 }; // the worker's copy of DEAD-ENTRY-TIMEOUT
    std::atomic<dead_entry_clock> clock { nullptr };
    std::atomic<int64_t> cycle_ms { DE_CYCLE.count() };
    std::mutex stop_lock;
    std::condition_variable stop_cv;
    bool stop = false;
};

dead_entry_module g_de;

uint64_t now_filetime()
{
    dead_entry_clock clock = g_de.clock.load();
    return clock != nullptr ? clock() : dead_entry_local_filetime();
}

// An entry exists only for records with both parts; the name joins them.
bool entry_name(const userinfo& rec, std::string* name)
{
    if (!rec.user || !rec.wrkst_ip)
        return false;
    *name = *rec.user + "+" + *rec.wrkst_ip;
    return true;
}

// One half of the stored value: unsigned decimal, leading blanks and a sign
// allowed, reading stops at the first other character; out of range gives
// the largest value, no digits give 0.
uint32_t parse_half(const std::string& text)
{
    unsigned long long v = strtoull(text.c_str(), nullptr, 10);
    return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v);
}

uint64_t parse_time_value(const std::string& text)
{
    size_t comma = text.find(',');
    uint32_t high = parse_half(text.substr(0, comma));
    uint32_t low = comma == std::string::npos ? 0 : parse_half(text.substr(comma + 1));
    return (static_cast<uint64_t>(high) << 32) | low;
}

// Reads "Time" of one entry; anything unreadable is empty text, whose halves
// are 0 (so the entry counts as dead).
std::string read_time_value(registry_key* base, const std::string& name)
{
    registry_key_ptr key;
    std::string value;
    if (registry_open_key(base, name, &key) != REGISTRY_OK
        || registry_get_string(key.get(), DE_TIME_VALUE, &value) != REGISTRY_OK
        || value.size() > DE_TIME_VALUE_MAX)
        value.clear();
    return value;
}

} // namespace

uint64_t dead_entry_local_filetime()
{
    timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    time_t t = ts.tv_sec;
    struct tm local { };
    localtime_r(&t, &local);
    // Wall-clock time of this zone counted as if it were UTC, to the
    // millisecond, as a FILETIME.
    int64_t local_seconds = static_cast<int64_t>(t) + local.tm_gmtoff;
    return FILETIME_AT_1970 + static_cast<uint64_t>(local_seconds) * FILETIME_PER_SECOND
        + static_cast<uint64_t>(ts.tv_nsec / 1000000) * FILETIME_PER_MILLISECOND;
}

void add_user_to_de_repositry(const userinfo& rec)
{
    // A negative setting is as meaningless as 0: it would kill every entry
    // at once.
    int hours = g_de.timeout_hours.load();
    std::string name;
    if (hours <= 0 || !entry_name(rec, &name))
        return;
    uint64_t expiry
        = now_filetime() + static_cast<uint64_t>(hours) * SECONDS_PER_HOUR * FILETIME_PER_SECOND;
    char text[32];
    snprintf(text, sizeof text, "%u,%u", static_cast<unsigned>(expiry >> 32),
        static_cast<unsigned>(expiry & 0xffffffffu));

    std::lock_guard<std::recursive_mutex> guard(zirk_deadentry_lock());
    registry_key_ptr key;
    if (registry_create_key(registry_hklm(), std::string(DE_BASE_KEY) + name, &key) != REGISTRY_OK)
        return;
    if (registry_set_string(key.get(), DE_TIME_VALUE, text) != REGISTRY_OK)
        return;
    log_message(LOG_INFO,
        "add_user_to_de_repositry: user %s with ip %s and expiretime %s added to DE\n",
        rec.user->c_str(), rec.wrkst_ip->c_str(), text);
}

void remove_user_from_de_repositry(const userinfo& rec)
{
    std::string name;
    if (!entry_name(rec, &name))
        return;
    std::lock_guard<std::recursive_mutex> guard(zirk_deadentry_lock());
    registry_key_ptr base;
    if (registry_open_key(registry_hklm(), DE_BASE_KEY, &base) != REGISTRY_OK)
        return;
    // Most deletes concern users who never had an entry (timeout 0): only
    // an entry that was there is reported.
    if (registry_delete_key(base.get(), name) == REGISTRY_OK)
        log_message(LOG_INFO, "remove_user_from_de_repositry: user %s with ip %s removed from DE\n",
            rec.user->c_str(), rec.wrkst_ip->c_str());
}

int dead_entry_findExpiredUsers(std::vector<userinfo_ptr>* expired)
{
    expired->clear();
    if (g_de.timeout_hours.load() <= 0)
        return 0;

    registry_key_ptr base;
    {
        std::lock_guard<std::recursive_mutex> guard(zirk_deadentry_lock());
        if (registry_open_key(registry_hklm(), DE_BASE_KEY, &base) != REGISTRY_OK) {
            log_message(
                LOG_INFO, "dead_entry_findExpiredUsers: DeadEntry key not found in HKLM...\n");
            return 0;
        }
    }
    // The lock is taken per entry: a scan of many entries takes seconds, and
    // every logon (add) and logoff (remove) would wait for it, with the user
    // table locked. An entry added meanwhile is seen at the next check.
    std::string name;
    for (uint32_t index = 0; expired->size() < DEAD_ENTRY_MAX_EXPIRED; ++index) {
        std::lock_guard<std::recursive_mutex> guard(zirk_deadentry_lock());
        if (registry_enum_key(base.get(), index, &name) != REGISTRY_OK)
            break;
        uint64_t stored = parse_time_value(read_time_value(base.get(), name));
        uint64_t now = now_filetime();
        log_message(LOG_DEBUG,
            "dead_entry_findExpiredUsers: Username %s, CurrentTime %15" PRId64
            ", Stored Time %15" PRId64 "\n",
            name.c_str(), static_cast<int64_t>(now), static_cast<int64_t>(stored));
        if (now <= stored)
            continue;
        // The address is what follows the last "+": an IPv4 address has
        // none, while a user name may ("a+b" on 10.0.0.1 is "a+b+10.0.0.1").
        size_t plus = name.rfind('+');
        if (plus == std::string::npos)
            continue;
        userinfo_ptr rec = userdb_allocate_userinfo();
        if (!rec)
            continue;
        rec->user = name.substr(0, plus);
        rec->wrkst_ip = name.substr(plus + 1);
        expired->push_back(std::move(rec));
    }
    log_message(LOG_INFO, "dead_entry_findExpiredUsers: %d expired users found...\n",
        static_cast<int>(expired->size()));
    return static_cast<int>(expired->size());
}

int dead_entry_check_expired_users()
{
    log_message(LOG_INFO, "dead_entry_timeout_workerthread: Checking for expired users...\n");
    std::vector<userinfo_ptr> expired;
    dead_entry_findExpiredUsers(&expired);
    int queued = 0;
    for (userinfo_ptr& rec : expired) {
        log_message(LOG_NOTICE,
            "dead_entry_timeout_workerthread: DeadEntry time expired for the user %s Workstation "
            "IP %s\n",
            rec->user->c_str(), rec->wrkst_ip->c_str());
        // A failed delete leaves the entry for the next check; the logout
        // goes out anyway (without domain and group).
        userinfo_db_delete(*rec, 1);
        rec->flags = USERINFO_LOGOUT;
        if (ferrow_update_queue_enqueue(rec) == 0)
            ++queued;
    }
    return queued;
}

void dead_entry_timeout_workerthread()
{
    g_de.timeout_hours.store(config_get().dead_entry_timeout);
    log_message(LOG_INFO, "dead_entry_timeout_workerthread: DEAD-ENTRY-TIMEOUT = %d",
        g_de.timeout_hours.load());
    for (;;) {
        {
            std::unique_lock<std::mutex> lk(g_de.stop_lock);
            std::chrono::milliseconds cycle(g_de.cycle_ms.load());
            if (g_de.stop_cv.wait_for(lk, cycle, [] { return g_de.stop; })) {
                g_de.stop = false;
                return;
            }
        }
        if (g_de.timeout_hours.load() <= 0)
            continue;
        dead_entry_check_expired_users();
    }
}

void dead_entry_set_clock(dead_entry_clock now)
{
    g_de.clock.store(now);
}

void dead_entry_set_cycle(std::chrono::milliseconds cycle)
{
    g_de.cycle_ms.store(cycle.count());
}

void dead_entry_set_timeout(int hours)
{
    g_de.timeout_hours.store(hours);
}

void dead_entry_stop_worker()
{
    {
        std::lock_guard<std::mutex> lk(g_de.stop_lock);
        g_de.stop = true;
    }
    g_de.stop_cv.notify_all();
}
