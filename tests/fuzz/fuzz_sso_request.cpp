// Appliance request datagrams as the request server takes them, from a
// registered and from an unknown appliance address (first byte picks), with
// a real table and a real update client behind them. The pool is left
// uninitialised, so jobs that would be queued are refused and dropped.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "service/appliance/ferrow_update_queue.h"
#include "service/appliance/sso_client.h"
#include "service/appliance/sso_server.h"
#include "service/core/config.h"
#include "service/userstore/userdb.h"

namespace {

void setup_once()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    char templ[] = "/tmp/zirk-fuzz-sso-XXXXXX";
    std::string dir = mkdtemp(templ);
    setenv("ZIRK_REGISTRY_DIR", (dir + "/registry").c_str(), 1);
    userinfo_db_init((dir + "/zirk.db3").c_str(), "UserInfo");
    ferrow_update_queue_init();
    ferrow_entry a;
    a.name = "127.0.0.1";
    a.port = 9;  // discard: active replies go nowhere
    ferrow_entry b;
    b.name = "127.0.0.2";
    b.port = 9;
    b.subnets.push_back({0x0A000000u, 0xFF000000u});
    SSOclient_init({a, b}, dir);
    userinfo rec;
    rec.user = "bob";
    rec.domain = "CORP";
    rec.wrkst_ip = "10.0.0.5";
    userinfo_db_insert(rec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    setup_once();
    if (size == 0)
        return 0;
    static const char* const senders[] = {"127.0.0.1", "127.0.0.2", "127.0.0.9"};
    std::string sender = senders[data[0] % 3];
    // The server reads at most 512 bytes of a datagram.
    size_t n = size - 1 > 512 ? 512 : size - 1;
    std::vector<uint8_t> buf(data + 1, data + 1 + n);
    SSO_server_handle_datagram(buf.data(), buf.size(), sender);
    // Drop what the handlers queued so memory stays flat.
    ferrow_update_queue_fini();
    ferrow_update_queue_init();
    return 0;
}
