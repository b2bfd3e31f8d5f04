#include "service/agent/dca_pipeline.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include "service/agent/dca_client.h"
#include "service/agent/dca_filter.h"
#include "service/agent/dca_lists.h"
#include "service/appliance/ferrow_update_queue.h"
#include "service/core/log.h"
#include "service/core/strutil.h"
#include "service/core/threadpool.h"
#include "service/userstore/userdb.h"

namespace {

constexpr int RUN_AT_TAIL = 1;

// Workstation names are resolved as NetBIOS-length names: 15 bytes of UTF-8
// at most.
constexpr size_t WRKST_NAME_MAX_BYTES = 15;

// Large enough for any IPv4 text form.
constexpr size_t IP_TEXT_SIZE = 32;

// Sources fill text fields from event strings, which may be empty rather
// than missing; both mean "not known" to the pipeline.
bool present(const std::optional<std::string>& v) { return v && !v->empty(); }

const char* text(const std::optional<std::string>& v) { return v ? v->c_str() : ""; }

// Slots of AdditionalWrkstIP in use, never more than the array holds.
size_t additional_count(const userinfo& rec)
{
    size_t n = std::min<size_t>(rec.additional_ip_count, rec.additional_ip_capacity);
    return std::min(n, rec.AdditionalWrkstIP.size());
}

struct addrinfo_deleter {
    void operator()(addrinfo* ai) const { freeaddrinfo(ai); }
};
using addrinfo_ptr = std::unique_ptr<addrinfo, addrinfo_deleter>;

// Like the plain duplicate, but the additional addresses come along: the
// database path stores one row per address.
userinfo_ptr duplicate_with_additional_ips(const userinfo& rec)
{
    userinfo_ptr copy = userdb_duplicate_userinfo(rec);
    if (!copy)
        return nullptr;
    for (size_t i = 0; i < additional_count(rec); ++i)
        userdb_add_additional_ip(*copy, rec.AdditionalWrkstIP[i]);
    return copy;
}

// Log prefixes of the two forwarding directions.
struct forward_texts {
    const char* not_initialized;
    const char* dup_failed;
    const char* done;
};

const forward_texts ADD_TEXTS = {
    "dca_add_userinfo_dcaclient: DCA Client is not Initialized\n",
    "dca_add_userinfo_dcaclient: userinfo couldnt duplicated\n",
    "dca_add_userinfo_dcaclient: DCA Client IO succeded\n",
};

const forward_texts REMOVE_TEXTS = {
    "dca_remove_userinfo_dcaclient: DCA Client is not Initialized\n",
    "dca_remove_userinfo_dcaclient: userinfo couldnt duplicated\n",
    "dca_remove_userinfo_dcaclient: DCA Client IO succeded\n",
};

// One message per address to every collector: additional addresses first,
// the primary last, all under the client lock so that another record's
// messages never come in between.
int forward_to_collectors(userinfo_ptr rec, const forward_texts& texts)
{
    if (!dca_client_is_initialized()) {
        log_message(LOG_ERROR, "%s", texts.not_initialized);
        return -1;
    }
    {
        std::lock_guard<std::mutex> lock(dcaclient_lock());
        for (size_t i = 0; i < additional_count(*rec); ++i) {
            const std::string& ip = rec->AdditionalWrkstIP[i];
            if (ip.empty())
                continue;
            userinfo_ptr copy = userdb_duplicate_userinfo(*rec);
            if (!copy) {
                log_message(LOG_ERROR, "%s", texts.dup_failed);
                return -1;
            }
            copy->wrkst_ip = tsso_string_dup_w(ip);
            dcaclient_send_all(*copy);
            log_message(LOG_DEBUG, "dca_client_io: DCA Client IO succeded\n");
        }
        dcaclient_send_all(*rec);
    }
    rec.reset();
    log_message(LOG_DEBUG, "%s", texts.done);
    return 0;
}

}  // namespace

void dca_set_default_domain(userinfo& rec)
{
    const std::optional<std::string>& netbios = dca_hostdomain();
    rec.domain = netbios ? std::optional<std::string>(tsso_string_dup_w(*netbios)) : std::nullopt;
}

void dca_set_fqdn_domain(userinfo& rec)
{
    const std::optional<std::string>& fqdn = dca_hostdomain_fqdn();
    rec.domain = fqdn ? std::optional<std::string>(tsso_string_dup_w(*fqdn)) : std::nullopt;
}


int dca_enqueue_userinfo(userinfo_ptr rec)
{
    if (!rec) {
        log_message(LOG_ERROR, "dca_enqueue_userinfo: Invalid Input Parameters\n");
        return -1;
    }
    void* job = userinfo_to_job(std::move(rec));
    if (threadpool_run(dca_workerthread, job, RUN_AT_TAIL) != 0) {
        // Not taken by any thread: the record is still ours to free.
        userinfo_from_job(job).reset();
        log_message(LOG_ERROR, "dca_enqueue_userinfo: callback couldn't submitted\n");
        return -1;
    }
    log_message(LOG_DEBUG, "dca_enqueue_userinfo: callback submitted\n");
    return 0;
}

void dca_workerthread(void* arg)
{
    // A record is traced in many entries: written together (the store step
    // flushes before the update queue takes the record).
    log_defer_scope batch;
    userinfo_ptr rec = userinfo_from_job(arg);
    if (!rec || !present(rec->user))
        return;

    // A logoff report goes to the collectors as it is: they decide what it
    // means for their tables.
    if (rec->flags == USERINFO_LOGOFF_REPORT) {
        dca_remove_userinfo_dcaclient(std::move(rec));
        return;
    }

    // Machine accounts go before the name lookup, which may be slow.
    if (dca_filter_wellknown(*rec))
        return;

    if (!present(rec->wrkst_ip)) {
        if (dca_resolve_wrkstip(*rec) != 0)
            return;
        if (!present(rec->wrkst_ip)) {
            log_message(LOG_DEBUG, "dca_workerthread: userinfo filtered out. WrkstIP is NULL\n");
            return;
        }
    }
    if (dca_filter_by_authnet(*rec->wrkst_ip))
        return;

    if (!present(rec->domain))
        dca_set_default_domain(*rec);
    if (dca_filter_by_domainname(*rec))
        return;
    // The appliances know users by the fully qualified domain.
    dca_set_fqdn_domain(*rec);

    if (rec->UserSidType != 0 && dca_filter_by_sidtype(*rec))
        return;

    dca_log_userinfo(rec.get());
    log_message(LOG_DEBUG, "Adding user info to db and %s   \n", "Velquor");
    dca_add_userinfo(std::move(rec));
}

int dca_resolve_wrkstip(userinfo& rec)
{
    if (!present(rec.wrkst_name)) {
        log_message(LOG_ERROR, "dca_resolve_wrkstip: WorkstationName is NULL\n");
        return -1;
    }
    log_message(LOG_DEBUG, "dca_resolve_wrkstip: Resolving Workstation IP for Workstation: %s\n",
        rec.wrkst_name->c_str());

    // Malformed bytes become U+FFFD, as a UTF-16 to UTF-8 conversion would
    // make them, so the cut below always ends on a character boundary.
    std::string name = *rec.wrkst_name;
    if (!utf8_valid(name))
        name = utf16_to_utf8(utf8_to_utf16(name));
    name = std::string(utf8_cut(name, WRKST_NAME_MAX_BYTES));

    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* raw = nullptr;
    int rc = getaddrinfo(name.c_str(), nullptr, &hints, &raw);
    if (rc != 0) {
        log_message(LOG_ERROR,
            "dca_resolve_wrkstip: Get IP information failed for Workstation '%s': %d\n",
            name.c_str(), rc);
        return -1;
    }
    addrinfo_ptr results(raw);

    int index = 0;
    for (const addrinfo* ai = results.get(); ai != nullptr; ai = ai->ai_next, ++index) {
        if (ai->ai_family != AF_INET || ai->ai_addr == nullptr)
            continue;
        const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
        char ip[IP_TEXT_SIZE];
        if (inet_ntop(AF_INET, &sin->sin_addr, ip, sizeof ip) == nullptr) {
            log_message(LOG_ERROR,
                "dca_resolve_wrkstip: IP Address String preparation failed: %d\n", errno);
            continue;
        }
        log_message(LOG_DEBUG, "dca_resolve_wrkstip: Workstation IP: %s\n", ip);
        if (dca_filter_by_authnet(ip))
            continue;
        log_message(LOG_DEBUG, "dca_resolve_wrkstip: IPAddress[%d]: %s\n", index, ip);
        if (!present(rec.wrkst_ip)) {
            rec.wrkst_ip = tsso_string_dup_w(ip);
        } else if (userdb_add_additional_ip(rec, ip) != 0) {
            log_message(
                LOG_ERROR, "dca_resolve_wrkstip: Additional IP Address couldn't accomodated\n");
            break;
        }
    }
    return 0;
}

// Returns 0 when the record was dropped by an exclusion or handed on, -1
// when storing or forwarding failed.
int dca_add_userinfo(userinfo_ptr rec)
{
    if (!rec)
        return -1;
    int result = 0;
    if (dca_is_local_cidmgr()) {
        // A remote collector applies these lists itself.
        if (dca_filter_by_username(*rec) || dca_filter_by_ip(*rec, DCA_IPLIST_LOGIN)
            || (present(rec->wrkst_ip) && dca_filter_by_login_authnet(*rec->wrkst_ip) == 0)) {
            log_message(LOG_DEBUG, "dca_add_userinfo: user %s filtered out \n", text(rec->user));
            return 0;
        }
        userinfo_ptr copy = duplicate_with_additional_ips(*rec);
        if (!copy || dca_add_userinfo_db(std::move(copy)) != 0)
            result = -1;
    }
    if (dca_add_userinfo_dcaclient(std::move(rec)) != 0)
        result = -1;
    return result;
}

int dca_add_userinfo_db(userinfo_ptr rec)
{
    if (!rec)
        return -1;
    // One row (and one appliance update) per address, each with that
    // address alone, just as a remote collector gets them.
    for (size_t i = 0; i < additional_count(*rec); ++i) {
        if (rec->AdditionalWrkstIP[i].empty())
            continue;
        std::optional<std::string> primary
            = std::exchange(rec->wrkst_ip, tsso_string_dup_w(rec->AdditionalWrkstIP[i]));
        userinfo_ptr copy = userdb_duplicate_userinfo(*rec);
        rec->wrkst_ip = std::move(primary);
        if (!copy) {
            log_message(LOG_ERROR, "dca_add_userinfo_db: userinfo couldnt duplicated\n");
            return -1;
        }
        if (dca_insert_userinfo_db(std::move(copy)) != 0)
            return -1;
    }
    // The primary row and update carry their own address only, like the
    // others.
    for (std::string& ip : rec->AdditionalWrkstIP)
        ip.clear();
    rec->additional_ip_count = 0;
    return dca_insert_userinfo_db(std::move(rec));
}

namespace {

// Records waiting to be stored, in arrival order, and whether a thread is
// storing them (it drains the list before it gives the flag up).
struct store_queue {
    std::mutex lock;
    std::deque<userinfo_ptr> pending;
    bool storing = false;
};

store_queue& store()
{
    // Never destroyed: pool threads may still store while statics go away.
    static auto* q = new store_queue;
    return *q;
}

// Most records committed together.
constexpr size_t STORE_BATCH_MAX = 64;

// Queues a stored record for the appliances unless its row was there.
int finish_insert(userinfo_ptr rec, int rc)
{
    if (rc == 1)
        return 0;  // the user already holds this address
    if (rc != 0)
        return -1;
    rec->flags = USERINFO_LOGON;
    // What this thread logged about the record goes out before the sender
    // logs about it.
    log_defer_flush();
    if (ferrow_update_queue_enqueue(rec) != 0)
        return -1;  // logged by the queue; rec is still ours and goes here
    log_message(LOG_DEBUG, "dca_insert_userinfo_db: userinfo enqueued in Ferrow Update Queue\n");
    return 0;
}

// Takes the next batch: up to STORE_BATCH_MAX records, ending before a
// record whose address is already in the batch (that logon may log the
// earlier one off, which must not overtake the earlier one's logon update).
// Clears the storing flag and returns false when nothing is left.
bool take_batch(store_queue& q, std::vector<userinfo_ptr>* batch)
{
    std::lock_guard<std::mutex> lk(q.lock);
    while (!q.pending.empty() && batch->size() < STORE_BATCH_MAX) {
        const std::optional<std::string>& ip = q.pending.front()->wrkst_ip;
        bool repeated = ip && std::any_of(batch->begin(), batch->end(),
                                  [&ip](const userinfo_ptr& r) { return r->wrkst_ip == ip; });
        if (repeated)
            break;
        batch->push_back(std::move(q.pending.front()));
        q.pending.pop_front();
    }
    if (batch->empty())
        q.storing = false;
    return !batch->empty();
}

// Stores batches until the list is empty. Returns the result of the first
// record stored (the caller's own).
int store_pending(store_queue& q)
{
    int first_result = 0;
    bool first = true;
    std::vector<userinfo_ptr> batch;
    std::vector<userinfo*> recs;
    std::vector<int> results;
    while (take_batch(q, &batch)) {
        recs.clear();
        for (userinfo_ptr& r : batch)
            recs.push_back(r.get());
        results.assign(batch.size(), -1);
        userinfo_db_insert_batch(recs.data(), recs.size(), results.data());
        for (size_t i = 0; i < batch.size(); ++i) {
            int rc = finish_insert(std::move(batch[i]), results[i]);
            if (first) {
                first_result = rc;
                first = false;
            }
        }
        batch.clear();
    }
    return first_result;
}

}  // namespace

int dca_insert_userinfo_db(userinfo_ptr rec)
{
    if (!rec)
        return -1;
    store_queue& q = store();
    try {
        std::lock_guard<std::mutex> lk(q.lock);
        q.pending.push_back(std::move(rec));
        if (q.storing)
            return 0;  // the storing thread takes it
        q.storing = true;
    } catch (const std::bad_alloc&) {
        // No room to queue it: store it here, alone.
        if (!rec)
            return -1;
        int rc = userinfo_db_insert(*rec);
        return finish_insert(std::move(rec), rc);
    }
    return store_pending(q);
}

int dca_add_userinfo_dcaclient(userinfo_ptr rec)
{
    if (!rec)
        return -1;
    return forward_to_collectors(std::move(rec), ADD_TEXTS);
}

int dca_remove_userinfo_dcaclient(userinfo_ptr rec)
{
    if (!rec)
        return -1;
    return forward_to_collectors(std::move(rec), REMOVE_TEXTS);
}

void dca_log_userinfo(const userinfo* rec)
{
    if (!log_enabled(LOG_DEBUG))
        return;
    if (rec == nullptr) {
        log_message(LOG_DEBUG, "dca_log_userinfo: UserInfo is NULL\n");
        return;
    }
    if (rec->user)
        log_message(LOG_DEBUG, "dca_log_userinfo: User: %s\n", rec->user->c_str());
    if (rec->domain)
        log_message(LOG_DEBUG, "dca_log_userinfo: Domain: %s\n", rec->domain->c_str());
    if (rec->usergroup)
        log_message(LOG_DEBUG, "dca_log_userinfo: Group: %s\n", rec->usergroup->c_str());
    if (rec->SourceDC)
        log_message(LOG_DEBUG, "dca_log_userinfo: SourceDC: %s\n", rec->SourceDC->c_str());
    if (rec->wrkst_name)
        log_message(LOG_DEBUG, "dca_log_userinfo: WrkstName: %s\n", rec->wrkst_name->c_str());
    if (rec->wrkst_ip)
        log_message(LOG_DEBUG, "dca_log_userinfo: WrkstIP: %s\n", rec->wrkst_ip->c_str());
    for (size_t i = 0; i < additional_count(*rec); ++i)
        log_message(LOG_DEBUG, "dca_log_userinfo: AdditionalWrkstIP[%d]: %s\n", static_cast<int>(i),
            rec->AdditionalWrkstIP[i].c_str());
    if (rec->create_time != 0)
        log_message(LOG_DEBUG, "dca_log_userinfo: CreateTime: %d\n", rec->create_time);
    if (rec->expire_time != 0)
        log_message(LOG_DEBUG, "dca_log_userinfo: ExpireTime: %d\n", rec->expire_time);
    log_message(LOG_DEBUG, "dca_log_userinfo: LogonType: %d\n", static_cast<int>(rec->logon_type));
    log_message(LOG_DEBUG, "dca_log_userinfo: Flags: %d\n", rec->flags);
    log_message(
        LOG_DEBUG, "dca_log_userinfo: UserSidType: %d\n", static_cast<int>(rec->UserSidType));
}
