/*
 * Tests wrkstpoll_handle_logoff_req against the UserStoreTest fixture's user table, update queue
 * and log. It checks which records the call deletes and queues as logouts and which it keeps: poll
 * requests, and addresses or networks on the logoff exclusion lists. It also covers the switch
 * between removing by address and removing by user, and the failures when the queue or the
 * database is closed.
 */
#include <string>
#include <vector>

#include "service/agent/dca_lists.h"
#include "service/logoff/logoff_request.h"
#include "tests/userstore_fixture.h"
#include <gtest/gtest.h>

namespace {

class LogoffRequestTest : public UserStoreTest { };

TEST_F(LogoffRequestTest, WhoIsLoggedOff)
{
    struct {
        const char* what;
        int flags;
        const char* ip;
        const char* excluded_ip;
        const char* excluded_net;
        int rc;
        bool removed;
        const char* message;
    } cases[] = {
        { "poll request", USERINFO_POLL_REQUEST, "10.0.0.1", nullptr, nullptr, 0, false,
            "wrkstpoll_handle_logoff_req: Request received from Ferrow\n" },
        { "address excluded", USERINFO_UNDER_CHECK, "10.0.0.1", "10.0.0.1", nullptr, 0, false,
            "\nwrkstpoll_handle_logoff_req: IP 10.0.0.1 found in exclusion list" },
        { "network excluded", USERINFO_UNDER_CHECK, "10.0.0.1", nullptr, "10.0.0.0/24", 0, false,
            "\nwrkstpoll_handle_logoff_req: IP 10.0.0.1 found in exclusion list" },
        { "logged off", USERINFO_UNDER_CHECK, "10.0.0.1", nullptr, "10.9.0.0/16", 0, true,
            "wrkstpoll_handle_logoff_req: user's logout request enqueued to Ferrow Update "
            "Queue\n" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Exclusion lists, table rows and log persist across cases, so each case clears the lists
        // and the UserInfo rows before building its own setup.
        dca_lists_reset();
        if (c.excluded_ip != nullptr) {
            ASSERT_EQ(0, dca_addip_ipexcllist(c.excluded_ip, DCA_IPLIST_LOGOFF));
        }
        if (c.excluded_net != nullptr) {
            ASSERT_EQ(0, dca_logoff_ipexc_addnet_authnetlist(c.excluded_net));
        }
        peer_exec("DELETE FROM UserInfo;");
        ASSERT_EQ(0, insert("jdoe", "CORP", c.ip));
        userinfo_ptr rec = make_user("jdoe", "CORP", c.ip);
        rec->flags = c.flags;
        // Counting before and after lets each case see only its own line, since two cases log the
        // same exclusion text.
        size_t before = logged(c.message);
        EXPECT_EQ(c.rc, wrkstpoll_handle_logoff_req(std::move(rec), 1));
        EXPECT_EQ(before + 1, logged(c.message));
        EXPECT_EQ(c.removed ? 0u : 1u, rows().size());
        std::vector<userinfo_ptr> queued = drain_queue();
        if (c.removed) {
            ASSERT_EQ(1u, queued.size());
            EXPECT_EQ(USERINFO_LOGOUT, queued[0]->flags);
            EXPECT_EQ("jdoe", queued[0]->user);
            EXPECT_EQ("CORP", queued[0]->domain);
        } else {
            EXPECT_TRUE(queued.empty());
        }
    }
    // Of the four cases only "logged off" removes a row.
    EXPECT_EQ(1u, logged("wrkstpoll_handle_logoff_req: user 'CORP\\jdoe' removed\n"));
}

TEST_F(LogoffRequestTest, ByAddressSwitch)
{
    ASSERT_EQ(0, insert("jdoe", "CORP", "10.0.0.1"));
    ASSERT_EQ(0, insert("jdoe", "CORP", "10.0.0.2"));
    // With 1, only the row at the given address goes and the second address stays. With 0, both
    // rows for the user go, and each call queues one logout.
    EXPECT_EQ(0, wrkstpoll_handle_logoff_req(make_user("jdoe", "CORP", "10.0.0.1"), 1));
    EXPECT_EQ(1u, rows().size());
    ASSERT_EQ(0, insert("jdoe", "CORP", "10.0.0.1"));
    EXPECT_EQ(0, wrkstpoll_handle_logoff_req(make_user("jdoe", "CORP", "10.0.0.1"), 0));
    EXPECT_TRUE(rows().empty());
    EXPECT_EQ(2u, drain_queue().size());
}

TEST_F(LogoffRequestTest, FailuresFreeTheRecord)
{
    ASSERT_EQ(0, insert("jdoe", "CORP", "10.0.0.1"));
    // With the queue closed the call fails, yet the row is still deleted.
    ferrow_update_queue_fini();
    EXPECT_EQ(-1, wrkstpoll_handle_logoff_req(make_user("jdoe", "CORP", "10.0.0.1"), 1));
    EXPECT_EQ(1u,
        logged(
            "wrkstpoll_handle_logoff_req: user's logout request couldnt enqueued to Ferrow Update "
            "Queue\n"));
    EXPECT_TRUE(rows().empty()); // the row is gone all the same

    // With the database closed, the removal itself fails.
    ASSERT_EQ(0, userinfo_db_fini());
    EXPECT_EQ(-1, wrkstpoll_handle_logoff_req(make_user("jdoe", "CORP", "10.0.0.1"), 1));
    EXPECT_EQ(1u, logged("wrkstpoll_handle_logoff_req: user 'CORP\\jdoe' couldn't removed\n"));
    ASSERT_EQ(0, ferrow_update_queue_init());
    // After the queue is reopened it is empty: neither failed call left a logout in it.
    EXPECT_TRUE(drain_queue().empty());
}

} // namespace
