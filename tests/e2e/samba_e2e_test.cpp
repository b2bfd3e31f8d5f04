// A Linux domain controller as the logon source, end to end: a real Samba AD
// DC in a network namespace of its own (tests/samba_dc.sh) writes its JSON
// authentication audit, the real zirk (agent and collector in one,
// DCA-MODE=EVENTLOG) follows that file, and a kinit from this host against
// the DC reaches the appliance simulator at 127.0.0.2 as a logon at the
// host's address on the link. Needs root, iproute2, the Samba packages and
// the Kerberos client tools; skipped where they are missing.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/e2e/e2e_util.h"
#include "tests/e2e/zirk_process.h"
#include <gtest/gtest.h>

#ifndef APPLIANCE_SIM
#error "APPLIANCE_SIM must name the simulator executable"
#endif
#ifndef SAMBA_DC_SCRIPT
#error "SAMBA_DC_SCRIPT must name tests/samba_dc.sh"
#endif

namespace {

const char* const HOST_ADDR = "10.204.0.1"; // this host's end of the link: the client
const char* const DC_ADDR = "10.204.0.2";
const char* const LINK_NET = "10.204.0.0/24";

const std::string FINISHED = "zirk_init: Initialization Finished\n";
const std::string ACTIVE = "update_active_status: g_is_active_collector:2\n";

bool run(const std::string& cmd)
{
    return system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

std::string output_of(const std::string& cmd)
{
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return out;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

// ASCII text as zirk.ini writes UTF-16LE: decimal byte values, each followed
// by an apostrophe.
std::string byte_list(const std::string& ascii)
{
    std::string out;
    for (char c : ascii)
        out += std::to_string(static_cast<unsigned char>(c)) + "'0'";
    return out;
}

// The DC's namespace, joined to this host by a veth pair: the host end gets
// HOST_ADDR, the DC end DC_ADDR. Removing the namespace removes the pair.
class dc_link {
public:
    enum result { OK, UNAVAILABLE, FAILED };

    dc_link()
    {
        std::string tag = std::to_string(getpid());
        ns_ = "zsmb" + tag;
        host_if_ = "zsmb" + tag + "h";
        dc_if_ = "zsmb" + tag + "d";
    }
    ~dc_link()
    {
        if (created_) {
            run("ip netns del " + ns_);
            run("ip link del " + host_if_); // gone with the namespace, unless that failed
        }
    }
    dc_link(const dc_link&) = delete;
    dc_link& operator=(const dc_link&) = delete;

    result create(std::string* why)
    {
        if (geteuid() != 0) {
            *why = "network namespaces need root";
            return UNAVAILABLE;
        }
        if (!run("ip -V")) {
            *why = "iproute2 ('ip') is not installed";
            return UNAVAILABLE;
        }
        // The link's network must be free here: a second route to it would
        // send the test's traffic elsewhere.
        std::string in_use
            = output_of(std::string("ip -o -4 addr show to ") + LINK_NET + " 2>/dev/null");
        if (!in_use.empty()) {
            *why = std::string(LINK_NET)
                + " is already in use on this machine (a leftover of an earlier run?): " + in_use;
            return FAILED;
        }
        if (!run("ip netns add " + ns_)) {
            *why = "cannot create network namespaces here";
            return UNAVAILABLE;
        }
        created_ = true;
        const std::vector<std::string> steps = {
            "ip link add " + host_if_ + " type veth peer name " + dc_if_ + " netns " + ns_,
            "ip addr add " + std::string(HOST_ADDR) + "/24 dev " + host_if_,
            "ip link set " + host_if_ + " up",
            "ip -n " + ns_ + " addr add " + DC_ADDR + "/24 dev " + dc_if_,
            "ip -n " + ns_ + " link set " + dc_if_ + " up",
            "ip -n " + ns_ + " link set lo up",
        };
        for (const std::string& s : steps) {
            if (!run(s)) {
                *why = "namespace set-up failed: " + s;
                return FAILED;
            }
        }
        return OK;
    }

    const std::string& ns() const { return ns_; }
    const std::string& dc_if() const { return dc_if_; }

private:
    std::string ns_, host_if_, dc_if_;
    bool created_ = false;
};

class SambaE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        switch (link_.create(&why)) {
        case dc_link::OK:
            break;
        case dc_link::UNAVAILABLE:
            GTEST_SKIP() << "network namespaces not available: " << why;
        case dc_link::FAILED:
            FAIL() << why;
        }
        if (!run("command -v kinit"))
            GTEST_SKIP() << "the Kerberos client tools (kinit) are missing: scripts/setup-deps "
                            "installs krb5-user";
        // The KDC by address only: no DNS, no look-ups beyond the link.
        std::string conf = "[libdefaults]\n"
                           "\tdefault_realm = EXAMPLE.TEST\n"
                           "\tdns_lookup_kdc = false\n"
                           "\tdns_lookup_realm = false\n"
                           "\trdns = false\n"
                           "[realms]\n"
                           "\tEXAMPLE.TEST = {\n";
        conf += "\t\tkdc = " + std::string(DC_ADDR) + "\n\t}\n";
        write_file(client_.file("krb5.conf"), conf);
    }

    void TearDown() override
    {
        if (dc_started_)
            system(("sh " SAMBA_DC_SCRIPT " stop " + dc_.path()).c_str());
        // link_ goes last, with the namespace, once nothing runs in it.
    }

    std::string audit_path() const { return audit_.file("auth_json.log"); }

    void start_zirk()
    {
        service_port_ = free_four_digit_port();
        appliance_port_ = free_port_on("127.0.0.2");
        std::string ini = "[SETTINGS]\n";
        ini += "HOST-DOMAIN=" + byte_list("EXAMPLE") + "\n";
        ini += "HOST-DOMAIN-FQDN=" + byte_list("example.test") + "\n";
        ini += "[ZIR-AGENT]\nENABLED=TRUE\nDCA-MODE=EVENTLOG\n";
        ini += "[ZIR-COLLECTOR]\nENABLED=TRUE\n";
        ini += "TSSO-SERVER-PORT=" + std::to_string(service_port_) + "\n";
        ini += "DCASERVER-PORT=" + std::to_string(free_tcp_port()) + "\n";
        z_.write("zirk.ini", ini);
        z_.write("ferrow-list.ini", "127.0.0.2:" + std::to_string(appliance_port_) + "\n");
        z_.write("authnet-list.ini", std::string(LINK_NET) + "\n");
        z_.start(std::vector<std::string> { "ZIRK_EVENTLOG=samba-json:" + audit_path() });
    }

    // Provisions and starts the DC with its audit going to audit_path().
    void start_dc()
    {
        dc_started_ = true; // a start that fails half-way still leaves processes to stop
        int rc = system(("sh " SAMBA_DC_SCRIPT " start " + dc_.path() + " " + link_.ns() + " "
            + link_.dc_if() + " " + DC_ADDR + " " + audit_path() + " 2>" + dc_.file("start.err"))
                            .c_str());
        if (WIFEXITED(rc) && WEXITSTATUS(rc) == 2)
            GTEST_SKIP() << "Samba packages missing (scripts/setup-deps installs them): "
                         << read_file(dc_.file("start.err"));
        ASSERT_EQ(0, rc) << read_file(dc_.file("start.err"))
                         << read_file(dc_.file("provision.log"));
    }

    void add_user(const std::string& user, const std::string& password)
    {
        ASSERT_EQ(0,
            system(("sh " SAMBA_DC_SCRIPT " adduser " + dc_.path() + " " + user + " '" + password
                + "' 2>>" + dc_.file("adduser.err"))
                       .c_str()))
            << read_file(dc_.file("adduser.err"));
    }

    // kinit user@EXAMPLE.TEST from this host with a private krb5.conf and
    // credential cache; its exit status.
    int kinit(const std::string& user, const std::string& password)
    {
        std::string cmd = "printf '%s\\n' '" + password
            + "' | KRB5_CONFIG=" + client_.file("krb5.conf")
            + " KRB5CCNAME=FILE:" + client_.file("ccache") + " timeout 15 kinit " + user
            + "@EXAMPLE.TEST >>" + client_.file("kinit.out") + " 2>&1";
        int rc = system(cmd.c_str());
        return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    }

    // Starts the simulator, makes the service its active source, and returns
    // what it received after `expect` datagrams or the time-out.
    std::future<sim_result> listen(int expect, double seconds)
    {
        auto f = start_sim(APPLIANCE_SIM,
            "--bind 127.0.0.2 --port " + std::to_string(appliance_port_) + " --service 127.0.0.1:"
                + std::to_string(service_port_) + " --send is-active --count "
                + std::to_string(expect) + " --timeout " + std::to_string(seconds));
        EXPECT_TRUE(z_.wait_for_log(ACTIVE)) << "the appliance never became active";
        return f;
    }

    // The logon (81) and logout (82) updates, as "code user@address/domain".
    static std::vector<std::string> updates(const sim_result& r)
    {
        std::vector<std::string> out;
        for (const auto& line : r.lines) {
            std::string code = field(line, "code");
            if (code == "81" || code == "82")
                out.push_back(code + " " + field(line, "user") + "@" + field(line, "wrkst_ip") + "/"
                    + field(line, "domain"));
        }
        return out;
    }

    std::string diagnostics(const sim_result& r) const
    {
        std::string sim;
        for (const auto& line : r.lines)
            sim += line + "\n";
        return "--- appliance\n" + sim + "--- zirk.log\n" + z_.log() + "--- audit\n"
            + read_file(audit_path()) + "--- kinit\n" + read_file(client_.file("kinit.out"));
    }

    dc_link link_; // destroyed last
    temp_dir dc_;
    temp_dir audit_;
    temp_dir client_;
    bool dc_started_ = false;
    zirk_process z_;
    uint16_t service_port_ = 0;
    uint16_t appliance_port_ = 0;
};

TEST_F(SambaE2E, KinitAgainstTheDomainControllerReachesTheAppliance)
{
    // The service starts first: Samba creates its audit file only when it
    // starts, and the service has to pick it up then.
    start_zirk();
    start_dc();
    if (IsSkipped() || HasFatalFailure())
        return;
    ASSERT_TRUE(z_.wait_for_log(FINISHED)) << z_.log() << z_.console_err();
    ASSERT_TRUE(z_.wait_for_log("dca_eventlog: EventLog DCA initialized\n")) << z_.log();
    const std::string alice_pw = "Al1ce-Pass!x";
    const std::string bob_pw = "B0b-Pass!x";
    add_user("alice", alice_pw);
    add_user("bob", bob_pw);

    auto sim = listen(4, 20); // the active reply and three updates
    // A wrong password first: were it taken, alice would come first.
    EXPECT_NE(0, kinit("alice", "Wrong-Pass!x"));
    EXPECT_EQ(0, kinit("bob", bob_pw));
    EXPECT_EQ(0, kinit("alice", alice_pw));
    sim_result r = sim.get();
    EXPECT_EQ(0, r.status) << diagnostics(r);
    ASSERT_NE(
        std::string::npos, read_file(audit_path()).find("\"status\": \"NT_STATUS_WRONG_PASSWORD\""))
        << "the wrong password never reached the DC" << diagnostics(r);
    // Both at the same workstation: alice's logon ends bob's.
    EXPECT_EQ(updates(r),
        (std::vector<std::string> { "81 bob@10.204.0.1/example.test",
            "82 bob@10.204.0.1/example.test", "81 alice@10.204.0.1/example.test" }))
        << diagnostics(r);

    // kinit's UDP try and TCP retry each made the KDC log a success; bob's
    // second line was read before alice's logon went out, and is one logon.
    std::string events = z_.events_log();
    EXPECT_EQ(1u, count_of(events, "init_userinfo_kerberos: UserName: bob\n")) << events;
    EXPECT_EQ(1u, count_of(events, "init_userinfo_kerberos: UserName: alice\n")) << events;

    z_.signal(SIGTERM);
    EXPECT_EQ(0, z_.wait_exit());
}

} // namespace
