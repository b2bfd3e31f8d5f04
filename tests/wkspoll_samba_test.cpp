// The Samba back end of workstation polling against a real Samba AD domain
// controller, which the test provisions in a network namespace of its own
// (tests/samba_dc.sh); the client side runs in the other namespace of the
// pair. Skipped when namespaces or the Samba packages are not available.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/wkspoll/wkspoll.h"
#include "service/agent/dca_lists.h"
#include "service/core/config.h"
#include "service/logoff/logoff_detector.h"
#include "service/logoff/wrkstpoll.h"
#include "tests/netns_util.h"
#include "tests/userstore_fixture.h"

namespace {

// The DC's address in the server namespace. It goes to the start script, is the host the client
// polls, and is the workstation IP of the stored test user.
const char* const DC = "10.204.2.2";

// Takes the first 'S-' after the 'DOMAIN SID:' label, up to the next space or line end. If the
// label is missing it returns an empty string, which SetUp asserts against.
std::string domain_sid(const std::string& provision_log)
{
    const std::string key = "DOMAIN SID:";
    size_t at = provision_log.find(key);
    if (at == std::string::npos)
        return "";
    size_t start = provision_log.find("S-", at);
    size_t end = provision_log.find_first_of(" \r\n", start);
    return provision_log.substr(start, end - start);
}

}  // namespace

class SambaDcTest : public UserStoreTest {
protected:
    // The base SetUp runs first, so logging and the table exist even if the test is then skipped.
    // Exit status 2 from the script skips the test; any other nonzero status fails it with the
    // script's stderr and the provisioning log.
    void SetUp() override
    {
        UserStoreTest::SetUp();
        std::string why;
        if (!ns_.create(&why))
            GTEST_SKIP() << "network namespaces not available: " << why;
        int rc = system(("sh " SAMBA_DC_SCRIPT " start " + dc_dir_.path() + " " + ns_.b() + " zb0 " + DC +
                         " 2>" + dc_dir_.file("start.err"))
                            .c_str());
        if (WIFEXITED(rc) && WEXITSTATUS(rc) == 2)
            GTEST_SKIP() << "Samba packages missing (scripts/setup-deps installs them): "
                         << read_file(dc_dir_.file("start.err"));
        ASSERT_EQ(0, rc) << read_file(dc_dir_.file("start.err")) << read_file(dc_dir_.file("provision.log"));
        // Set only after start succeeds, so TearDown stops the DC only when one was started.
        started_ = true;
        sid_ = domain_sid(read_file(dc_dir_.file("provision.log")));
        ASSERT_FALSE(sid_.empty());
    }
    void TearDown() override
    {
        if (started_)
            system(("sh " SAMBA_DC_SCRIPT " stop " + dc_dir_.path()).c_str());
        // Restores samba as the selected back end and clears the logoff clock before the base
        // teardown closes the store.
        wkspoll_select("samba");
        logoff_detector_set_clock(nullptr);
        UserStoreTest::TearDown();
    }

    void createkey(const std::string& key)
    {
        // The key is wrapped in single quotes for the shell because registry paths contain
        // backslashes.
        ASSERT_EQ(0, system(("sh " SAMBA_DC_SCRIPT " createkey " + dc_dir_.path() + " " + ns_.b() + " '" + key +
                             "'")
                                .c_str()))
            << key;
    }

    // Runs fn on a thread inside the client namespace.
    void as_client(const std::function<void()>& fn)
    {
        // Only this new thread enters the client namespace; the test's own thread stays where it
        // was. Capturing by reference works because join waits for the thread. A failed ASSERT
        // returns from this lambda only, and fn is skipped.
        std::thread t([&] {
            ASSERT_TRUE(ns_.enter_a());
            fn();
        });
        t.join();
    }

    netns_pair ns_;
    temp_dir dc_dir_;
    bool started_ = false;
    std::string sid_;
};

TEST_F(SambaDcTest, RegistryAndSidLookupOfARealServer)
{
    // RID 500 is the domain's built-in Administrator. Its key and _Classes key sit beside a
    // classes key for an unmapped -1999 SID and two fixed keys.
    const std::string admin = sid_ + "-500";
    const std::vector<std::string> keys = {".DEFAULT", "S-1-5-18", admin, admin + "_Classes", sid_ + "-1999_Classes"};
    for (const std::string& k : keys)
        createkey("HKU\\" + k);
    const wkspoll_backend& be = wkspoll_samba_backend();
    const wkspoll_credentials good {std::string("EXAMPLE\\Administrator"), std::string("Passw0rd!x")};
    const wkspoll_credentials bad {std::string("EXAMPLE\\Administrator"), std::string("wrong")};

    as_client([&] {
        uint32_t error = 0;
        ASSERT_EQ(WKSPOLL_OK, be.reg_available(&error));

        wkspoll_reg* r = nullptr;
        ASSERT_EQ(WKSPOLL_OK, be.reg_connect(DC, good, &r, &error)) << error;
        wkspoll_reg_ptr reg(r);
        std::vector<std::string> seen;
        std::string name;
        // Indexes are enumerated until the back end stops returning OK. Both lists are sorted
        // because the server's key order is not part of the check.
        for (uint32_t i = 0; be.reg_enum_key(reg.get(), i, &name, &error) == WKSPOLL_OK; ++i)
            seen.push_back(name);
        std::vector<std::string> want = keys;
        std::sort(seen.begin(), seen.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(want, seen);

        struct {
            std::string sid;
            std::string name;
            int type;
        } lookups[] = {{admin, "Administrator", 1}, {"S-1-5-18", "SYSTEM", 5}, {sid_ + "-1999", "", 8}};
        for (const auto& l : lookups) {
            wkspoll_account acct;
            ASSERT_EQ(WKSPOLL_OK, be.reg_lookup_sid(reg.get(), l.sid, &acct, &error)) << l.sid << " " << error;
            EXPECT_EQ(l.type, acct.type) << l.sid;
            if (!l.name.empty()) {
                EXPECT_EQ(l.name, acct.name);
            }
        }

        wkspoll_reg* none = nullptr;
        // A wrong password must fail as a remote error with logon failure. A host with nothing
        // listening must fail as connection refused and leave the out handle null.
        EXPECT_EQ(WKSPOLL_REMOTE, be.reg_connect(DC, bad, &none, &error));
        EXPECT_EQ(WKSPOLL_ERROR_LOGON_FAILURE, error);
        EXPECT_EQ(WKSPOLL_REMOTE, be.reg_connect("127.0.0.1", good, &none, &error));
        EXPECT_EQ(WKSPOLL_ERROR_CONNECTION_REFUSED, error);
        EXPECT_EQ(nullptr, none);
    });

    // The whole registry job: the stored user is replaced by the account
    // whose classes key the workstation holds.
    dca_set_hostdomain(std::string("EXAMPLE"), std::string("example.test"));
    logoff_detector_init(2, 600);
    ASSERT_EQ(0, wkspoll_select("samba"));
    ASSERT_EQ(0, wrkstpoll_init(POLLING_MODE_REGISTRY, good.user, good.password));
    ASSERT_EQ(0, insert("someone", "example.test", DC, -60));
    userinfo_ptr slots[5];
    // With expiry 60 seconds in the past, the inserted user is the single record returned as
    // expired, ready to be polled.
    ASSERT_EQ(1, userinfo_db_select_expired(slots, 5, 0));
    // The worker gets the record as a job and runs inside the client namespace, so its registry
    // connection can reach the DC.
    as_client([&] { wrkstpoll_workerthread(userinfo_to_job(std::move(slots[0]))); });
    EXPECT_EQ(std::vector<std::string> {"Administrator"}, users_at(DC)) << log_text();
    // The replacement reaches the appliance queue as a logout of the old user followed by a logon
    // of the new one.
    std::vector<userinfo_ptr> q = drain_queue();
    ASSERT_EQ(2u, q.size());
    EXPECT_EQ(USERINFO_LOGOUT, q[0]->flags);
    EXPECT_EQ(USERINFO_LOGON, q[1]->flags);
}

// Samba serves no WMI: what can be checked here is that each way of not
// getting through is reported as a remote failure, quickly.
TEST_F(SambaDcTest, WmiFailuresAreRemote)
{
    const wkspoll_backend& be = wkspoll_samba_backend();
    uint32_t error = 0;
    if (be.wmi_available(&error) != WKSPOLL_OK)
        GTEST_SKIP() << "impacket is not installed for /usr/bin/python3";
    const wkspoll_credentials good {std::string("EXAMPLE\\Administrator"), std::string("Passw0rd!x")};
    as_client([&] {
        for (const char* host : {DC, "127.0.0.1"}) {
            wkspoll_wmi* w = nullptr;
            uint32_t hr = 0;
            // Each host is timed on its own. Both must fail with RPC unavailable and no handle,
            // each within 15 seconds.
            auto t0 = std::chrono::steady_clock::now();
            EXPECT_EQ(WKSPOLL_REMOTE, be.wmi_connect(host, &good, &w, &hr)) << host;
            EXPECT_EQ(WKSPOLL_HR_RPC_UNAVAILABLE, hr) << host;
            EXPECT_EQ(nullptr, w);
            EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(15));
        }
    });
}
