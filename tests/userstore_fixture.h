// A user store on a real SQLite file for the table, dead-entry and logoff
// tests: log, registry tree, update queue and table in a temporary
// directory, plus a second connection that looks at the file the way the
// configuration tool does.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "service/agent/dca_lists.h"
#include "service/appliance/ferrow_update_queue.h"
#include "service/core/log.h"
#include "service/userstore/deadentry.h"
#include "service/userstore/userdb.h"
#include "tests/test_util.h"
#include <gtest/gtest.h>
#include <sqlite3.h>

// One UserInfo table row as read back through the peer connection. The optional strings tell SQL
// NULL apart from empty text, and the fields follow SELECT * columns 0 to 9 in rows().
struct table_row {
    int rowid = 0;
    std::optional<std::string> user;
    std::optional<std::string> domain;
    std::optional<std::string> usergroup;
    std::optional<std::string> wrkst_name;
    std::optional<std::string> wrkst_ip;
    long long create_time = 0;
    long long expire_time = 0;
    long long logon_type = 0;
    int flags = 0;
};

class UserStoreTest : public ::testing::Test {
protected:
    // Lists are reset and the registry directory points into the temp directory before logging and
    // the queue start, and the table is opened last. A derived test can clear open_table_in_setup
    // before SetUp runs to open the table itself.
    void SetUp() override
    {
        dca_lists_reset();
        // The final 1 makes setenv overwrite any value left by an earlier test.
        setenv("ZIRK_REGISTRY_DIR", dir.file("registry").c_str(), 1);
        ASSERT_EQ(0,
            log_int(dir.file("zirk.log").c_str(), dir.file("zirk.log1").c_str(),
                dir.file("logging_events.log").c_str(), dir.file("logging_events.log1").c_str()));
        ASSERT_EQ(0, ferrow_update_queue_init());
        dead_entry_set_timeout(0);
        if (open_table_in_setup) {
            ASSERT_EQ(0, userinfo_db_init(db_path().c_str(), "UserInfo"));
        }
    }

    // Undoes SetUp in roughly reverse order and also clears the dead-entry clock, which a test may
    // have replaced.
    void TearDown() override
    {
        userinfo_db_fini();
        ferrow_update_queue_fini();
        dead_entry_set_timeout(0);
        dead_entry_set_clock(nullptr);
        log_close();
        dca_lists_reset();
        unsetenv("ZIRK_REGISTRY_DIR");
    }

    std::string db_path() const { return dir.file("zirk.db3"); }

    static userinfo_ptr make_user(
        const char* user, const char* domain, const char* ip, int expire_in = 600)
    {
        userinfo_ptr rec = userdb_allocate_userinfo();
        if (user != nullptr)
            rec->user = user;
        if (domain != nullptr)
            rec->domain = domain;
        if (ip != nullptr)
            rec->wrkst_ip = ip;
        // Times are cut to 32 bits to fit the record. A negative expire_in gives a record that is
        // already expired; for example, -60 sets expiry a minute before creation.
        rec->create_time = static_cast<int32_t>(time(nullptr));
        rec->expire_time = rec->create_time + expire_in;
        rec->logon_type = 2;
        return rec;
    }

    static int insert(const char* user, const char* domain, const char* ip, int expire_in = 600)
    {
        userinfo_ptr rec = make_user(user, domain, ip, expire_in);
        return userinfo_db_insert(*rec);
    }

    // A second connection to the file, as another process would have it.
    sqlite3* peer()
    {
        if (peer_ == nullptr) {
            // The connection opens on first use and stays open until close_peer. The 5000 ms busy
            // timeout lets its reads wait out a lock held by the store's own connection instead of
            // failing with SQLITE_BUSY.
            EXPECT_EQ(SQLITE_OK, sqlite3_open(db_path().c_str(), &peer_));
            sqlite3_busy_timeout(peer_, 5000);
        }
        return peer_;
    }

    void peer_exec(const std::string& sql)
    {
        char* err = nullptr;
        // The error text and the statement are appended to the failure message. sqlite3_free
        // accepts null, so err is freed whether or not it was set.
        EXPECT_EQ(SQLITE_OK, sqlite3_exec(peer(), sql.c_str(), nullptr, nullptr, &err))
            << (err ? err : "") << sql;
        sqlite3_free(err);
    }

    static std::optional<std::string> text(sqlite3_stmt* st, int col)
    {
        if (sqlite3_column_type(st, col) == SQLITE_NULL)
            return std::nullopt;
        // The length comes from sqlite3_column_bytes, called after column_text, so text with an
        // embedded NUL byte is kept whole.
        return std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, col)),
            static_cast<size_t>(sqlite3_column_bytes(st, col)));
    }

    std::vector<table_row> rows(const std::string& where = "")
    {
        std::vector<table_row> out;
        sqlite3_stmt* st = nullptr;
        std::string sql = "SELECT * FROM UserInfo " + where + " ORDER BY rowid;";
        EXPECT_EQ(SQLITE_OK, sqlite3_prepare_v2(peer(), sql.c_str(), -1, &st, nullptr))
            << sqlite3_errmsg(peer());
        // The null check stops a failed prepare from stepping. EXPECT_EQ has already recorded that
        // failure, and an empty vector comes back.
        while (st != nullptr && sqlite3_step(st) == SQLITE_ROW) {
            table_row r;
            r.rowid = sqlite3_column_int(st, 0);
            r.user = text(st, 1);
            r.domain = text(st, 2);
            r.usergroup = text(st, 3);
            r.wrkst_name = text(st, 4);
            r.wrkst_ip = text(st, 5);
            r.create_time = sqlite3_column_int64(st, 6);
            r.expire_time = sqlite3_column_int64(st, 7);
            r.logon_type = sqlite3_column_int64(st, 8);
            r.flags = sqlite3_column_int(st, 9);
            out.push_back(r);
        }
        sqlite3_finalize(st);
        return out;
    }

    std::vector<std::string> users_at(const std::string& ip)
    {
        std::vector<std::string> users;
        for (const table_row& r : rows("WHERE wrkst_ip='" + ip + "'"))
            users.push_back(r.user.value_or("(null)"));
        return users;
    }

    // Everything queued for the appliances so far, oldest first.
    static std::vector<userinfo_ptr> drain_queue()
    {
        // A marker record is appended now and the queue is read until that marker comes back, so
        // the loop stops at the end of what was queued before the call. The marker itself is
        // consumed. Any real record whose flags equal 0x7fff would end the drain early, and a null
        // dequeue also ends it.
        constexpr int32_t MARK = 0x7fff;
        userinfo_ptr mark = userdb_allocate_userinfo();
        mark->flags = MARK;
        EXPECT_EQ(0, ferrow_update_queue_enqueue(mark));
        std::vector<userinfo_ptr> out;
        for (userinfo_ptr r = ferrow_update_queue_dequeue(); r && r->flags != MARK;
             r = ferrow_update_queue_dequeue())
            out.push_back(std::move(r));
        return out;
    }

    std::string log_text() { return read_utf16le_file(dir.file("zirk.log")); }
    size_t logged(const std::string& msg) { return count_of(log_text(), msg); }

    void close_peer()
    {
        if (peer_ != nullptr)
            sqlite3_close(peer_);
        peer_ = nullptr;
    }

    // The peer is also closed here, after TearDown, so a test that never calls close_peer does not
    // leave the connection open.
    ~UserStoreTest() override { close_peer(); }

    temp_dir dir;
    bool open_table_in_setup = true;

private:
    sqlite3* peer_ = nullptr;
};
