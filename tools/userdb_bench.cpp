// Logon rate of the user table: new users inserted through the facade, each
// with its duplicate check in a transaction of its own, as the service does
// for every logon, at several table sizes.
//
//   userdb_bench [-n INSERTS] [-s SIZE]... [DIR]
//
// DIR (default: a new directory under $TMPDIR or /tmp, removed afterwards)
// holds one database file per size. The table is first filled to SIZE rows
// in one transaction of a separate connection; then INSERTS users (default
// 5000) at new addresses are inserted and timed. Sizes default to 0, 10000
// and 100000. The log is not opened, so its cost is not counted.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "service/userstore/userdb.h"
#include <sqlite3.h>

namespace {

std::string address(int i)
{
    char buf[32];
    snprintf(buf, sizeof buf, "10.%d.%d.%d", (i >> 16) & 255, (i >> 8) & 255, i & 255);
    return buf;
}

int prefill(const std::string& path, int rows)
{
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
        fprintf(stderr, "userdb_bench: %s: %s\n", path.c_str(), sqlite3_errmsg(db));
        sqlite3_close(db);
        return -1;
    }
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_prepare_v2(db,
            "INSERT INTO UserInfo (user,domain,usergroup,wrkst_name,wrkst_ip,create_time,"
            "expire_time,logon_type,flags) VALUES (?1,'CORP','Staff',?2,?3,?4,?5,2,1);",
            -1, &st, nullptr);
    auto now = static_cast<int>(time(nullptr));
    for (int i = 0; rc == SQLITE_OK && i < rows; ++i) {
        std::string user = "user" + std::to_string(i);
        std::string pc = "PC" + std::to_string(i);
        std::string ip = address(i);
        sqlite3_bind_text(st, 1, user.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 2, pc.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 3, ip.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(st, 4, now);
        sqlite3_bind_int(st, 5, now + 600);
        rc = sqlite3_step(st) == SQLITE_DONE ? SQLITE_OK : SQLITE_ERROR;
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    if (rc == SQLITE_OK)
        rc = sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
        fprintf(stderr, "userdb_bench: pre-fill failed: %s\n", sqlite3_errmsg(db));
    sqlite3_close(db);
    return rc == SQLITE_OK ? 0 : -1;
}

// Inserts per second at the given table size, or a negative value.
double measure(const std::string& dir, int size, int inserts)
{
    std::string path = dir + "/zirk-" + std::to_string(size) + ".db3";
    for (const char* suffix : { "", "-wal", "-shm" })
        unlink((path + suffix).c_str());
    if (userinfo_db_init(path.c_str(), "UserInfo") != 0) {
        fprintf(stderr, "userdb_bench: cannot open %s\n", path.c_str());
        return -1;
    }
    double rate = -1;
    if (prefill(path, size) == 0) {
        auto now = static_cast<int32_t>(time(nullptr));
        int failed = 0;
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < inserts; ++i) {
            userinfo rec;
            rec.user = "new" + std::to_string(i);
            rec.domain = "CORP";
            rec.usergroup = "Staff";
            rec.wrkst_name = "NEWPC" + std::to_string(i);
            rec.wrkst_ip = address(size + i);
            rec.create_time = now;
            rec.expire_time = now + 600;
            rec.logon_type = 2;
            if (userinfo_db_insert(rec) != 0)
                ++failed;
        }
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        if (failed != 0)
            fprintf(stderr, "userdb_bench: %d inserts failed\n", failed);
        else
            rate = inserts / took.count();
    }
    userinfo_db_fini();
    return rate;
}

} // namespace

int main(int argc, char** argv)
{
    int inserts = 5000;
    std::vector<int> sizes;
    std::string dir;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "-n") == 0 && i + 1 < argc) {
            inserts = atoi(argv[++i]);
        } else if (strcmp(argv[i], "-s") == 0 && i + 1 < argc) {
            sizes.push_back(atoi(argv[++i]));
        } else if (argv[i][0] != '-' && dir.empty()) {
            dir = argv[i];
        } else {
            fprintf(stderr, "usage: %s [-n INSERTS] [-s SIZE]... [DIR]\n", argv[0]);
            return 2;
        }
    }
    if (sizes.empty())
        sizes = { 0, 10000, 100000 };
    if (inserts <= 0) {
        fprintf(stderr, "userdb_bench: INSERTS must be positive\n");
        return 2;
    }
    bool own_dir = dir.empty();
    if (own_dir) {
        const char* tmp = getenv("TMPDIR");
        std::string templ
            = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/userdb-bench-XXXXXX";
        if (mkdtemp(templ.data()) == nullptr) {
            perror("userdb_bench: mkdtemp");
            return 1;
        }
        dir = templ;
    }

    printf("%10s %10s %14s\n", "rows", "inserts", "inserts/s");
    int rc = 0;
    for (int size : sizes) {
        double rate = measure(dir, size, inserts);
        if (rate < 0) {
            rc = 1;
            continue;
        }
        printf("%10d %10d %14.0f\n", size, inserts, rate);
        fflush(stdout);
    }
    if (own_dir) {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    return rc;
}
