// The DATA payload of the agent-collector protocol as a collector takes it
// after decryption: the decoder alone, and the collector's whole handling
// of one record (decode, exclusion lists, user table, update queue, logoff
// of a stored user) on a real table, with the payload as it is after
// decryption. The first byte picks the path.
//
// Decoder invariant: whatever decodes re-encodes to a payload that decodes
// to the same strings (unless the encoder had to cut or leave out a string
// for lack of room).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "service/agent/dca_frame.h"
#include "service/agent/dca_lists.h"
#include "service/agent/dcaserver.h"
#include "service/appliance/ferrow_update_queue.h"
#include "service/userstore/userdb.h"
#include <sqlite3.h>

namespace {

std::string g_dir;
sqlite3* g_trim = nullptr;

void remove_dir()
{
    userinfo_db_fini();
    sqlite3_close(g_trim);
    std::error_code ec;
    std::filesystem::remove_all(g_dir, ec);
}

void setup_once()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    char templ[] = "/tmp/zirk-fuzz-dca-XXXXXX";
    g_dir = mkdtemp(templ);
    std::string dir = g_dir;
    atexit(remove_dir);
    setenv("ZIRK_REGISTRY_DIR", (dir + "/registry").c_str(), 1);
    userinfo_db_init((dir + "/zirk.db3").c_str(), "UserInfo");
    // The table would otherwise grow by every accepted logon, and the
    // look-up of a logoff report by user reads all of it.
    sqlite3_open((dir + "/zirk.db3").c_str(), &g_trim);
    ferrow_update_queue_init();
    // Lists as a collector may have them, so the filters have work to do.
    dca_adduser_userexcllist("svc-backup");
    dca_addip_ipexcllist("10.9.9.9", DCA_IPLIST_LOGIN);
    dca_addip_ipexcllist("10.9.9.8", DCA_IPLIST_LOGOFF);
    dca_login_ipexc_addnet_authnetlist("192.168.50.0/24");
    dca_logoff_ipexc_addnet_authnetlist("10.1.0.0/16");
    // Users a logoff report can name.
    for (const char* ip : { "10.0.0.5", "10.1.2.3", "10.9.9.8" }) {
        userinfo rec;
        rec.user = std::string("stored-") + ip;
        rec.domain = "example.test";
        rec.wrkst_ip = ip;
        userinfo_db_insert(rec);
    }
}

void check_round_trip(const dca_decoded& d)
{
    userinfo rec;
    for (int f = 0; f < DCA_FIELD_COUNT; ++f) {
        if (d.status[f] == DCA_STR_OK)
            dca_frame_field(rec, static_cast<dca_field>(f)) = d.text[f];
    }
    std::vector<uint8_t> again(DCA_DATA_MAX);
    dca_encoded info;
    int n = dca_frame_encode_data(rec, again.data(), again.size(), &info);
    if (n < static_cast<int>(DCA_DATA_HEAD_LEN))
        abort();
    if (info.cut)
        return;
    // A string met when the area is already full is left out without a cut
    // (strings read through overlapping offsets can add up to more than the
    // area holds).
    for (int f = 0; f < DCA_FIELD_COUNT; ++f) {
        if (d.status[f] == DCA_STR_OK && !info.text[f])
            return;
    }
    dca_decoded back;
    if (dca_frame_decode_data(again.data(), static_cast<size_t>(n), &back) != 0)
        abort();
    for (int f = 0; f < DCA_FIELD_COUNT; ++f) {
        bool had = d.status[f] == DCA_STR_OK;
        if (had != (back.status[f] == DCA_STR_OK))
            abort();
        if (had && back.text[f] != d.text[f])
            abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    setup_once();
    if (size == 0)
        return 0;
    bool decoder_only = data[0] % 2 == 0;
    std::vector<uint8_t> payload(data + 1, data + size);
    if (decoder_only) {
        dca_decoded d;
        int rc = dca_frame_decode_data(payload.data(), payload.size(), &d);
        bool fits = payload.size() >= DCA_DATA_HEAD_LEN && payload.size() <= DCA_DATA_MAX;
        if ((rc == 0) != fits)
            abort();
        if (rc == 0)
            check_round_trip(d);
        return 0;
    }
    dca_header hdr;
    hdr.msg_type = DCA_MSG_DATA;
    hdr.enc_type = DCA_ENC_CLEAR;
    hdr.data_len = static_cast<uint32_t>(payload.size());
    if (payload.size() <= DCA_DATA_MAX)
        dcaserver_extract_data(hdr, payload.data(), payload.size());
    // Drop what was queued for the appliances so memory stays flat, and
    // every so often the users the inputs stored.
    ferrow_update_queue_fini();
    ferrow_update_queue_init();
    static unsigned runs = 0;
    if (++runs % 1000 == 0)
        sqlite3_exec(g_trim, "DELETE FROM UserInfo WHERE user NOT LIKE 'stored-%';", nullptr,
            nullptr, nullptr);
    return 0;
}
