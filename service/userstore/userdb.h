// The user table: logged-on users in "zirk.db3", table "UserInfo", behind
// one process-wide handle.
//
// Every call may come from any thread once userinfo_db_init() has succeeded;
// the handle's re-entrant lock serialises the statements (and is held while
// a walk's callback runs, so a callback may call back into the table). The
// file may be used by another process at the same time (the configuration
// tool): a lock held there is waited for, up to a few seconds. Before init
// (or after fini) every call but init logs
// "<call>: USERDB not Initialized yet\n" and returns -1.
//
// Lock order: the table lock, then the dead-entry lock, then the update
// queue's lock.
#pragma once

#include <cstddef>
#include <string>

#include "service/userstore/userinfo.h"

// Opens (creating when needed) the database file and the table. Returns 0,
// or -1 after its message.
int userinfo_db_init(const char* path, const char* table);

// Closes the database. 0, or -1 when it was not open. Only while no other
// thread uses the table.
int userinfo_db_fini();

// Inserts the user with flags 1 (rec.flags is set to 1). Returns 0 when
// inserted (a dead entry is added too), 1 when the same user and domain
// (ignoring ASCII case; an absent domain counts as empty) already holds that
// address (nothing changes), -1 on failure. Another user on the address is
// logged off first (wrkstpoll_handle_logoff_req, under the table lock).
int userinfo_db_insert(userinfo& rec);

// Inserts n users as userinfo_db_insert does, one after the other, in one
// transaction (one commit instead of n). results[i] is what
// userinfo_db_insert would return for *recs[i]; a row counts as inserted
// (0) only once the transaction has committed, and the dead entries are
// added after the commit. The caller keeps the records and must not pass
// two records with the same address (a logout queued by the duplicate rule
// would overtake the logon of the user it logs off). n == 1 is exactly
// userinfo_db_insert. Returns 0, or -1 when the table is not initialised
// (every result is then -1).
int userinfo_db_insert_batch(userinfo* const* recs, size_t n, int* results);

// Deletes the user's rows. With by_address: by user, domain and address, or
// by user and address when the record has no domain. Without: by user and
// domain, or by user alone when the record has no domain or flags 10.
// Deleting rows that do not exist succeeds. On success the dead entry is
// removed too. 0 or -1 (flags 10 fails silently before init).
int userinfo_db_delete(const userinfo& rec, int by_address);

// Writes flags and expire_time of the row rec.rowid. 0 or -1.
int userinfo_db_update(const userinfo& rec);

// Sets flags to 1 in every row (start-up). 0 or -1.
int userinfo_db_validate_all();

// Deletes the rows of a list of addresses as an appliance sends it:
// single-quoted dotted IPv4 addresses separated by commas, e.g.
// '10.1.1.5','10.1.1.6'. Anything else is refused (-1, nothing deleted).
int userinfo_db_delete_logout_users(const std::string& address_list);

// Context of the table walks: for every row a new record is read into slot
// and the callback runs; the callback takes the record out of the slot.
struct userdb_callback_ctx {
    struct ferrow_node* node = nullptr;
    userinfo_ptr slot;
};
using userdb_callback = void (*)(userdb_callback_ctx* ctx);

// Every valid row (flags 1). 0 or -1.
int userinfo_db_process_all(userdb_callback cb, userdb_callback_ctx* ctx);

// Valid rows created in the last 150 seconds. 0 or -1.
int userinfo_db_process_transit_time_user(userdb_callback cb, userdb_callback_ctx* ctx);

// Every row at the address, whatever its flags. 1 when there was at least
// one, 0 none, -1 failure.
int userinfo_db_process_known(const std::string& ip, userdb_callback cb, userdb_callback_ctx* ctx);

// Up to batch valid rows with expire_time <= now and rowid >= start_rowid,
// in ascending rowid, marked under check (flags 2) before they are returned
// in slots[0..n). Returns n, or -1. The caller owns the records.
int userinfo_db_select_expired(userinfo_ptr* slots, int batch, int start_rowid);

// The first row whose user equals name exactly, as a new record (rowid 0).
// 0, or -1 when there is none or on failure.
int userinfo_db_get_user_info(const std::string& name, userinfo_ptr* out);
