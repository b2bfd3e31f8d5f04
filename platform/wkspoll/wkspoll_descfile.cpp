// Workstation polling answered from a local description file. This back end
// serves tests and demonstrations only: it talks to no workstation.
//
// The file is read again at every connection, so a test may change it
// between polls. One fact per line, fields separated by blanks, "#" starts a
// comment line:
//   <address> registry-error <code>        the registry connection fails
//                                          with that Win32 code (decimal)
//   <address> hku <subkey>                 a subkey of HKEY_USERS (file order)
//   <address> sid <SID> <type> <DOMAIN> <name...>
//                                          the account of a SID there
//   <address> wmi-error <hresult>          the WMI connection fails (hex)
//   <address> console <DOMAIN\user>|-      Win32_ComputerSystem.UserName
//                                          ("-": null; no line: no object)
//   <address> explorer <user>|- <domain>|- <SID> [<LastUseTime>...]
//                                          an explorer.exe process, its
//                                          owner and the owner's profiles
// An address that has no line at all does not answer: the registry
// connection fails with 53, the WMI connection with 0x800706BA.
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/wkspoll/wkspoll.h"

namespace {

std::mutex g_path_lock;
std::string g_path;

struct desc_explorer {
    std::optional<std::string> user, domain;
    std::string sid;
    std::vector<std::string> times;
};

struct desc_host {
    bool known = false;
    std::optional<uint32_t> registry_error;
    std::optional<uint32_t> wmi_error;
    std::vector<std::string> hku;
    std::vector<std::pair<std::string, wkspoll_account>> sids;
    bool has_console = false;
    std::optional<std::string> console;
    std::vector<desc_explorer> explorers;
};

std::optional<std::string> dash(const std::string& s)
{
    if (s == "-")
        return std::nullopt;
    return s;
}

// What the file says about one address. false when the file cannot be read.
bool load_host(const std::string& host, desc_host* out)
{
    std::string path;
    {
        std::lock_guard<std::mutex> g(g_path_lock);
        path = g_path;
    }
    std::ifstream in(path);
    if (!in)
        return false;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string addr, what;
        if (!(ls >> addr >> what) || addr[0] == '#' || addr != host)
            continue;
        out->known = true;
        if (what == "registry-error") {
            uint32_t code = 0;
            ls >> code;
            out->registry_error = code;
        } else if (what == "wmi-error") {
            std::string hr;
            ls >> hr;
            out->wmi_error = static_cast<uint32_t>(strtoul(hr.c_str(), nullptr, 16));
        } else if (what == "hku") {
            std::string key;
            ls >> key;
            out->hku.push_back(key);
        } else if (what == "sid") {
            std::string sid, domain, name;
            wkspoll_account acct;
            ls >> sid >> acct.type >> acct.domain;
            std::getline(ls >> std::ws, acct.name);
            out->sids.emplace_back(sid, acct);
        } else if (what == "console") {
            std::string v;
            ls >> v;
            out->has_console = true;
            out->console = dash(v);
        } else if (what == "explorer") {
            desc_explorer e;
            std::string user, domain, t;
            ls >> user >> domain >> e.sid;
            e.user = dash(user);
            e.domain = dash(domain);
            while (ls >> t)
                e.times.push_back(t);
            out->explorers.push_back(e);
        }
    }
    return true;
}

int available(uint32_t* error)
{
    std::lock_guard<std::mutex> g(g_path_lock);
    if (g_path.empty()) {
        *error = WKSPOLL_ERROR_FILE_NOT_FOUND;
        return WKSPOLL_LOCAL;
    }
    return WKSPOLL_OK;
}

struct desc_reg : wkspoll_reg {
    desc_host host;
};

void reg_close(wkspoll_reg* r) { delete static_cast<desc_reg*>(r); }

int reg_connect(const std::string& host, const wkspoll_credentials&, wkspoll_reg** out, uint32_t* error)
{
    *out = nullptr;
    auto reg = std::make_unique<desc_reg>();
    reg->close = reg_close;
    if (!load_host(host, &reg->host)) {
        *error = WKSPOLL_ERROR_FILE_NOT_FOUND;
        return WKSPOLL_LOCAL;
    }
    if (!reg->host.known) {
        *error = WKSPOLL_ERROR_BAD_NETPATH;
        return WKSPOLL_REMOTE;
    }
    if (reg->host.registry_error) {
        *error = *reg->host.registry_error;
        return WKSPOLL_REMOTE;
    }
    *out = reg.release();
    return WKSPOLL_OK;
}

int reg_enum_key(wkspoll_reg* r, uint32_t index, std::string* name, uint32_t*)
{
    const desc_host& h = static_cast<desc_reg*>(r)->host;
    if (index >= h.hku.size())
        return 1;
    *name = h.hku[index];
    return WKSPOLL_OK;
}

int reg_lookup_sid(wkspoll_reg* r, const std::string& sid, wkspoll_account* acct, uint32_t* error)
{
    for (const auto& [s, a] : static_cast<desc_reg*>(r)->host.sids) {
        if (s == sid) {
            *acct = a;
            return WKSPOLL_OK;
        }
    }
    *error = WKSPOLL_ERROR_NONE_MAPPED;
    return WKSPOLL_REMOTE;
}

struct desc_wmi : wkspoll_wmi {
    desc_host host;
};

void wmi_close(wkspoll_wmi* w) { delete static_cast<desc_wmi*>(w); }

int wmi_connect(const std::string& host, const wkspoll_credentials* cred, wkspoll_wmi** out, uint32_t* hresult)
{
    *out = nullptr;
    auto w = std::make_unique<desc_wmi>();
    w->close = wmi_close;
    if (!load_host(host, &w->host)) {
        *hresult = 0x80070002;
        return WKSPOLL_LOCAL;
    }
    if (!w->host.known) {
        *hresult = WKSPOLL_HR_RPC_UNAVAILABLE;
        return WKSPOLL_REMOTE;
    }
    // A local-credentials error applies to connections with credentials
    // only, as on Windows.
    if (w->host.wmi_error && (cred != nullptr || *w->host.wmi_error != WKSPOLL_HR_WBEM_LOCAL_CREDENTIALS)) {
        *hresult = *w->host.wmi_error;
        return WKSPOLL_REMOTE;
    }
    *out = w.release();
    return WKSPOLL_OK;
}

int wmi_console_user(wkspoll_wmi* wp, std::optional<std::string>* username, uint32_t*)
{
    const desc_host& h = static_cast<desc_wmi*>(wp)->host;
    if (!h.has_console)
        return 1;
    *username = h.console;
    return WKSPOLL_OK;
}

std::string process_path(size_t i) { return "Win32_Process.Handle=\"" + std::to_string(1000 + i) + "\""; }

const desc_explorer* find_process(const desc_host& h, const std::string& path)
{
    for (size_t i = 0; i < h.explorers.size(); ++i) {
        if (process_path(i) == path)
            return &h.explorers[i];
    }
    return nullptr;
}

int wmi_explorer_paths(wkspoll_wmi* wp, std::vector<std::string>* paths, uint32_t*)
{
    const desc_host& h = static_cast<desc_wmi*>(wp)->host;
    paths->clear();
    for (size_t i = 0; i < h.explorers.size(); ++i)
        paths->push_back(process_path(i));
    return WKSPOLL_OK;
}

int wmi_get_owner(wkspoll_wmi* wp, const std::string& path, std::optional<std::string>* user,
                  std::optional<std::string>* domain, uint32_t* hresult)
{
    const desc_explorer* e = find_process(static_cast<desc_wmi*>(wp)->host, path);
    if (e == nullptr) {
        *hresult = WKSPOLL_HR_WBEM_FAILED;
        return WKSPOLL_REMOTE;
    }
    *user = e->user;
    *domain = e->domain;
    return WKSPOLL_OK;
}

int wmi_get_owner_sid(wkspoll_wmi* wp, const std::string& path, std::string* sid, uint32_t* hresult)
{
    const desc_explorer* e = find_process(static_cast<desc_wmi*>(wp)->host, path);
    if (e == nullptr) {
        *hresult = WKSPOLL_HR_WBEM_FAILED;
        return WKSPOLL_REMOTE;
    }
    *sid = e->sid;
    return WKSPOLL_OK;
}

int wmi_profile_last_use(wkspoll_wmi* wp, const std::string& sid, std::vector<std::string>* times, uint32_t*)
{
    times->clear();
    for (const desc_explorer& e : static_cast<desc_wmi*>(wp)->host.explorers) {
        if (e.sid == sid) {
            *times = e.times;
            break;
        }
    }
    return WKSPOLL_OK;
}

const wkspoll_backend g_descfile = {
    "descfile",      available,         available,        reg_connect,        reg_enum_key,
    reg_lookup_sid,  wmi_connect,       wmi_console_user, wmi_explorer_paths,
    wmi_get_owner,   wmi_get_owner_sid, wmi_profile_last_use,
};

}  // namespace

const wkspoll_backend& wkspoll_descfile_backend() { return g_descfile; }

void wkspoll_descfile_set_path(const std::string& path)
{
    std::lock_guard<std::mutex> g(g_path_lock);
    g_path = path;
}
