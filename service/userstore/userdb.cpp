#include "service/userstore/userdb.h"

#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <new>
#include <string>
#include <string_view>

#include "service/core/log.h"
#include "service/core/strutil.h"
#include "service/logoff/logoff_request.h"
#include "service/userstore/deadentry.h"
#include <sqlite3.h>

namespace {

// Queries built from a template must fit a buffer of 1024 UTF-16 units.
constexpr size_t QUERY_UNITS_MAX = 1023;
// "Recent" users: created within this many seconds.
constexpr int RECENT_SECONDS = 150;
// How long a statement waits for a lock held by another connection (the
// configuration tool) before it fails.
constexpr int BUSY_TIMEOUT_MS = 5000;
constexpr const char* QUERY_TOO_LONG = "query too long";

// The table definition is fixed: the configuration tool reads the same file.
constexpr const char* USERDB_COLUMNS
    = "rowid INTEGER PRIMARY KEY AUTOINCREMENT, user TEXT DEFAULT NULL, domain TEXT DEFAULT NULL, "
      "usergroup TEXT DEFAULT NULL, wrkst_name TEXT DEFAULT NULL, wrkst_ip TEXT DEFAULT NULL, "
      "create_time NUMERIC, expire_time NUMERIC, logon_type INTEGER, flags INTEGER";

// Column order of "SELECT *".
enum userdb_column {
    COL_ROWID,
    COL_USER,
    COL_DOMAIN,
    COL_USERGROUP,
    COL_WRKST_NAME,
    COL_WRKST_IP,
    COL_CREATE_TIME,
    COL_EXPIRE_TIME,
    COL_LOGON_TYPE,
    COL_FLAGS,
};

// The five statements prepared at open, in this order.
enum userdb_fixed_stmt {
    STMT_INSERT,
    STMT_DELETE_USER,
    STMT_DELETE_USER_DOMAIN,
    STMT_DELETE_USER_DOMAIN_IP,
    STMT_DELETE_USER_IP,
    STMT_FIXED_COUNT,
};

constexpr std::array<const char*, STMT_FIXED_COUNT> FIXED_TEMPLATES = {
    "INSERT INTO %s (rowid,user,domain,usergroup,wrkst_name,wrkst_ip, create_time, "
    "expire_time,logon_type,flags) VALUES "
    "(NULL,:user,:domain,:usergroup,:wrkst_name,:wrkst_ip,:create_time,:expire_time,:logon_type,:"
    "flags)",
    "DELETE FROM %s WHERE user=$1",
    "DELETE FROM %s WHERE user=$1 AND domain=$2",
    "DELETE FROM %s WHERE user=$1 AND domain=$2 AND wrkst_ip=$3",
    "DELETE FROM %s WHERE user=$1 AND wrkst_ip=$2",
};

// Look-ups by one value: the duplicate check (once per logon), the
// workstation look-up and the user look-up. They run as statements prepared
// once with the value bound; their template texts (value pasted with quotes
// doubled) still decide the length limit, so results are those of the
// templates. The duplicate check and the workstation look-up are the same
// query but keep separate statements, so a walk over one workstation may
// insert from its callback.
enum userdb_lookup_stmt {
    LOOKUP_DUPLICATE,
    LOOKUP_KNOWN,
    LOOKUP_USER,
    LOOKUP_COUNT,
};

constexpr std::array<const char*, LOOKUP_COUNT> LOOKUP_BOUND = {
    "SELECT * FROM %s WHERE wrkst_ip==?1;",
    "SELECT * FROM %s WHERE wrkst_ip==?1;",
    "SELECT * FROM %s WHERE user ==?1;",
};

struct userdb_handle {
    const userdb_handle* self = nullptr; // validity mark: points to itself
    sqlite3* db = nullptr;
    std::array<sqlite3_stmt*, STMT_FIXED_COUNT> fixed {};
    std::array<sqlite3_stmt*, LOOKUP_COUNT> lookup {};
    std::string dbname;
    std::string table;
    std::recursive_mutex lock;
};

struct userdb_module {
    // Set once by init, cleared by fini.
    std::atomic<userdb_handle*> handle { nullptr };
};

userdb_module g_userdb;

bool handle_valid(const userdb_handle* h)
{
    return h != nullptr && h->self == h;
}

const char* text_or_empty(const std::optional<std::string>& v)
{
    return v ? v->c_str() : "";
}

struct stmt_finalizer {
    void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
};
using stmt_ptr = std::unique_ptr<sqlite3_stmt, stmt_finalizer>;

// Leaves a reused statement reset and unbound when the scope ends, so its
// next user starts clean (and a failed step is not reported again by the
// next reset).
class stmt_lease {
public:
    explicit stmt_lease(sqlite3_stmt* st)
        : st_(st)
    { }
    ~stmt_lease()
    {
        sqlite3_reset(st_);
        sqlite3_clear_bindings(st_);
    }
    stmt_lease(const stmt_lease&) = delete;
    stmt_lease& operator=(const stmt_lease&) = delete;

private:
    sqlite3_stmt* st_;
};

// A write transaction taken up front (BEGIN IMMEDIATE) for statements that
// read before they write, so that a lock held by another process is waited
// for at the start instead of failing half way. A call nested inside one
// (the duplicate rule's logoff, select-expired's updates) joins it. When the
// object goes away without commit() the work done is committed all the same:
// the rows stay as they would have without a transaction.
class write_txn {
public:
    explicit write_txn(sqlite3* db)
        : db_(db)
    {
        if (!sqlite3_get_autocommit(db_))
            return; // joined
        rc_ = sqlite3_exec(db_, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr);
        owner_ = rc_ == SQLITE_OK;
    }
    ~write_txn() { commit(); }
    write_txn(const write_txn&) = delete;
    write_txn& operator=(const write_txn&) = delete;

    bool ok() const { return rc_ == SQLITE_OK; }
    bool owner() const { return owner_; }

    // The transaction ended without us (an error made SQLite roll it back):
    // nothing is left to commit.
    void forget() { owner_ = false; }

    // SQLITE_OK, or the failing code after rolling back.
    int commit()
    {
        if (!owner_)
            return SQLITE_OK;
        owner_ = false;
        int rc = sqlite3_exec(db_, "COMMIT;", nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK)
            sqlite3_exec(db_, "ROLLBACK;", nullptr, nullptr, nullptr);
        return rc;
    }

private:
    sqlite3* db_;
    int rc_ = SQLITE_OK;
    bool owner_ = false;
};

std::string format_query(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

std::string format_query(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    va_list copy;
    va_copy(copy, ap);
    int n = vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string out;
    if (n > 0) {
        out.resize(static_cast<size_t>(n) + 1);
        vsnprintf(out.data(), out.size(), fmt, ap);
        out.resize(static_cast<size_t>(n));
    }
    va_end(ap);
    return out;
}

bool query_fits(const std::string& query)
{
    return utf16_length(query) <= QUERY_UNITS_MAX;
}

// A value pasted between single quotes: every quote doubled, so the value
// can never end the literal.
std::string quote_value(std::string_view v)
{
    std::string out;
    out.reserve(v.size() + 2);
    for (char c : v) {
        out.push_back(c);
        if (c == '\'')
            out.push_back('\'');
    }
    return out;
}

// The logout list of an appliance: 'a.b.c.d' literals separated by commas,
// spaces allowed around them. Nothing else may reach the statement.
bool valid_address_list(std::string_view list)
{
    size_t i = 0;
    auto skip_spaces = [&] {
        while (i < list.size() && list[i] == ' ')
            ++i;
    };
    for (;;) {
        skip_spaces();
        if (i >= list.size() || list[i] != '\'')
            return false;
        size_t end = list.find('\'', i + 1);
        if (end == std::string_view::npos)
            return false;
        uint32_t addr = 0;
        std::string_view ip = list.substr(i + 1, end - i - 1);
        if (ip.find_first_not_of("0123456789.") != std::string_view::npos
            || !str_to_ipv4(ip, &addr))
            return false;
        i = end + 1;
        skip_spaces();
        if (i == list.size())
            return true;
        if (list[i] != ',')
            return false;
        ++i;
    }
}

// Binds text as UTF-16; an absent value is bound as NULL. *keep holds the
// converted text until the statement has been stepped.
int bind_text(
    sqlite3_stmt* st, int index, const std::optional<std::string>& v, std::u16string* keep)
{
    if (!v)
        return sqlite3_bind_null(st, index);
    *keep = utf8_to_utf16(*v);
    return sqlite3_bind_text16(
        st, index, keep->data(), static_cast<int>(keep->size() * sizeof(char16_t)), SQLITE_STATIC);
}

int bind_text_by_name(
    sqlite3_stmt* st, const char* name, const std::optional<std::string>& v, std::u16string* keep)
{
    if (!v)
        return SQLITE_OK; // stays NULL after clear_bindings
    return bind_text(st, sqlite3_bind_parameter_index(st, name), v, keep);
}

// Text of one column: NULL is an absent value; *failed is set when a value
// could not be read (out of memory).
std::optional<std::string> column_text(sqlite3_stmt* st, int col, bool* failed)
{
    if (sqlite3_column_type(st, col) == SQLITE_NULL)
        return std::nullopt;
    const void* p = sqlite3_column_text16(st, col);
    if (p == nullptr) {
        *failed = true;
        return std::nullopt;
    }
    size_t units = static_cast<size_t>(sqlite3_column_bytes16(st, col)) / sizeof(char16_t);
    return utf16_to_utf8(std::u16string_view(static_cast<const char16_t*>(p), units));
}

// The current row of a "SELECT *" as a new record, or nullptr.
userinfo_ptr read_row(sqlite3_stmt* st)
{
    userinfo_ptr rec = userdb_allocate_userinfo();
    if (!rec)
        return nullptr;
    bool failed = false;
    rec->rowid = static_cast<int32_t>(sqlite3_column_int64(st, COL_ROWID));
    rec->user = column_text(st, COL_USER, &failed);
    rec->domain = column_text(st, COL_DOMAIN, &failed);
    rec->usergroup = column_text(st, COL_USERGROUP, &failed);
    rec->wrkst_name = column_text(st, COL_WRKST_NAME, &failed);
    rec->wrkst_ip = column_text(st, COL_WRKST_IP, &failed);
    rec->create_time = static_cast<int32_t>(sqlite3_column_int64(st, COL_CREATE_TIME));
    rec->expire_time = static_cast<int32_t>(sqlite3_column_int64(st, COL_EXPIRE_TIME));
    rec->logon_type = static_cast<uint32_t>(sqlite3_column_int64(st, COL_LOGON_TYPE));
    rec->flags = static_cast<int32_t>(sqlite3_column_int64(st, COL_FLAGS));
    if (failed)
        return nullptr;
    return rec;
}

// ---- handle ----

int userdb_sqlite_prepare(userdb_handle* h, const std::string& sql, sqlite3_stmt** out)
{
    int rc = sqlite3_prepare_v3(
        h->db, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, out, nullptr);
    if (rc != SQLITE_OK) {
        log_message(LOG_ERROR, "userdb_sqlite_prepare: failed to prepare statment: %s\n",
            sqlite3_errmsg(h->db));
        *out = nullptr;
        return -1;
    }
    return 0;
}

int userdb_prepare_statements(userdb_handle* h)
{
    if (!handle_valid(h)) {
        log_message(LOG_ERROR, "userdb_prepare_statements: Invalid handle\n");
        return -1;
    }
    std::lock_guard<std::recursive_mutex> guard(h->lock);
    for (size_t i = 0; i < FIXED_TEMPLATES.size(); ++i) {
        if (userdb_sqlite_prepare(
                h, format_query(FIXED_TEMPLATES[i], h->table.c_str()), &h->fixed[i])
            != 0)
            return -1;
    }
    for (size_t i = 0; i < LOOKUP_BOUND.size(); ++i) {
        if (userdb_sqlite_prepare(h, format_query(LOOKUP_BOUND[i], h->table.c_str()), &h->lookup[i])
            != 0)
            return -1;
    }
    return 0;
}

int userdb_create_table(userdb_handle* h)
{
    std::string create
        = format_query("CREATE TABLE IF NOT EXISTS %s (%s);", h->table.c_str(), USERDB_COLUMNS);
    // The duplicate check and the logout requests look rows up by address;
    // without an index each of them reads the whole table.
    std::string index = format_query("CREATE INDEX IF NOT EXISTS %s_wrkst_ip ON %s (wrkst_ip);",
        h->table.c_str(), h->table.c_str());
    if (sqlite3_exec(h->db, create.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK
        || sqlite3_exec(h->db, index.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        log_message(LOG_ERROR, "userdb_create_table: create table query failed\n");
        return -1;
    }
    return 0;
}

// WAL lets the configuration tool read while the service writes and makes a
// commit an append; synchronous NORMAL syncs at checkpoints only (a power
// cut may lose the last logons, never the file). Every logon commits a few
// pages (row, index entry, the AUTOINCREMENT counter), so the cost of a
// logon is mostly the bytes written: 1 KiB pages (new files only; an
// existing file keeps its page size) and a checkpoint every 10000 pages
// instead of 1000 about double the logon rate.
void userdb_tune(userdb_handle* h)
{
    sqlite3_busy_timeout(h->db, BUSY_TIMEOUT_MS);
    sqlite3_exec(h->db, "PRAGMA page_size=1024;", nullptr, nullptr, nullptr);
    std::string mode;
    sqlite3_exec(
        h->db, "PRAGMA journal_mode=WAL;",
        [](void* out, int n, char** values, char**) {
            if (n > 0 && values[0] != nullptr)
                *static_cast<std::string*>(out) = values[0];
            return 0;
        },
        &mode, nullptr);
    if (!str_iequal(mode, "wal"))
        log_message(LOG_NOTICE, "userdb_open_db: USERDB '%s' journal mode '%s' kept\n",
            h->dbname.c_str(), mode.c_str());
    sqlite3_exec(h->db, "PRAGMA synchronous=NORMAL; PRAGMA wal_autocheckpoint=10000;", nullptr,
        nullptr, nullptr);
}

void userdb_close_db(userdb_handle* h)
{
    if (h == nullptr)
        return;
    for (size_t i = 0; i < h->fixed.size(); ++i) {
        if (h->fixed[i] != nullptr) {
            sqlite3_finalize(h->fixed[i]);
            h->fixed[i] = nullptr;
            log_message(LOG_DEBUG, "userdb_close_db: Prepared Statement %d destroyed\n",
                static_cast<int>(i));
        }
    }
    for (sqlite3_stmt*& st : h->lookup) {
        sqlite3_finalize(st);
        st = nullptr;
    }
    if (h->db != nullptr) {
        sqlite3_close(h->db);
        h->db = nullptr;
        log_message(LOG_INFO, "userdb_close_db: handle to USERDB '%s' closed\n", h->dbname.c_str());
    }
    h->self = nullptr;
    delete h;
}

userdb_handle* userdb_open_db(const char* dbname, const char* table)
{
    auto* h = new (std::nothrow) userdb_handle;
    if (h == nullptr) {
        log_message(LOG_ERROR, "userdb_open_db: unable to allocate userdb handle\n");
        return nullptr;
    }
    h->self = h;
    h->dbname = dbname;
    h->table = table;
    std::u16string path16 = utf8_to_utf16(dbname);
    if (sqlite3_open16(path16.c_str(), &h->db) != SQLITE_OK) {
        log_message(LOG_ERROR, "userdb_open_db: USERDB '%s' couldnt open: %s\n", dbname,
            h->db != nullptr ? sqlite3_errmsg(h->db) : "out of memory");
        userdb_close_db(h);
        return nullptr;
    }
    log_message(LOG_INFO, "userdb_open_db: USERDB '%s' opened successfully\n", dbname);
    userdb_tune(h);
    if (userdb_create_table(h) != 0 || userdb_prepare_statements(h) != 0) {
        userdb_close_db(h);
        return nullptr;
    }
    return h;
}

// ---- running statements ----

// Prepares, steps to the end counting rows, finalizes. The row count, or -1.
int userdb_exec_query(userdb_handle* h, const std::string& query)
{
    std::lock_guard<std::recursive_mutex> guard(h->lock);
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(h->db, query.c_str(), static_cast<int>(query.size()), &raw, nullptr)
        != SQLITE_OK) {
        log_message(
            LOG_ERROR, "userdb_exec_query: prepare statement failed: %s\n", sqlite3_errmsg(h->db));
        sqlite3_finalize(raw);
        return -1;
    }
    stmt_ptr st(raw);
    int rows = 0;
    int rc;
    while ((rc = sqlite3_step(st.get())) == SQLITE_ROW)
        ++rows;
    if (rc != SQLITE_DONE) {
        log_message(
            LOG_ERROR, "userdb_exec_query: query execution failed: %s\n", sqlite3_errmsg(h->db));
        return -1;
    }
    return rows;
}

// Steps a prepared select, handing each row to the callback as a new record.
// The row count, or -1 when a step fails or a row cannot be read.
int userdb_walk_rows(
    userdb_handle* h, sqlite3_stmt* st, userdb_callback cb, userdb_callback_ctx* ctx)
{
    int rows = 0;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        ctx->slot = read_row(st);
        if (!ctx->slot) {
            log_message(LOG_ERROR, "userdb_exec_query_with_callback: userinfo data fetch failed\n");
            return -1;
        }
        ++rows;
        cb(ctx);
        ctx->slot.reset(); // whatever the callback did not take
    }
    if (rc != SQLITE_DONE) {
        log_message(LOG_ERROR, "userdb_exec_query_with_callback: query execution failed: %s\n",
            sqlite3_errmsg(h->db));
        return -1;
    }
    return rows;
}

int userdb_exec_query_with_callback(
    userdb_handle* h, const std::string& query, userdb_callback cb, userdb_callback_ctx* ctx)
{
    std::lock_guard<std::recursive_mutex> guard(h->lock);
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(h->db, query.c_str(), static_cast<int>(query.size()), &raw, nullptr)
        != SQLITE_OK) {
        log_message(LOG_ERROR, "userdb_exec_query_with_callback: prepare statement failed: %s\n",
            sqlite3_errmsg(h->db));
        sqlite3_finalize(raw);
        return -1;
    }
    stmt_ptr st(raw);
    return userdb_walk_rows(h, st.get(), cb, ctx);
}

// The shared look-up statement, or a private copy while the shared one is
// in the middle of a walk further up this thread's stack.
sqlite3_stmt* userdb_acquire_lookup(userdb_handle* h, userdb_lookup_stmt which, stmt_ptr* own)
{
    sqlite3_stmt* st = h->lookup[which];
    if (!sqlite3_stmt_busy(st))
        return st;
    std::string sql = format_query(LOOKUP_BOUND[which], h->table.c_str());
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(h->db, sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr)
        != SQLITE_OK) {
        sqlite3_finalize(raw);
        return nullptr;
    }
    own->reset(raw);
    return raw;
}

// ---- operations ----

// 0: no row at the address, or another user's row that has been handed to
// the logoff request; 1: the same user is there already; -1: failure.
int userdb_handle_duplicate_userinfo(userdb_handle* h, const userinfo& rec)
{
    std::string text = format_query("SELECT * FROM %s WHERE wrkst_ip=='%s';", h->table.c_str(),
        quote_value(rec.wrkst_ip.value_or("")).c_str());
    if (!query_fits(text)) {
        log_message(LOG_ERROR, "userdb_handle_duplicate_userinfo: select query failed: %s\n",
            QUERY_TOO_LONG);
        return -1;
    }
    stmt_ptr own;
    sqlite3_stmt* st = userdb_acquire_lookup(h, LOOKUP_DUPLICATE, &own);
    if (st == nullptr) {
        log_message(LOG_ERROR, "userdb_handle_duplicate_userinfo: select query failed: %s\n",
            sqlite3_errmsg(h->db));
        return -1;
    }
    userinfo_ptr old;
    {
        std::u16string ip16;
        stmt_lease lease(st);
        // A record without an address binds NULL and so matches no row.
        int rc = bind_text(st, 1, rec.wrkst_ip, &ip16);
        if (rc == SQLITE_OK)
            rc = sqlite3_step(st);
        if (rc == SQLITE_DONE)
            return 0;
        if (rc != SQLITE_ROW) {
            log_message(LOG_ERROR, "userdb_handle_duplicate_userinfo: select query failed: %s\n",
                sqlite3_errmsg(h->db));
            return -1;
        }
        old = read_row(st);
        if (!old) {
            log_message(LOG_ERROR, "userdb_handle_duplicate_userinfo: select query failed: %s\n",
                "out of memory");
            return -1;
        }
    }
    // An absent user or domain compares as empty text, on either side.
    if (str_iequal(old->user.value_or(""), rec.user.value_or(""))
        && str_iequal(old->domain.value_or(""), rec.domain.value_or(""))) {
        log_message(LOG_INFO, "userdb_handle_duplicate_userinfo: userinfo matched\n");
        return 1;
    }
    log_message(LOG_INFO, "userdb_handle_duplicate_userinfo: User '%s\\%s' found on '%s'\n",
        text_or_empty(old->domain), text_or_empty(old->user), text_or_empty(old->wrkst_ip));
    log_message(LOG_INFO, "userdb_handle_duplicate_userinfo: userinfo not matched\n");
    // Still under the table lock: the logoff deletes through it again.
    wrkstpoll_handle_logoff_req(std::move(old), 1);
    return 0;
}

int userdb_insert_userinfo(userdb_handle* h, userinfo& rec)
{
    if (!handle_valid(h)) {
        log_message(LOG_ERROR, "userdb_insert_userinfo: Invalid handle\n");
        return -1;
    }
    std::lock_guard<std::recursive_mutex> guard(h->lock);
    write_txn txn(h->db);
    if (!txn.ok()) {
        log_message(LOG_ERROR, "userdb_handle_duplicate_userinfo: select query failed: %s\n",
            sqlite3_errmsg(h->db));
        log_message(LOG_ERROR, "userdb_insert_userinfo: userinfo existance check failed\n");
        return -1;
    }
    int dup = userdb_handle_duplicate_userinfo(h, rec);
    if (dup < 0) {
        log_message(LOG_ERROR, "userdb_insert_userinfo: userinfo existance check failed\n");
        return -1;
    }
    if (dup == 1)
        return 1;

    sqlite3_stmt* st = h->fixed[STMT_INSERT];
    if (sqlite3_reset(st) != SQLITE_OK) {
        log_message(LOG_ERROR, "userdb_insert_userinfo: prepared statement reset failed: %s\n",
            sqlite3_errmsg(h->db));
        return -1;
    }
    if (sqlite3_clear_bindings(st) != SQLITE_OK) {
        log_message(LOG_ERROR, "userdb_insert_userinfo: parameter binding couldn't cleared: %s\n",
            sqlite3_errmsg(h->db));
        return -1;
    }
    std::array<std::u16string, 5> keep;
    stmt_lease lease(st);
    struct text_param {
        const char* name;
        const std::optional<std::string>* value;
        const char* fail_msg;
    };
    const text_param texts[] = {
        { ":user", &rec.user, "userdb_insert_userinfo: parameter 'user' binding fail: %s\n" },
        { ":domain", &rec.domain, "userdb_insert_userinfo: parameter 'domain' binding fail: %s\n" },
        { ":usergroup", &rec.usergroup,
            "userdb_insert_userinfo: parameter 'usergroup' binding fail: %s\n" },
        { ":wrkst_name", &rec.wrkst_name,
            "userdb_insert_userinfo: parameter 'wrkst_name' binding fail: %s\n" },
        { ":wrkst_ip", &rec.wrkst_ip,
            "userdb_insert_userinfo: parameter 'wrkst_ip' binding fail: %s\n" },
    };
    for (size_t i = 0; i < keep.size(); ++i) {
        if (bind_text_by_name(st, texts[i].name, *texts[i].value, &keep[i]) != SQLITE_OK) {
            log_message(LOG_ERROR, texts[i].fail_msg, sqlite3_errmsg(h->db));
            return -1;
        }
    }
    rec.flags = USERINFO_VALID;
    struct int_param {
        const char* name;
        int64_t value;
        const char* fail_msg;
    };
    const int_param ints[] = {
        { ":create_time", rec.create_time,
            "userdb_insert_userinfo: parameter 'create_time' binding fail: %s\n" },
        { ":expire_time", rec.expire_time,
            "userdb_insert_userinfo: parameter 'expire_time' binding fail: %s\n" },
        { ":logon_type", rec.logon_type,
            "userdb_insert_userinfo: parameter 'logon_type' binding fail: %s\n" },
        { ":flags", rec.flags, "userdb_insert_userinfo: parameter 'flags' binding fail: %s\n" },
    };
    for (const int_param& p : ints) {
        if (sqlite3_bind_int64(st, sqlite3_bind_parameter_index(st, p.name), p.value)
            != SQLITE_OK) {
            log_message(LOG_ERROR, p.fail_msg, sqlite3_errmsg(h->db));
            return -1;
        }
    }
    int rc = sqlite3_step(st);
    if (rc != SQLITE_DONE) {
        log_message(LOG_ERROR, "userdb_insert_userinfo: UserInfo couldnt inserted:%d : %s\n", rc,
            sqlite3_errmsg(h->db));
        return -1;
    }
    rc = txn.commit();
    if (rc != SQLITE_OK) {
        log_message(LOG_ERROR, "userdb_insert_userinfo: UserInfo couldnt inserted:%d : %s\n", rc,
            sqlite3_errmsg(h->db));
        return -1;
    }
    log_message(LOG_INFO, "userdb_insert_userinfo: UserInfo Successfully Inserted\n");
    return 0;
}

int userdb_delete_userinfo(userdb_handle* h, const userinfo& rec, int by_address)
{
    if (!handle_valid(h)) {
        log_message(LOG_ERROR, "userdb_delete_userinfo: Invalid handle\n");
        return -1;
    }
    userdb_fixed_stmt which;
    std::array<const std::optional<std::string>*, 3> values {};
    if (by_address) {
        if (rec.domain) {
            which = STMT_DELETE_USER_DOMAIN_IP;
            values = { &rec.user, &rec.domain, &rec.wrkst_ip };
        } else {
            which = STMT_DELETE_USER_IP;
            values = { &rec.user, &rec.wrkst_ip, nullptr };
        }
    } else if (rec.domain && rec.flags != USERINFO_LOGOFF_REPORT) {
        which = STMT_DELETE_USER_DOMAIN;
        values = { &rec.user, &rec.domain, nullptr };
    } else {
        which = STMT_DELETE_USER;
        values = { &rec.user, nullptr, nullptr };
    }

    std::lock_guard<std::recursive_mutex> guard(h->lock);
    sqlite3_stmt* st = h->fixed[which];
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    std::array<std::u16string, 3> keep;
    stmt_lease lease(st);
    for (size_t i = 0; i < values.size() && values[i] != nullptr; ++i) {
        if (bind_text(st, static_cast<int>(i) + 1, *values[i], &keep[i]) != SQLITE_OK) {
            log_message(LOG_ERROR, "userdb_delete_userinfo: parameter binding fail: %s\n",
                sqlite3_errmsg(h->db));
            return -1;
        }
    }
    int rc = sqlite3_step(st);
    if (rc != SQLITE_DONE) {
        log_message(LOG_ERROR, "userdb_delete_userinfo: UserInfo couldn't be deleted:%d : %s\n", rc,
            sqlite3_errmsg(h->db));
        return -1;
    }
    log_message(LOG_INFO, "userdb_delete_userinfo: UserInfo deleted successfully\n");
    return 0;
}

int userdb_update_userinfo(userdb_handle* h, const userinfo& rec)
{
    std::string query = format_query("UPDATE %s SET flags='%d',expire_time='%d' WHERE rowid=='%d';",
        h->table.c_str(), rec.flags, rec.expire_time, rec.rowid);
    log_message(LOG_DEBUG, "userdb_update_userinfo: update query: %s\n", query.c_str());
    if (!query_fits(query) || userdb_exec_query(h, query) < 0) {
        log_message(LOG_ERROR, "userdb_update_userinfo: update query failed\n");
        return -1;
    }
    return 0;
}

int userdb_validate_all_userinfo(userdb_handle* h)
{
    std::string query = format_query("UPDATE %s SET flags='%d';", h->table.c_str(), USERINFO_VALID);
    if (!query_fits(query) || userdb_exec_query(h, query) < 0) {
        log_message(LOG_ERROR, "userdb_validate_all_userinfo: validate query failed\n");
        return -1;
    }
    return 0;
}

int userdb_delete_logout_users(userdb_handle* h, const std::string& list)
{
    if (!valid_address_list(list)) {
        log_message(
            LOG_ERROR, "userdb_delete_logout_users: invalid address list: %s\n", list.c_str());
        return -1;
    }
    std::string query
        = format_query("DELETE FROM %s WHERE wrkst_ip in (%s);", h->table.c_str(), list.c_str());
    if (!query_fits(query) || userdb_exec_query(h, query) < 0) {
        log_message(LOG_ERROR, "userdb_delete_logout_users: delete query failed\n");
        return -1;
    }
    return 0;
}

int userdb_select_expired_userinfo(
    userdb_handle* h, userinfo_ptr* slots, int batch, int start_rowid)
{
    if (!handle_valid(h) || slots == nullptr || batch <= 0) {
        log_message(LOG_ERROR, "userdb_select_expired_userinfo: Invalid Input Parameters\n");
        return -1;
    }
    auto now = static_cast<int32_t>(time(nullptr));
    std::string query = format_query("SELECT * FROM %s WHERE flags==%d AND rowid>=%d AND "
                                     "expire_time<=%d ORDER BY rowid ASC LIMIT %d;",
        h->table.c_str(), USERINFO_VALID, start_rowid, now, batch);
    if (!query_fits(query)) {
        log_message(LOG_ERROR, "userdb_select_expired_userinfo: select query prepare failed: %s\n",
            QUERY_TOO_LONG);
        return -1;
    }
    std::lock_guard<std::recursive_mutex> guard(h->lock);
    // The rows read are marked in the same transaction, so no other
    // connection can slip a change in between.
    write_txn txn(h->db);
    if (!txn.ok()) {
        log_message(LOG_ERROR, "userdb_select_expired_userinfo: select query failed: %s\n",
            sqlite3_errmsg(h->db));
        return -1;
    }
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(h->db, query.c_str(), static_cast<int>(query.size()), &raw, nullptr)
        != SQLITE_OK) {
        log_message(LOG_ERROR, "userdb_select_expired_userinfo: select query prepare failed: %s\n",
            sqlite3_errmsg(h->db));
        sqlite3_finalize(raw);
        return -1;
    }
    stmt_ptr st(raw);
    int count = 0;
    int rc;
    while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
        userinfo_ptr rec = read_row(st.get());
        if (!rec) {
            rc = SQLITE_NOMEM;
            break;
        }
        log_message(LOG_DEBUG,
            "userdb_select_expired_userinfo: --- SELECTED USER INFO FOR LOGOFF DETECTION ---\n");
        userdb_log_userinfo(rec.get());
        log_message(LOG_DEBUG,
            "userdb_select_expired_userinfo: -----------------------------------------------\n");
        slots[count++] = std::move(rec);
        if (count == batch) {
            log_message(LOG_DEBUG, "userdb_select_expired_userinfo: userinfo array overflowed\n");
            rc = SQLITE_DONE;
            break;
        }
    }
    if (rc != SQLITE_DONE) {
        log_message(LOG_ERROR, "userdb_select_expired_userinfo: select query failed: %s\n",
            rc == SQLITE_NOMEM ? "out of memory" : sqlite3_errmsg(h->db));
        for (int i = 0; i < count; ++i)
            slots[i].reset();
        return -1;
    }
    st.reset();
    log_message(LOG_DEBUG, "userdb_select_expired_userinfo: %d records selected\n", count);
    for (int i = 0; i < count; ++i) {
        slots[i]->flags = USERINFO_UNDER_CHECK;
        userdb_update_userinfo(h, *slots[i]);
    }
    return count;
}

int userdb_process_lookup(userdb_handle* h, userdb_lookup_stmt which, const std::string& text,
    const std::string& value, userdb_callback cb, userdb_callback_ctx* ctx, const char* fail_msg)
{
    if (!query_fits(text)) {
        log_message(LOG_ERROR, "%s", fail_msg);
        return -1;
    }
    std::lock_guard<std::recursive_mutex> guard(h->lock);
    stmt_ptr own;
    sqlite3_stmt* st = userdb_acquire_lookup(h, which, &own);
    if (st == nullptr) {
        log_message(LOG_ERROR, "%s", fail_msg);
        return -1;
    }
    std::u16string keep;
    stmt_lease lease(st);
    if (bind_text(st, 1, value, &keep) != SQLITE_OK) {
        log_message(LOG_ERROR, "%s", fail_msg);
        return -1;
    }
    int rows = userdb_walk_rows(h, st, cb, ctx);
    if (rows < 0)
        log_message(LOG_ERROR, "%s", fail_msg);
    return rows;
}

userdb_handle* facade_handle()
{
    return g_userdb.handle.load();
}

bool walk_args_valid(userdb_callback cb, userdb_callback_ctx* ctx, const char* msg)
{
    if (cb != nullptr && ctx != nullptr)
        return true;
    log_message(LOG_ERROR, "%s", msg);
    return false;
}

} // namespace

int userinfo_db_init(const char* path, const char* table)
{
    if (path == nullptr) {
        log_message(LOG_ERROR, "userinfo_db_init: DatabaseName is NULL\n");
        return -1;
    }
    if (table == nullptr) {
        log_message(LOG_ERROR, "userinfo_db_init: TableName is NULL\n");
        return -1;
    }
    if (facade_handle() != nullptr) {
        log_message(LOG_ERROR, "userinfo_db_init: USERDB already Initialized\n");
        return -1;
    }
    userdb_handle* h = userdb_open_db(path, table);
    if (h == nullptr) {
        log_message(LOG_ERROR, "userinfo_db_init: USERDB couldn't Initialized\n");
        return -1;
    }
    g_userdb.handle.store(h);
    log_message(LOG_MSG, "userinfo_db_init: USERDB Successfully Initialized\n");
    return 0;
}

int userinfo_db_fini()
{
    userdb_handle* h = g_userdb.handle.exchange(nullptr);
    if (h == nullptr) {
        log_message(LOG_ERROR, "userinfo_db_fini: USERDB not Initialized yet\n");
        return -1;
    }
    {
        // Let a statement still running on another thread finish first.
        std::lock_guard<std::recursive_mutex> guard(h->lock);
    }
    userdb_close_db(h);
    return 0;
}

int userinfo_db_insert(userinfo& rec)
{
    userdb_handle* h = facade_handle();
    if (h == nullptr) {
        log_message(LOG_ERROR, "userinfo_db_insert: USERDB not Initialized yet\n");
        return -1;
    }
    // The dead entry follows under the table lock, so a delete of the same
    // user on another thread cannot fall between the row and its entry.
    std::lock_guard<std::recursive_mutex> guard(h->lock);
    int rc = userdb_insert_userinfo(h, rec);
    if (rc == 0)
        add_user_to_de_repositry(rec);
    return rc;
}

int userinfo_db_insert_batch(userinfo* const* recs, size_t n, int* results)
{
    userdb_handle* h = facade_handle();
    if (h == nullptr || n == 1) {
        // Nothing to group: each record is a single insert (which also
        // reports the table that is not initialised).
        for (size_t i = 0; i < n; ++i)
            results[i] = userinfo_db_insert(*recs[i]);
        return h == nullptr ? -1 : 0;
    }
    std::lock_guard<std::recursive_mutex> guard(h->lock);
    {
        // Each insert joins this transaction; when it cannot be taken they
        // take their own one by one, as single inserts do.
        write_txn txn(h->db);
        // Results of rows that wait for the commit: [0, pending).
        size_t pending = 0;
        auto lose_pending = [&](int rc) {
            for (size_t j = 0; j < pending; ++j) {
                if (results[j] != 0)
                    continue;
                log_message(LOG_ERROR, "userdb_insert_userinfo: UserInfo couldnt inserted:%d : %s\n",
                    rc, sqlite3_errmsg(h->db));
                results[j] = -1;
            }
        };
        for (size_t i = 0; i < n; ++i) {
            results[i] = userdb_insert_userinfo(h, *recs[i]);
            if (!txn.owner())
                continue;
            pending = i + 1;
            if (sqlite3_get_autocommit(h->db)) {
                // An error rolled the transaction back, and with it the rows
                // inserted so far; the rest go one by one.
                lose_pending(SQLITE_ABORT);
                txn.forget();
            }
        }
        int rc = txn.commit();
        if (rc != SQLITE_OK)
            lose_pending(rc);
    }
    for (size_t i = 0; i < n; ++i) {
        if (results[i] == 0)
            add_user_to_de_repositry(*recs[i]);
    }
    return 0;
}

int userinfo_db_delete(const userinfo& rec, int by_address)
{
    userdb_handle* h = facade_handle();
    if (h == nullptr) {
        if (rec.flags != USERINFO_LOGOFF_REPORT)
            log_message(LOG_ERROR, "userinfo_db_delete: USERDB not Initialized yet\n");
        return -1;
    }
    std::lock_guard<std::recursive_mutex> guard(h->lock);
    int rc = userdb_delete_userinfo(h, rec, by_address);
    if (rc == 0)
        remove_user_from_de_repositry(rec);
    return rc;
}

int userinfo_db_update(const userinfo& rec)
{
    userdb_handle* h = facade_handle();
    if (h == nullptr) {
        log_message(LOG_ERROR, "userinfo_db_update: USERDB not Initialized yet\n");
        return -1;
    }
    return userdb_update_userinfo(h, rec);
}

int userinfo_db_validate_all()
{
    userdb_handle* h = facade_handle();
    if (h == nullptr) {
        log_message(LOG_ERROR, "userinfo_db_validate_all: USERDB not Initialized yet\n");
        return -1;
    }
    return userdb_validate_all_userinfo(h);
}

int userinfo_db_delete_logout_users(const std::string& address_list)
{
    userdb_handle* h = facade_handle();
    if (h == nullptr) {
        log_message(LOG_ERROR, "userinfo_db_delete_logout_users: USERDB not Initialized yet\n");
        return -1;
    }
    return userdb_delete_logout_users(h, address_list);
}

int userinfo_db_process_all(userdb_callback cb, userdb_callback_ctx* ctx)
{
    userdb_handle* h = facade_handle();
    if (h == nullptr) {
        log_message(LOG_ERROR, "userinfo_db_process_all: USERDB not Initialized yet\n");
        return -1;
    }
    if (!walk_args_valid(cb, ctx, "userdb_process_all_userinfo: Invalid Input Parameters\n"))
        return -1;
    std::string query
        = format_query("SELECT * FROM %s WHERE flags==%d;", h->table.c_str(), USERINFO_VALID);
    if (!query_fits(query) || userdb_exec_query_with_callback(h, query, cb, ctx) < 0) {
        log_message(LOG_ERROR, "userdb_process_all_userinfo: select query failed\n");
        return -1;
    }
    return 0;
}

int userinfo_db_process_transit_time_user(userdb_callback cb, userdb_callback_ctx* ctx)
{
    userdb_handle* h = facade_handle();
    if (h == nullptr) {
        log_message(
            LOG_ERROR, "userinfo_db_process_transit_time_user: USERDB not Initialized yet\n");
        return -1;
    }
    if (!walk_args_valid(
            cb, ctx, "userdb_process_transit_time_userinfo: Invalid Input Parameters\n"))
        return -1;
    auto since = static_cast<int32_t>(time(nullptr)) - RECENT_SECONDS;
    std::string query = format_query("SELECT * FROM %s WHERE flags==%d AND create_time >= %d;",
        h->table.c_str(), USERINFO_VALID, since);
    if (!query_fits(query) || userdb_exec_query_with_callback(h, query, cb, ctx) < 0) {
        log_message(LOG_ERROR, "userdb_process_transit_time_userinfo: select query failed\n");
        return -1;
    }
    return 0;
}

int userinfo_db_process_known(const std::string& ip, userdb_callback cb, userdb_callback_ctx* ctx)
{
    userdb_handle* h = facade_handle();
    if (h == nullptr) {
        log_message(LOG_ERROR, "userinfo_db_process_known: USERDB not Initialized yet\n");
        return -1;
    }
    if (!walk_args_valid(cb, ctx, "userdb_process_known_userinfo: Invalid Input Parameters\n"))
        return -1;
    std::string text = format_query(
        "SELECT * FROM %s WHERE wrkst_ip=='%s';", h->table.c_str(), quote_value(ip).c_str());
    int rows = userdb_process_lookup(
        h, LOOKUP_KNOWN, text, ip, cb, ctx, "userdb_process_known_userinfo: select query failed\n");
    if (rows < 0)
        return -1;
    return rows > 0 ? 1 : 0;
}

int userinfo_db_select_expired(userinfo_ptr* slots, int batch, int start_rowid)
{
    userdb_handle* h = facade_handle();
    if (h == nullptr) {
        log_message(LOG_ERROR, "userinfo_db_select_expired: USERDB not Initialized yet\n");
        return -1;
    }
    return userdb_select_expired_userinfo(h, slots, batch, start_rowid);
}

int userinfo_db_get_user_info(const std::string& name, userinfo_ptr* out)
{
    userdb_handle* h = facade_handle();
    if (h == nullptr) {
        log_message(LOG_ERROR, "userinfo_db_get_user_info: USERDB not Initialized yet\n");
        return -1;
    }
    log_message(LOG_ERROR, "userdb_get_user_info_from_db: get user info for user name: %s \n",
        name.c_str());
    if (out == nullptr) {
        log_message(LOG_ERROR, "userdb_get_user_info_from_db: Invalid Input Parameters\n");
        return -1;
    }
    std::string text = format_query(
        "SELECT * FROM %s WHERE user =='%s';", h->table.c_str(), quote_value(name).c_str());
    if (!query_fits(text)) {
        log_message(LOG_ERROR, "userdb_get_user_info_from_db: select query failed\n");
        return -1;
    }
    std::lock_guard<std::recursive_mutex> guard(h->lock);
    stmt_ptr own;
    sqlite3_stmt* st = userdb_acquire_lookup(h, LOOKUP_USER, &own);
    if (st == nullptr) {
        log_message(LOG_ERROR, "userdb_get_user_info_from_db: select query failed\n");
        return -1;
    }
    std::u16string keep;
    stmt_lease lease(st);
    int rc = bind_text(st, 1, name, &keep);
    if (rc == SQLITE_OK)
        rc = sqlite3_step(st);
    if (rc == SQLITE_DONE)
        return -1; // no such user
    userinfo_ptr rec = rc == SQLITE_ROW ? read_row(st) : nullptr;
    if (!rec) {
        log_message(LOG_ERROR, "userdb_get_user_info_from_db: select query failed\n");
        return -1;
    }
    rec->rowid = 0;
    *out = std::move(rec);
    return 0;
}
