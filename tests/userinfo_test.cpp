/*
 * Checks the userinfo record helpers: allocation defaults, the two-slot array of additional
 * addresses, duplication, the hand-off to and from a job, and the log dump. The first test gives
 * every copied field a distinct value, so a field that the duplicate drops shows up as a mismatch.
 * The second test starts logging into a temporary directory and logs one record and a null
 * pointer. It then closes the log and reads the file back as UTF-16LE text.
 */
#include <string>

#include "service/core/log.h"
#include "service/userstore/userinfo.h"
#include "tests/test_util.h"
#include <gtest/gtest.h>

namespace {

TEST(UserinfoTest, DuplicateCopiesAllButRowidAndAdditionalAddresses)
{
    userinfo_ptr rec = userdb_allocate_userinfo();
    ASSERT_TRUE(rec);
    EXPECT_EQ(USERINFO_NEW, rec->flags);
    EXPECT_EQ(2, rec->additional_ip_capacity);
    EXPECT_EQ(0, rec->additional_ip_count);

    // The duplicate only has to carry this pointer value across unchanged, so any non-null address
    // that can be compared will do.
    auto* node = reinterpret_cast<ferrow_node*>(0x1000); // never dereferenced
    rec->rowid = 42;
    rec->user = "jdoe";
    rec->domain = "CORP";
    rec->wrkst_name = "PC1";
    rec->wrkst_ip = "10.1.1.5";
    rec->SourceDC = "DC01";
    rec->create_time = 100;
    rec->expire_time = 700;
    rec->logon_type = 2;
    rec->flags = USERINFO_LOGON;
    rec->UserSidType = 1;
    rec->ferrow_node = node;
    EXPECT_EQ(0, userdb_add_additional_ip(*rec, "10.2.2.5"));
    EXPECT_EQ(0, userdb_add_additional_ip(*rec, "10.3.3.5"));
    // The array holds two addresses and refuses a third.
    EXPECT_EQ(-1, userdb_add_additional_ip(*rec, "10.4.4.5"));
    EXPECT_EQ(2, rec->additional_ip_count);

    // The copy gets a zero rowid and no additional addresses, as for a record not yet stored;
    // every other field set above must match.
    userinfo_ptr copy = userdb_duplicate_userinfo(*rec);
    ASSERT_TRUE(copy);
    EXPECT_EQ(0, copy->rowid);
    EXPECT_EQ(0, copy->additional_ip_count);
    EXPECT_EQ("jdoe", copy->user);
    EXPECT_EQ("CORP", copy->domain);
    EXPECT_FALSE(copy->usergroup); // absent stays absent
    EXPECT_EQ("PC1", copy->wrkst_name);
    EXPECT_EQ("10.1.1.5", copy->wrkst_ip);
    EXPECT_EQ("DC01", copy->SourceDC);
    EXPECT_EQ(100, copy->create_time);
    EXPECT_EQ(700, copy->expire_time);
    EXPECT_EQ(2u, copy->logon_type);
    EXPECT_EQ(USERINFO_LOGON, copy->flags);
    EXPECT_EQ(1u, copy->UserSidType);
    EXPECT_EQ(node, copy->ferrow_node);

    // Handing a record to a job and back keeps the one record.
    userinfo* raw = copy.get();
    // userinfo_to_job takes ownership and leaves copy empty. The raw-pointer comparison checks
    // that userinfo_from_job returns that same object, not a new one.
    void* job = userinfo_to_job(std::move(copy));
    EXPECT_FALSE(copy);
    userinfo_ptr back = userinfo_from_job(job);
    EXPECT_EQ(raw, back.get());
}

TEST(UserinfoTest, LogLinesInOrder)
{
    temp_dir dir;
    ASSERT_EQ(0,
        log_int(dir.file("zirk.log").c_str(), dir.file("zirk.log1").c_str(),
            dir.file("logging_events.log").c_str(), dir.file("logging_events.log1").c_str()));
    userinfo_ptr rec = userdb_allocate_userinfo();
    rec->rowid = 7;
    rec->user = "jdoe";
    rec->wrkst_ip = "10.1.1.5";
    rec->create_time = 100;
    // 0x1a shows that LogonType is printed in hex, as the expected '0x1a' line requires.
    rec->logon_type = 0x1a;
    userdb_add_additional_ip(*rec, "10.2.2.5");
    userdb_log_userinfo(rec.get());
    // A null record must also be logged, as the 'UserInfo is NULL' line, instead of failing.
    userdb_log_userinfo(nullptr);
    // The log is closed before the file is read, so the read sees what logging finished writing.
    log_close();

    std::string log = read_utf16le_file(dir.file("zirk.log"));
    const char* lines[] = {
        "userdb_log_userinfo: RowID: 7\n",
        "userdb_log_userinfo: User: jdoe\n",
        "userdb_log_userinfo: Domain: NULL\n",
        "userdb_log_userinfo: Group: NULL\n",
        "userdb_log_userinfo: SourceDC: NULL\n",
        "userdb_log_userinfo: WrkstName: NULL\n",
        "userdb_log_userinfo: WrkstIP: 10.1.1.5\n",
        "userdb_log_userinfo: AdditionalWrkstIP[0]: 10.2.2.5\n",
        "userdb_log_userinfo: CreateTime: 100\n",
        "userdb_log_userinfo: ExpireTime: 0\n",
        "userdb_log_userinfo: LogonType: 0x1a\n",
        "userdb_log_userinfo: UserSidType: 0x0\n",
        "userdb_log_userinfo: UserInfo is NULL\n",
    };
    // Each search starts just past the previous match, so the lines must appear in this order. For
    // example, if CreateTime were written before WrkstIP, the search for it would start after it
    // and fail.
    size_t pos = 0;
    for (const char* line : lines) {
        size_t at = log.find(line, pos);
        ASSERT_NE(std::string::npos, at) << line;
        pos = at + 1;
    }
    // Only one additional address was added, so the dump must stop at index 0 and not print the
    // unused second slot of the two-slot array.
    EXPECT_EQ(0u, count_of(log, "AdditionalWrkstIP[1]"));
}

} // namespace
