// The address list of an appliance's logout request (code 13) against a
// real table in a temporary file. A second connection keeps a canary table
// and watches the rows: after every input the canary must still be there,
// and exactly the rows of the listed addresses must be gone when the list
// is well formed (by an independent reading of its grammar), none otherwise.
// Anything else aborts.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "service/userstore/userdb.h"
#include <sqlite3.h>

namespace {

const char* const ADDRESSES[] = { "10.1.1.5", "10.1.1.6", "10.1.1.50", "10.0.0.1", "192.168.0.1",
    "1.2.3.4", "0.0.0.0", "255.255.255.255" };

sqlite3* g_watch = nullptr;
std::string g_dir;

void remove_dir()
{
    userinfo_db_fini();
    sqlite3_close(g_watch);
    std::error_code ec;
    std::filesystem::remove_all(g_dir, ec);
}

bool exec(const char* sql)
{
    return sqlite3_exec(g_watch, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

std::set<std::string> present_addresses()
{
    std::set<std::string> out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(g_watch, "SELECT wrkst_ip FROM UserInfo;", -1, &st, nullptr)
        != SQLITE_OK)
        abort();
    while (sqlite3_step(st) == SQLITE_ROW) {
        const unsigned char* t = sqlite3_column_text(st, 0);
        out.insert(t != nullptr ? reinterpret_cast<const char*>(t) : "");
    }
    sqlite3_finalize(st);
    return out;
}

bool canary_alive()
{
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(g_watch, "SELECT x FROM canary;", -1, &st, nullptr) != SQLITE_OK)
        return false;
    bool ok = sqlite3_step(st) == SQLITE_ROW && sqlite3_column_int(st, 0) == 42;
    sqlite3_finalize(st);
    return ok;
}

// Puts every watched address back (one row each).
void restore_rows()
{
    std::set<std::string> have = present_addresses();
    for (const char* ip : ADDRESSES) {
        if (have.count(ip) != 0)
            continue;
        std::string sql = std::string("INSERT INTO UserInfo (user,domain,wrkst_ip,create_time,"
                                      "expire_time,logon_type,flags) VALUES ('u-")
            + ip + "','example.test','" + ip + "',0,0,2,1);";
        if (!exec(sql.c_str()))
            abort();
    }
}

void setup_once()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    char templ[] = "/tmp/zirk-fuzz-logout-XXXXXX";
    g_dir = mkdtemp(templ);
    std::string dir = g_dir;
    atexit(remove_dir);
    setenv("ZIRK_REGISTRY_DIR", (dir + "/registry").c_str(), 1);
    std::string path = dir + "/zirk.db3";
    if (userinfo_db_init(path.c_str(), "UserInfo") != 0)
        abort();
    if (sqlite3_open(path.c_str(), &g_watch) != SQLITE_OK)
        abort();
    sqlite3_busy_timeout(g_watch, 5000);
    if (!exec("CREATE TABLE canary (x INTEGER); INSERT INTO canary VALUES (42);"))
        abort();
    restore_rows();
}

// One dotted IPv4 address: four decimal numbers 0..255 without leading
// zeros.
bool is_ipv4(std::string_view s)
{
    int parts = 0;
    size_t i = 0;
    while (parts < 4) {
        size_t start = i;
        int value = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3)
            value = value * 10 + (s[i++] - '0');
        size_t len = i - start;
        if (len == 0 || value > 255 || (len > 1 && s[start] == '0'))
            return false;
        if (++parts < 4) {
            if (i >= s.size() || s[i] != '.')
                return false;
            ++i;
        }
    }
    return i == s.size();
}

// list := item ("," item)*, item := " "* "'" ipv4 "'" " "*. The addresses
// named, or false when the text is not such a list.
bool parse_list(std::string_view s, std::set<std::string>* named)
{
    size_t i = 0;
    for (;;) {
        while (i < s.size() && s[i] == ' ')
            ++i;
        if (i >= s.size() || s[i] != '\'')
            return false;
        size_t end = s.find('\'', i + 1);
        if (end == std::string_view::npos)
            return false;
        std::string_view ip = s.substr(i + 1, end - i - 1);
        if (!is_ipv4(ip))
            return false;
        named->insert(std::string(ip));
        i = end + 1;
        while (i < s.size() && s[i] == ' ')
            ++i;
        if (i == s.size())
            return true;
        if (s[i] != ',')
            return false;
        ++i;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    setup_once();
    std::string list(reinterpret_cast<const char*>(data), size);
    std::set<std::string> named;
    bool valid = parse_list(list, &named);
    // The statement has a length limit; a list beyond it deletes nothing.
    std::string query = "DELETE FROM UserInfo WHERE wrkst_ip in (" + list + ");";
    if (query.size() > 1023)
        valid = false;

    std::set<std::string> before = present_addresses();
    int rc = userinfo_db_delete_logout_users(list);
    std::set<std::string> after = present_addresses();

    if (!canary_alive())
        abort();
    if ((rc == 0) != valid)
        abort();
    for (const std::string& ip : before) {
        bool gone = after.count(ip) == 0;
        bool should_go = valid && named.count(ip) != 0;
        if (gone != should_go)
            abort();
    }
    if (after.size() > before.size())
        abort();
    restore_rows();
    return 0;
}
