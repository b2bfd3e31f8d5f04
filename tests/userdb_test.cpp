/*
 * Tests the userinfo_db functions against a real SQLite file: start-up and shutdown rules, the
 * schema, the rule for a second logon on one address, deletes, batches of expired rows, walks with
 * callbacks, logout lists, the query length limit, waiting on another connection's lock and
 * concurrent logons. The UserStoreTest fixture supplies the helpers used throughout: make_user and
 * insert build and store records, rows and users_at read the table through the connection returned
 * by peer, logged counts log lines, and drain_queue returns the records queued for sending.
 * UserDbClosedTest keeps the table closed so that init itself can be tested.
 */
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "service/agent/dca_lists.h"
#include "service/userstore/userdb.h"
#include "tests/userstore_fixture.h"
#include <gtest/gtest.h>

namespace {

class UserDbTest : public UserStoreTest { };

class UserDbClosedTest : public UserStoreTest {
protected:
    // Set in the constructor, which gtest runs before SetUp.
    UserDbClosedTest() { open_table_in_setup = false; }
};

// Collects what the walks hand out.
struct collected {
    // The walks hand each row to this callback; the collector travels in ctx->node, cast through
    // void* because node is typed ferrow_node*, and the slot's record is moved into records, with
    // a missing user listed as "(null)".
    static void take(userdb_callback_ctx* ctx)
    {
        auto* self = static_cast<collected*>(static_cast<void*>(ctx->node));
        self->users.push_back(ctx->slot->user.value_or("(null)"));
        self->records.push_back(std::move(ctx->slot));
    }
    // The context only carries this object's address, so the collector must outlive every walk
    // that uses it.
    userdb_callback_ctx ctx()
    {
        userdb_callback_ctx c;
        c.node = static_cast<ferrow_node*>(static_cast<void*>(this));
        return c;
    }
    std::vector<std::string> users;
    std::vector<userinfo_ptr> records;
};

// Before init every entry point must return -1 and log its own "not Initialized" line once; then
// init's argument checks, a failing open, success, a refused second init and the shutdown messages
// are checked.
TEST_F(UserDbClosedTest, CallsBeforeInitAndInitRules)
{
    userinfo_ptr rec = make_user("bob", "CORP", "10.0.0.1");
    userinfo_ptr slots[5];
    userdb_callback_ctx ctx;
    auto cb = [](userdb_callback_ctx*) {};
    struct {
        const char* call;
        std::function<int()> run;
    } calls[] = {
        { "userinfo_db_fini", [] { return userinfo_db_fini(); } },
        { "userinfo_db_insert", [&] { return userinfo_db_insert(*rec); } },
        { "userinfo_db_delete", [&] { return userinfo_db_delete(*rec, 1); } },
        { "userinfo_db_update", [&] { return userinfo_db_update(*rec); } },
        { "userinfo_db_validate_all", [] { return userinfo_db_validate_all(); } },
        { "userinfo_db_delete_logout_users",
            [] { return userinfo_db_delete_logout_users("'10.0.0.1'"); } },
        { "userinfo_db_process_all", [&] { return userinfo_db_process_all(cb, &ctx); } },
        { "userinfo_db_process_transit_time_user",
            [&] { return userinfo_db_process_transit_time_user(cb, &ctx); } },
        { "userinfo_db_process_known",
            [&] { return userinfo_db_process_known("10.0.0.1", cb, &ctx); } },
        { "userinfo_db_select_expired", [&] { return userinfo_db_select_expired(slots, 5, 0); } },
        { "userinfo_db_get_user_info", [&] { return userinfo_db_get_user_info("bob", &rec); } },
    };
    for (auto& c : calls) {
        // logged counts matching lines in the whole log so far, so 1 shows each call reported
        // exactly once.
        EXPECT_EQ(-1, c.run()) << c.call;
        EXPECT_EQ(1u, logged(std::string(c.call) + ": USERDB not Initialized yet\n")) << c.call;
    }
    // A logoff report passed on by a directory agent fails quietly.
    rec->flags = USERINFO_LOGOFF_REPORT;
    // With the logoff-report flag the call still fails, but the count stays at 1: no new line is
    // written.
    EXPECT_EQ(-1, userinfo_db_delete(*rec, 0));
    EXPECT_EQ(1u, logged("userinfo_db_delete: USERDB not Initialized yet\n"));

    EXPECT_EQ(-1, userinfo_db_init(nullptr, "UserInfo"));
    EXPECT_EQ(1u, logged("userinfo_db_init: DatabaseName is NULL\n"));
    EXPECT_EQ(-1, userinfo_db_init(db_path().c_str(), nullptr));
    EXPECT_EQ(1u, logged("userinfo_db_init: TableName is NULL\n"));
    // A path inside a missing directory makes the open fail, which logs both a general and an
    // open-specific line.
    EXPECT_EQ(-1, userinfo_db_init(dir.file("no/such/dir/zirk.db3").c_str(), "UserInfo"));
    EXPECT_EQ(1u, logged("userinfo_db_init: USERDB couldn't Initialized\n"));
    EXPECT_EQ(1u, logged("' couldnt open: "));

    ASSERT_EQ(0, userinfo_db_init(db_path().c_str(), "UserInfo"));
    EXPECT_EQ(1u, logged("userinfo_db_init: USERDB Successfully Initialized\n"));
    // A second init while open is refused and leaves the first one in place.
    EXPECT_EQ(-1, userinfo_db_init(db_path().c_str(), "UserInfo"));
    EXPECT_EQ(1u, logged("userinfo_db_init: USERDB already Initialized\n"));
    EXPECT_EQ(0, userinfo_db_fini());
    // Shutdown destroys five prepared statements, numbered 0 to 4, then closes the database
    // handle.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(1u,
            logged("userdb_close_db: Prepared Statement " + std::to_string(i) + " destroyed\n"));
    EXPECT_EQ(1u, logged("userdb_close_db: handle to USERDB '" + db_path() + "' closed\n"));
}

TEST_F(UserDbTest, SchemaIndexAndJournal)
{
    std::vector<std::string> sql;
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(SQLITE_OK,
        sqlite3_prepare_v2(
            peer(), "SELECT type, name, sql FROM sqlite_master ORDER BY name;", -1, &st, nullptr));
    // sqlite_sequence appears because the rowid column is AUTOINCREMENT.
    while (sqlite3_step(st) == SQLITE_ROW)
        sql.push_back(*text(st, 0) + " " + *text(st, 1) + ": " + text(st, 2).value_or(""));
    sqlite3_finalize(st);
    EXPECT_EQ((std::vector<std::string> {
                  "table UserInfo: CREATE TABLE UserInfo (rowid INTEGER PRIMARY KEY AUTOINCREMENT, "
                  "user TEXT "
                  "DEFAULT NULL, domain TEXT DEFAULT NULL, usergroup TEXT DEFAULT NULL, wrkst_name "
                  "TEXT DEFAULT "
                  "NULL, wrkst_ip TEXT DEFAULT NULL, create_time NUMERIC, expire_time NUMERIC, "
                  "logon_type INTEGER, "
                  "flags INTEGER)",
                  "index UserInfo_wrkst_ip: CREATE INDEX UserInfo_wrkst_ip ON UserInfo (wrkst_ip)",
                  "table sqlite_sequence: CREATE TABLE sqlite_sequence(name,seq)",
              }),
        sql);

    // Returns the first column of the first row, or "" when the statement yields no row.
    auto pragma = [&](const char* q) {
        sqlite3_stmt* p = nullptr;
        EXPECT_EQ(SQLITE_OK, sqlite3_prepare_v2(peer(), q, -1, &p, nullptr));
        std::string v = sqlite3_step(p) == SQLITE_ROW ? text(p, 0).value_or("") : "";
        sqlite3_finalize(p);
        return v;
    };
    EXPECT_EQ("wal", pragma("PRAGMA journal_mode;"));
    EXPECT_EQ("UTF-16le", pragma("PRAGMA encoding;"));
    EXPECT_EQ("1024", pragma("PRAGMA page_size;"));
    // The duplicate check finds the address through the index.
    std::string plan;
    ASSERT_EQ(SQLITE_OK,
        sqlite3_prepare_v2(peer(), "EXPLAIN QUERY PLAN SELECT * FROM UserInfo WHERE wrkst_ip==?1;",
            -1, &st, nullptr));
    // Column 3 of EXPLAIN QUERY PLAN is the detail text; rows are joined so the index name can be
    // searched for.
    while (sqlite3_step(st) == SQLITE_ROW)
        plan += text(st, 3).value_or("");
    sqlite3_finalize(st);
    EXPECT_NE(std::string::npos, plan.find("USING INDEX UserInfo_wrkst_ip")) << plan;
}

TEST_F(UserDbTest, RowSurvivesReopenAndIsValidatedAgain)
{
    userinfo_ptr rec = make_user("o'brien", "CORP", "10.0.0.9");
    rec->usergroup = "Sales";
    rec->wrkst_name = "PC-9";
    // A value above INT32_MAX checks that the unsigned logon type comes back unchanged through the
    // INTEGER column.
    rec->logon_type = 0xfffffff0u;
    rec->SourceDC = "DC01"; // not stored
    ASSERT_EQ(0, userinfo_db_insert(*rec));
    // Insert also sets the caller's record to valid.
    EXPECT_EQ(USERINFO_VALID, rec->flags);
    EXPECT_EQ(1u, logged("userdb_insert_userinfo: UserInfo Successfully Inserted\n"));

    // Mark it under check, as the logoff detector does, then restart.
    userinfo_ptr slots[5];
    // The record carries only rowid, flags and expire_time, the fields the update writes.
    ASSERT_EQ(0, userinfo_db_update([&] {
        userinfo r;
        r.rowid = rows()[0].rowid;
        r.flags = USERINFO_UNDER_CHECK;
        r.expire_time = 12345;
        return r;
    }()));
    close_peer();
    ASSERT_EQ(0, userinfo_db_fini());
    ASSERT_EQ(0, userinfo_db_init(db_path().c_str(), "UserInfo"));
    std::vector<table_row> before = rows();
    ASSERT_EQ(1u, before.size());
    EXPECT_EQ(USERINFO_UNDER_CHECK, before[0].flags);
    EXPECT_EQ(12345, before[0].expire_time);
    // Validation at start-up turns the row left under check back to valid, keeping its other
    // fields.
    ASSERT_EQ(0, userinfo_db_validate_all());
    table_row r = rows()[0];
    EXPECT_EQ(USERINFO_VALID, r.flags);
    EXPECT_EQ("o'brien", r.user);
    EXPECT_EQ("CORP", r.domain);
    EXPECT_EQ("Sales", r.usergroup);
    EXPECT_EQ("PC-9", r.wrkst_name);
    EXPECT_EQ("10.0.0.9", r.wrkst_ip);
    EXPECT_EQ(rec->create_time, r.create_time);
    EXPECT_EQ(0xfffffff0u, static_cast<uint32_t>(r.logon_type));

    // The quote is part of the name, for look-ups too.
    userinfo_ptr found;
    ASSERT_EQ(0, userinfo_db_get_user_info("o'brien", &found));
    // The look-up by name returns rowid 0 rather than the stored row id.
    EXPECT_EQ(0, found->rowid);
    EXPECT_EQ("o'brien", found->user);
    EXPECT_EQ("Sales", found->usergroup);
    EXPECT_EQ(0xfffffff0u, found->logon_type);
    EXPECT_EQ(1u, logged("userdb_get_user_info_from_db: get user info for user name: o'brien \n"));
    // Unlike the duplicate rule, the name look-up is exact, and quote-laden input is matched as
    // plain text.
    EXPECT_EQ(-1, userinfo_db_get_user_info("O'BRIEN", &found)); // exact name only
    EXPECT_EQ(-1, userinfo_db_get_user_info("x' OR '1'='1", &found));
    // Returns 1: the same name and domain in another case count as the same user on that address,
    // so no row is added.
    EXPECT_EQ(1, insert("O'Brien", "corp", "10.0.0.9"));
    collected c;
    auto ctx = c.ctx();
    EXPECT_EQ(0, userinfo_db_process_known("10.0.0.9' OR '1'='1", collected::take, &ctx));
    // Only the real address matches, and the walk hands out the one stored row.
    EXPECT_EQ(1, userinfo_db_process_known("10.0.0.9", collected::take, &ctx));
    EXPECT_EQ(std::vector<std::string> { "o'brien" }, c.users);
}

TEST_F(UserDbTest, DuplicateRule)
{
    // Each case stores one user on its own address, then logs another on: a match (user and domain
    // compared without case, an absent domain equal to an empty one) returns 1 and leaves the row;
    // otherwise 0 replaces the old user and queues a logout for it, unless the address is on the
    // logoff exclusion list, where both rows stay.
    struct {
        const char* what;
        const char* old_user;
        const char* old_domain;
        const char* new_user;
        const char* new_domain;
        bool logoff_excluded;
        int rc;
        std::vector<std::string> users_after;
        bool logout_queued;
    } cases[] = {
        { "same user, any case", "jdoe", "CORP", "JDoe", "corp", false, 1, { "jdoe" }, false },
        { "no domain on either side", "jdoe", nullptr, "jdoe", nullptr, false, 1, { "jdoe" },
            false },
        { "absent domain equals empty", "jdoe", nullptr, "jdoe", "", false, 1, { "jdoe" }, false },
        { "another user", "jdoe", "CORP", "asmith", "CORP", false, 0, { "asmith" }, true },
        { "same user, other domain", "jdoe", "CORP", "jdoe", "LAB", false, 0, { "jdoe" }, true },
        { "another user, logoff excluded", "jdoe", "CORP", "asmith", "CORP", true, 0,
            { "jdoe", "asmith" }, false },
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string ip = "10.0.1." + std::to_string(++n);
        dca_lists_reset();
        if (c.logoff_excluded) {
            ASSERT_EQ(0, dca_addip_ipexcllist(ip, DCA_IPLIST_LOGOFF));
        }
        // The last argument is an expiry offset; 600 is the value the expiry test treats as not
        // yet expired.
        ASSERT_EQ(0, insert(c.old_user, c.old_domain, ip.c_str(), 600));
        table_row old_row = rows("WHERE wrkst_ip='" + ip + "'")[0];

        userinfo_ptr rec = make_user(c.new_user, c.new_domain, ip.c_str(), 9999);
        EXPECT_EQ(c.rc, userinfo_db_insert(*rec));
        EXPECT_EQ(c.users_after, users_at(ip));
        std::vector<userinfo_ptr> queued = drain_queue();
        if (c.logout_queued) {
            ASSERT_EQ(1u, queued.size());
            EXPECT_EQ(USERINFO_LOGOUT, queued[0]->flags);
            EXPECT_EQ(c.old_user, queued[0]->user);
            // The old domain is "CORP" in every case that queues a logout, so "(absent)" would
            // only show a missing domain.
            EXPECT_EQ(c.old_domain, queued[0]->domain.value_or("(absent)"));
            EXPECT_EQ(ip, queued[0]->wrkst_ip);
        } else {
            EXPECT_TRUE(queued.empty());
        }
        if (c.rc == 1) {
            // The row is left exactly as it was.
            table_row now = rows("WHERE wrkst_ip='" + ip + "'")[0];
            EXPECT_EQ(old_row.rowid, now.rowid);
            EXPECT_EQ(old_row.expire_time, now.expire_time);
            EXPECT_EQ(old_row.user, now.user);
        }
    }
    // The first three cases match and the last three do not.
    EXPECT_EQ(3u, logged("userdb_handle_duplicate_userinfo: userinfo matched\n"));
    EXPECT_EQ(3u, logged("userdb_handle_duplicate_userinfo: userinfo not matched\n"));
    EXPECT_EQ(
        1u, logged("userdb_handle_duplicate_userinfo: User 'CORP\\jdoe' found on '10.0.1.4'\n"));

    // One user may hold rows on several addresses.
    ASSERT_EQ(0, insert("multi", "CORP", "10.0.2.1"));
    // Nothing makes a user unique, only an address.
    ASSERT_EQ(0, insert("multi", "CORP", "10.0.2.2"));
    EXPECT_EQ(2u, rows("WHERE user='multi'").size());
}

TEST_F(UserDbTest, DeleteByTheTableOfCases)
{
    struct {
        const char* what;
        const char* user;
        const char* domain;
        const char* ip;
        int flags;
        int by_address;
        std::vector<std::string> left; // addresses still held
    } cases[] = {
        { "user, domain, address", "bob", "CORP", "10.0.0.1", 1, 1,
            { "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5" } },
        { "user and address (no domain)", "bob", nullptr, "10.0.0.3", 1, 1,
            { "10.0.0.1", "10.0.0.2", "10.0.0.4", "10.0.0.5" } },
        { "user and domain", "bob", "CORP", "10.0.0.9", 1, 0,
            { "10.0.0.3", "10.0.0.4", "10.0.0.5" } },
        { "user alone (no domain)", "bob", nullptr, nullptr, 1, 0, { "10.0.0.5" } },
        { "user alone (logoff report)", "bob", "CORP", nullptr, USERINFO_LOGOFF_REPORT, 0,
            { "10.0.0.5" } },
        { "nobody", "carol", "CORP", "10.0.0.1", 1, 1,
            { "10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5" } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        peer_exec("DELETE FROM UserInfo;");
        // Each case starts from the same five rows: bob on .1 and .2 under CORP, on .3 under LAB,
        // on .4 with no domain, and alice on .5.
        ASSERT_EQ(0, insert("bob", "CORP", "10.0.0.1"));
        ASSERT_EQ(0, insert("bob", "CORP", "10.0.0.2"));
        ASSERT_EQ(0, insert("bob", "LAB", "10.0.0.3"));
        ASSERT_EQ(0, insert("bob", nullptr, "10.0.0.4"));
        ASSERT_EQ(0, insert("alice", "CORP", "10.0.0.5"));
        userinfo_ptr rec = make_user(c.user, c.domain, c.ip);
        rec->flags = c.flags;
        EXPECT_EQ(0, userinfo_db_delete(*rec, c.by_address));
        std::vector<std::string> left;
        for (const table_row& r : rows())
            left.push_back(*r.wrkst_ip);
        EXPECT_EQ(c.left, left);
    }
    // Six successes, one per case: deleting nothing still returns 0 and logs success.
    EXPECT_EQ(6u, logged("userdb_delete_userinfo: UserInfo deleted successfully\n"));
}

TEST_F(UserDbTest, SelectExpiredInBatches)
{
    // An offset of -10 makes these seven rows already expired.
    for (int i = 1; i <= 7; ++i)
        ASSERT_EQ(0,
            insert(("u" + std::to_string(i)).c_str(), "CORP",
                ("10.0.3." + std::to_string(i)).c_str(), -10));
    ASSERT_EQ(0, insert("fresh", "CORP", "10.0.3.99", 600)); // not expired yet

    // The detector's round: batches of 5 from the highest row id seen.
    userinfo_ptr slots[5];
    // Up to the slot count, rows with a row id above the start are returned in ascending order and
    // marked under check (flags 2); the seven expired rows exceed five slots, which is logged as
    // an overflow.
    ASSERT_EQ(5, userinfo_db_select_expired(slots, 5, 0));
    EXPECT_EQ(1u, logged("userdb_select_expired_userinfo: userinfo array overflowed\n"));
    EXPECT_EQ(1u, logged("userdb_select_expired_userinfo: 5 records selected\n"));
    int highest = 0;
    for (const userinfo_ptr& r : slots) {
        EXPECT_EQ(USERINFO_UNDER_CHECK, r->flags);
        EXPECT_GT(r->rowid, highest); // ascending
        highest = r->rowid;
    }
    EXPECT_EQ("u1", slots[0]->user);
    EXPECT_EQ(5u, rows("WHERE flags=2").size());

    // Starting past the highest id returns the remaining two, and with no overflow the overflow
    // count stays at 1.
    ASSERT_EQ(2, userinfo_db_select_expired(slots, 5, highest));
    EXPECT_EQ("u6", slots[0]->user);
    EXPECT_EQ("u7", slots[1]->user);
    EXPECT_EQ(1u, logged("userdb_select_expired_userinfo: userinfo array overflowed\n"));
    // Rows under check are not handed out again, from any start.
    EXPECT_EQ(0, userinfo_db_select_expired(slots, 5, 0));
    EXPECT_EQ(0, userinfo_db_select_expired(slots, 5, 1000));
    EXPECT_EQ(7u, rows("WHERE flags=2").size());

    // A user that passed the check comes back with a new expiry.
    userinfo confirmed;
    confirmed.rowid = rows("WHERE user='u3'")[0].rowid;
    confirmed.flags = USERINFO_VALID;
    // An expiry one second in the past makes the confirmed row due again at once, so the next scan
    // returns only u3.
    confirmed.expire_time = static_cast<int32_t>(time(nullptr)) - 1;
    ASSERT_EQ(0, userinfo_db_update(confirmed));
    EXPECT_EQ(1u,
        logged("userdb_update_userinfo: update query: UPDATE UserInfo SET flags='1',expire_time='"
            + std::to_string(confirmed.expire_time) + "' WHERE rowid=='"
            + std::to_string(confirmed.rowid) + "';\n"));
    ASSERT_EQ(1, userinfo_db_select_expired(slots, 5, 0));
    EXPECT_EQ("u3", slots[0]->user);

    // Validation at start-up makes every row valid again.
    ASSERT_EQ(0, userinfo_db_validate_all());
    EXPECT_EQ(8u, rows("WHERE flags=1").size());
    EXPECT_EQ(5, userinfo_db_select_expired(slots, 5, 0));
}

TEST_F(UserDbTest, Walks)
{
    ASSERT_EQ(0, insert("a", "CORP", "10.0.4.1"));
    ASSERT_EQ(0, insert("b", "CORP", "10.0.4.2"));
    // c takes b's address, so b is replaced and its logout queued; drain_queue below discards it.
    ASSERT_EQ(0, insert("c", "CORP", "10.0.4.2")); // logs b off
    ASSERT_EQ(0, insert("old", "CORP", "10.0.4.3"));
    // Moving create_time back 151 puts old outside the recent-logon walk, while it stays valid.
    peer_exec("UPDATE UserInfo SET create_time=create_time-151 WHERE user='old';");
    peer_exec("UPDATE UserInfo SET flags=2 WHERE user='a';");
    drain_queue();

    collected all;
    auto ctx = all.ctx();
    EXPECT_EQ(0, userinfo_db_process_all(collected::take, &ctx));
    // a, marked under check, is skipped, and b was replaced by c.
    EXPECT_EQ((std::vector<std::string> { "c", "old" }), all.users); // valid rows only

    collected recent;
    ctx = recent.ctx();
    EXPECT_EQ(0, userinfo_db_process_transit_time_user(collected::take, &ctx));
    EXPECT_EQ(std::vector<std::string> { "c" }, recent.users);

    collected known;
    ctx = known.ctx();
    EXPECT_EQ(
        1, userinfo_db_process_known("10.0.4.1", collected::take, &ctx)); // whatever its flags
    EXPECT_EQ(0, userinfo_db_process_known("10.0.4.9", collected::take, &ctx));
    EXPECT_EQ(std::vector<std::string> { "a" }, known.users);
    EXPECT_EQ(USERINFO_UNDER_CHECK, known.records[0]->flags);
    EXPECT_GT(known.records[0]->rowid, 0);

    // A callback may use the table, even the same look-up.
    struct nested {
        // The callback runs a look-up and an insert while the outer walk is still going; both must
        // complete and return normally.
        static void cb(userdb_callback_ctx* c)
        {
            userdb_callback_ctx inner;
            auto drop = [](userdb_callback_ctx*) {};
            EXPECT_EQ(1, userinfo_db_process_known(*c->slot->wrkst_ip, drop, &inner));
            userinfo_ptr rec = make_user("d", "CORP", "10.0.4.4");
            EXPECT_EQ(0, userinfo_db_insert(*rec));
        }
    };
    userdb_callback_ctx outer;
    EXPECT_EQ(1, userinfo_db_process_known("10.0.4.1", nested::cb, &outer));
    EXPECT_EQ(std::vector<std::string> { "d" }, users_at("10.0.4.4"));
}

TEST_F(UserDbTest, LogoutListIsCheckedBeforeUse)
{
    for (int i = 1; i <= 4; ++i)
        ASSERT_EQ(0,
            insert(("u" + std::to_string(i)).c_str(), "CORP",
                ("10.0.5." + std::to_string(i)).c_str()));
    peer_exec("CREATE TABLE canary (x TEXT); INSERT INTO canary VALUES ('alive');");

    const char* refused[] = {
        "",
        "10.0.5.1",
        "'10.0.5.1'); DROP TABLE canary; --",
        "'10.0.5.1') OR 1=1; --",
        "'10.0.5.1' OR '1'='1'",
        "'10.0.5.1',",
        ",'10.0.5.1'",
        "'10.0.5.1'',''",
        "'10.0.5'",
        "'10.0.5.1.1'",
        "'010.0.5.1'",
        "'10.0.5.1 '",
        "\"10.0.5.1\"",
        "'10.0.5.1';'10.0.5.2'",
        "'10.0.5.1'\t",
        "(SELECT wrkst_ip FROM UserInfo)",
    };
    // Only a comma-separated list of single-quoted dotted-quad addresses is accepted; leading
    // zeros, inner whitespace, other quotes, separators or subqueries are refused with -1 and a
    // log line.
    for (const char* list : refused) {
        EXPECT_EQ(-1, userinfo_db_delete_logout_users(list)) << list;
        EXPECT_EQ(1u,
            logged(std::string("userdb_delete_logout_users: invalid address list: ") + list + "\n"))
            << list;
    }
    // No row was deleted and the canary table still exists, so no refused text reached the
    // database.
    EXPECT_EQ(4u, rows().size());
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(peer(), "SELECT x FROM canary;", -1, &st, nullptr));
    ASSERT_EQ(SQLITE_ROW, sqlite3_step(st));
    EXPECT_EQ("alive", text(st, 0));
    sqlite3_finalize(st);

    EXPECT_EQ(0, userinfo_db_delete_logout_users("'10.0.5.1','10.0.5.3'"));
    // Spaces around entries are accepted, and an address with no row is ignored.
    EXPECT_EQ(0, userinfo_db_delete_logout_users("  '10.0.5.4' ,  '10.0.9.9'  "));
    std::vector<std::string> left;
    for (const table_row& r : rows())
        left.push_back(*r.wrkst_ip);
    EXPECT_EQ(std::vector<std::string> { "10.0.5.2" }, left);
    // Logout requests send nothing.
    EXPECT_TRUE(drain_queue().empty());
}

TEST_F(UserDbTest, QueryLongerThan1023CharactersFailsWithoutChange)
{
    ASSERT_EQ(0, insert("keep", "CORP", "10.0.6.1"));
    // 80 addresses of 13 characters with commas: over the limit as a query.
    std::string list;
    for (int i = 0; i < 80; ++i) {
        list += i ? ",'10.0.6." : "'10.0.6.";
        list += std::to_string(100 + i);
        list += "'";
    }
    // The kept user's address comes last, so a partial delete would remove it.
    list += ",'10.0.6.1'";
    // Appended to an address or a name, this pushes each query past the limit.
    std::string long_text(1000, 'x');

    userinfo_ptr rec = make_user("new", "CORP", ("10.0.6.1" + long_text).c_str());
    collected c;
    auto ctx = c.ctx();
    userinfo_ptr out;
    struct {
        const char* what;
        std::function<int()> run;
        const char* message;
    } cases[] = {
        { "logout list", [&] { return userinfo_db_delete_logout_users(list); },
            "userdb_delete_logout_users: delete query failed\n" },
        { "known address",
            [&] {
                return userinfo_db_process_known("10.0.6.1" + long_text, collected::take, &ctx);
            },
            "userdb_process_known_userinfo: select query failed\n" },
        { "user name", [&] { return userinfo_db_get_user_info(long_text, &out); },
            "userdb_get_user_info_from_db: select query failed\n" },
        { "insert check", [&] { return userinfo_db_insert(*rec); },
            "userdb_insert_userinfo: userinfo existance check failed\n" },
    };
    // Each over-long query fails with -1 and its own log line, and neither rows nor callbacks are
    // touched.
    for (const auto& cs : cases) {
        EXPECT_EQ(-1, cs.run()) << cs.what;
        EXPECT_EQ(1u, logged(cs.message)) << cs.what;
    }
    EXPECT_EQ(std::vector<std::string> { "keep" }, users_at("10.0.6.1"));
    EXPECT_EQ(1u, rows().size());
    EXPECT_TRUE(c.users.empty());

    // At the boundary: "DELETE FROM UserInfo WHERE wrkst_ip in (" + list +
    // ");" is 42 + 21 + spaces characters.
    auto spaced
        = [](size_t spaces) { return "'10.0.6.1'," + std::string(spaces, ' ') + "'10.0.6.2'"; };
    // The limit applies to the whole query: 961 spaces give 1024 characters and are refused, 960
    // give 1023 and delete the kept row at 10.0.6.1.
    EXPECT_EQ(-1, userinfo_db_delete_logout_users(spaced(961))); // 1024
    EXPECT_EQ(1u, rows().size());
    EXPECT_EQ(0, userinfo_db_delete_logout_users(spaced(960))); // 1023
    EXPECT_TRUE(rows().empty());
}

TEST_F(UserDbTest, WaitsForAnotherProcessHoldingTheLock)
{
    // The configuration tool deletes a row while a logon arrives.
    std::promise<void> locked;
    // A second connection holds the write lock for 300 ms, so the calls below must wait for it
    // rather than fail.
    std::thread tool([&] {
        sqlite3* db = nullptr;
        ASSERT_EQ(SQLITE_OK, sqlite3_open(db_path().c_str(), &db));
        ASSERT_EQ(SQLITE_OK,
            sqlite3_exec(db, "BEGIN IMMEDIATE; DELETE FROM UserInfo WHERE user='gone';", nullptr,
                nullptr, nullptr));
        // The main thread starts only after the lock is held.
        locked.set_value();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr));
        sqlite3_close(db);
    });
    locked.get_future().wait();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, insert("jdoe", "CORP", "10.0.7.1"));
    userinfo_ptr slots[5];
    EXPECT_EQ(0, userinfo_db_select_expired(slots, 5, 0));
    // 200 rather than 300 ms leaves room for timing slack.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    tool.join();
    EXPECT_EQ(std::vector<std::string> { "jdoe" }, users_at("10.0.7.1"));
}

TEST_F(UserDbTest, ConcurrentLogonsKeepOneUserPerAddress)
{
    constexpr int THREADS = 4;
    constexpr int LOGONS = 150;
    constexpr int ADDRESSES = 20;
    std::atomic<int> inserted { 0 };
    std::atomic<int> failed { 0 };
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        // Five user names spread over 20 addresses by (i + t * 3) % 20, which reaches every
        // address; insert returns 0 for a new row, 1 for the same user already there and a
        // negative value on failure.
        threads.emplace_back([&, t] {
            for (int i = 0; i < LOGONS; ++i) {
                std::string user = "user" + std::to_string((i * 7 + t) % 5);
                std::string ip = "10.0.8." + std::to_string((i + t * 3) % ADDRESSES);
                int rc = insert(user.c_str(), "CORP", ip.c_str());
                if (rc == 0)
                    ++inserted;
                else if (rc < 0)
                    ++failed;
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(0, failed.load());
    std::set<std::string> addresses;
    for (const table_row& r : rows())
        EXPECT_TRUE(addresses.insert(*r.wrkst_ip).second) << *r.wrkst_ip;
    EXPECT_EQ(static_cast<size_t>(ADDRESSES), addresses.size());
    // Every insert either still holds its row or was logged off once.
    EXPECT_EQ(static_cast<size_t>(inserted.load()), rows().size() + drain_queue().size());
}

TEST_F(UserDbTest, BatchInsertGivesWhatSingleInsertsGive)
{
    ASSERT_EQ(0, insert("jdoe", "CORP", "10.0.9.1"));
    ASSERT_EQ(0, insert("bob", "CORP", "10.0.9.2"));
    table_row jdoe = rows("WHERE wrkst_ip='10.0.9.1'")[0];
    ASSERT_TRUE(drain_queue().empty());

    std::vector<userinfo_ptr> recs;
    recs.push_back(make_user("alice", "CORP", "10.0.9.3")); // new: 0
    recs.push_back(make_user("JDOE", "corp", "10.0.9.1")); // same user there: 1
    recs.push_back(make_user("carol", "CORP", "10.0.9.2")); // logs bob off: 0
    // A record with no address is still stored, returning 0.
    recs.push_back(make_user("dave", "CORP", nullptr)); // no address: 0
    recs.push_back(make_user("eve", nullptr, "10.0.9.4")); // 0
    std::vector<userinfo*> ptrs;
    for (userinfo_ptr& r : recs)
        ptrs.push_back(r.get());
    // Prefilled with 7 so that any result the batch fails to write would show.
    std::vector<int> results(recs.size(), 7);
    ASSERT_EQ(0, userinfo_db_insert_batch(ptrs.data(), ptrs.size(), results.data()));

    EXPECT_EQ((std::vector<int> { 0, 1, 0, 0, 0 }), results);
    // Committed: the other connection sees every row (bob's went).
    EXPECT_EQ(5u, rows().size());
    EXPECT_EQ(std::vector<std::string> { "carol" }, users_at("10.0.9.2"));
    table_row now = rows("WHERE wrkst_ip='10.0.9.1'")[0];
    EXPECT_EQ(jdoe.rowid, now.rowid);
    EXPECT_EQ(jdoe.expire_time, now.expire_time);
    std::vector<userinfo_ptr> queued = drain_queue();
    ASSERT_EQ(1u, queued.size());
    EXPECT_EQ(USERINFO_LOGOUT, queued[0]->flags);
    EXPECT_EQ("bob", queued[0]->user);

    // With the table closed the batch returns -1 and writes -1 into each of the two results it was
    // given.
    userinfo_db_fini();
    EXPECT_EQ(-1, userinfo_db_insert_batch(ptrs.data(), 2, results.data()));
    EXPECT_EQ(-1, results[0]);
    EXPECT_EQ(-1, results[1]);
}

} // namespace
