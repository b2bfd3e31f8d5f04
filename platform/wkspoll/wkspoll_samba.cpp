// Workstation polling through Samba's client tools and impacket:
//   registry: "net rpc registry enumerate HKU" (connect = one enumeration,
//             whose subkey names are kept) and "rpcclient -c lookupsids"
//             for each SID, both against the workstation;
//   WMI:      a helper process per connection, /usr/bin/python3 running the
//             script below with impacket's DCOM/WMI client, one request and
//             one answer per line.
// Credentials reach the tools as an authentication file on descriptor 3 (an
// anonymous memory file) and the WMI helper on its standard input; they
// never appear on a command line. Every tool runs under a deadline and is
// killed when it overruns, so a silent workstation holds a thread for
// seconds, not minutes.
#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/wkspoll/wkspoll.h"
#include "platform/wkspoll/wkspoll_exec.h"

namespace {

// Full paths are used because the child is started without a PATH search.
constexpr const char* NET_TOOL = "/usr/bin/net";
constexpr const char* RPCCLIENT_TOOL = "/usr/bin/rpcclient";
constexpr const char* PYTHON = "/usr/bin/python3";

// The tools give up on a silent host after about 5 s; these only catch a
// tool that hangs.
constexpr int TOOL_DEADLINE_MS = 20000;
// The connect deadline covers the helper's start, its impacket import and the DCOM login, so it is
// longer than the per-request deadline.
constexpr int WMI_CONNECT_DEADLINE_MS = 15000;
constexpr int WMI_REQUEST_DEADLINE_MS = 12000;
// Passed to the helper as its first argument, where it becomes the default socket time-out.
constexpr int WMI_SOCKET_TIMEOUT_SEC = 5;
// Returned when the credentials cannot be written into the authentication file.
constexpr uint32_t ERROR_INVALID_PARAMETER = 87;

// The WMI helper. Requests and answers are tab-separated lines; every text
// field is hex-encoded UTF-8, "-" stands for an absent value.
//   connect <host> <user> <domain> <password>  -> ok | err <hresult> <text>
//   console                 -> ok <UserName> | none | err ...
//   explorer                -> ok <path>... | err ...
//   owner <path>            -> ok <User> <Domain> | err ...
//   ownersid <path>         -> ok <Sid> | err ...
//   profiles <sid>          -> ok <LastUseTime>... | err ...
constexpr const char* WMI_HELPER = R"PY(
import sys, socket, binascii
def h(s):
    return '-' if s is None else binascii.hexlify(str(s).encode('utf-8')).decode()
def u(x):
    return None if x == '-' else binascii.unhexlify(x).decode('utf-8')
def out(*f):
    sys.stdout.write('\t'.join(f) + '\n'); sys.stdout.flush()
def hresult(e):
    code = None
    try:
        code = e.get_error_code()
    except Exception:
        code = getattr(e, 'error_code', None)
    if isinstance(code, int) and code:
        code &= 0xffffffff
        if code >> 16 == 0x8004 or code >> 16 == 0x8007 or code >> 16 == 0x8000:
            return code
        if code == 0xc000006d or code == 0xc000006a or code == 0xc0000064:
            return 0x8007052e
        if code == 0xc0000022 or code == 5:
            return 0x80070005
        if code < 0x10000:
            return 0x80070000 | code
    m = str(e).lower()
    if 'access_denied' in m or 'access denied' in m:
        return 0x80070005
    if 'logon_failure' in m:
        return 0x8007052e
    if 'timed out' in m:
        return 0x800705b4
    return 0x800706ba
def fail(e):
    out('err', '%08x' % hresult(e), h(str(e)))
def rows(svc, wql):
    it = svc.ExecQuery(wql, lFlags=0x20)
    res = []
    while True:
        try:
            o = it.Next(5000, 1)[0]
        except Exception as e:
            if 'S_FALSE' in str(e):
                break
            raise
        res.append(o)
    try:
        it.RemRelease()
    except Exception:
        pass
    return res
try:
    from impacket.dcerpc.v5.dcomrt import DCOMConnection
    from impacket.dcerpc.v5.dcom import wmi
    from impacket.dcerpc.v5.dtypes import NULL
except Exception as e:
    out('err', '80004005', h('impacket: %s' % e)); sys.exit(0)
socket.setdefaulttimeout(int(sys.argv[1]))
dcom = None
svc = None
for line in sys.stdin:
    f = line.rstrip('\n').split('\t')
    try:
        if f[0] == 'connect':
            host, user, dom, pw = (u(x) for x in f[1:5])
            dcom = DCOMConnection(host, user or '', pw or '', dom or '', '', '', oxidResolver=True)
            i = dcom.CoCreateInstanceEx(wmi.CLSID_WbemLevel1Login, wmi.IID_IWbemLevel1Login)
            login = wmi.IWbemLevel1Login(i)
            svc = login.NTLMLogin('//./root/cimv2', NULL, NULL)
            login.RemRelease()
            out('ok')
        elif f[0] == 'console':
            r = rows(svc, 'SELECT UserName FROM Win32_ComputerSystem')
            if not r:
                out('none')
            else:
                out('ok', h(r[0].getProperties()['UserName']['value']))
        elif f[0] == 'explorer':
            paths = []
            for o in rows(svc, "SELECT Handle, __PATH FROM Win32_Process WHERE Name = 'explorer.exe'"):
                p = o.getProperties()
                if '__PATH' in p and p['__PATH']['value']:
                    paths.append(p['__PATH']['value'])
                else:
                    paths.append('Win32_Process.Handle="%s"' % p['Handle']['value'])
            out('ok', *[h(p) for p in paths])
        elif f[0] == 'owner':
            p = svc.ExecMethod(u(f[1]), 'GetOwner').getProperties()
            user = p.get('User', {}).get('value')
            dom = p.get('Domain', {}).get('value')
            out('ok', h(user), h(dom))
        elif f[0] == 'ownersid':
            p = svc.ExecMethod(u(f[1]), 'GetOwnerSid').getProperties()
            out('ok', h(p.get('Sid', {}).get('value')))
        elif f[0] == 'profiles':
            r = rows(svc, "SELECT LastUseTime FROM Win32_UserProfile WHERE SID = '%s'" % u(f[1]))
            out('ok', *[h(o.getProperties()['LastUseTime']['value']) for o in r])
        else:
            out('err', '80070057', h('unknown request'))
    except Exception as e:
        fail(e)
if dcom is not None:
    try:
        dcom.disconnect()
    except Exception:
        pass
)PY";

// ---- common ----

bool valid_host(const std::string& host)
{
    // Only dotted IPv4 text passes. A host name, an IPv6 address or anything starting with "-"
    // never reaches a tool's command line.
    in_addr a;
    return inet_pton(AF_INET, host.c_str(), &a) == 1;
}

// Only what a SID text can hold, so it is safe inside a command string or
// a WQL literal.
bool valid_sid_text(const std::string& sid)
{
    // After the "S-" prefix only digits, "-", "x" and upper-case A to F are allowed, with four
    // characters at least. For example, "S-1-5-21-10-20-30-1001" passes, and "S-1-5'" fails on the
    // quote.
    if (sid.size() < 4 || sid.compare(0, 2, "S-") != 0)
        return false;
    for (size_t i = 2; i < sid.size(); ++i) {
        char c = sid[i];
        if (!(c == '-' || (c >= '0' && c <= '9') || c == 'x' || (c >= 'A' && c <= 'F')))
            return false;
    }
    return true;
}

void split_user(const wkspoll_credentials& cred, std::string* user, std::string* domain)
{
    // The text is split at the first backslash: "DOM\jo" gives domain "DOM" and user "jo". Without
    // a backslash the domain is empty, and an absent user gives two empty strings.
    std::string full = cred.user.value_or("");
    size_t bs = full.find('\\');
    if (bs == std::string::npos) {
        *user = full;
        domain->clear();
    } else {
        *domain = full.substr(0, bs);
        *user = full.substr(bs + 1);
    }
}

bool has_newline(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

// The Samba authentication file. false when a value cannot be written in
// it (line breaks).
bool auth_file(const wkspoll_credentials& cred, std::string* text)
{
    std::string user, domain;
    split_user(cred, &user, &domain);
    std::string password = cred.password.value_or("");
    // A line break would start a new key line in the file, so such values are refused rather than
    // written.
    if (has_newline(user) || has_newline(domain) || has_newline(password))
        return false;
    *text = "username = " + user + "\npassword = " + password + "\n";
    // The domain line is left out when the domain is empty, as for a plain "jo".
    if (!domain.empty())
        *text += "domain = " + domain + "\n";
    return true;
}

struct status_map {
    const char* text;
    uint32_t code;
};

// NT status names the tools print, to the Win32 codes a Windows client sees.
uint32_t error_from_tool_output(const std::string& text)
{
    // Entries are searched in table order, and the first one found anywhere in the text wins.
    // Output that matches none of them counts as BAD_NETPATH.
    static const status_map map[] = {
        {"NT_STATUS_LOGON_FAILURE", WKSPOLL_ERROR_LOGON_FAILURE},
        {"NT_STATUS_WRONG_PASSWORD", WKSPOLL_ERROR_LOGON_FAILURE},
        {"NT_STATUS_NO_SUCH_USER", WKSPOLL_ERROR_LOGON_FAILURE},
        {"NT_STATUS_ACCOUNT_DISABLED", 1331},
        {"NT_STATUS_ACCOUNT_LOCKED_OUT", 1909},
        {"NT_STATUS_PASSWORD_EXPIRED", 1330},
        {"NT_STATUS_ACCESS_DENIED", WKSPOLL_ERROR_ACCESS_DENIED},
        {"NT_STATUS_CONNECTION_REFUSED", WKSPOLL_ERROR_CONNECTION_REFUSED},
        {"NT_STATUS_HOST_UNREACHABLE", WKSPOLL_ERROR_HOST_UNREACHABLE},
        {"NT_STATUS_NETWORK_UNREACHABLE", WKSPOLL_ERROR_NETWORK_UNREACHABLE},
        {"NT_STATUS_IO_TIMEOUT", WKSPOLL_ERROR_SEM_TIMEOUT},
        {"NT_STATUS_CONNECTION_RESET", 64},
        {"NT_STATUS_CONNECTION_DISCONNECTED", 64},
        {"NT_STATUS_BAD_NETWORK_NAME", 67},
        {"NT_STATUS_NONE_MAPPED", WKSPOLL_ERROR_NONE_MAPPED},
        {"NT_STATUS_INVALID_SID", 1337},
    };
    for (const status_map& m : map) {
        if (text.find(m.text) != std::string::npos)
            return m.code;
    }
    return WKSPOLL_ERROR_BAD_NETPATH;
}

// Runs a Samba tool with the credentials; maps the outcome. 0 with *out,
// or WKSPOLL_REMOTE / WKSPOLL_LOCAL with *error.
int run_tool(std::vector<std::string> argv, const wkspoll_credentials& cred, std::string* out,
             uint32_t* error)
{
    // argv is a copy so the option can go right after the program path, for example {net,
    // --authentication-file=/dev/fd/3, rpc, ...}. With neither a user nor a password, "-N" is
    // passed instead and there is no secret descriptor.
    std::string secret;
    if (!cred.user && !cred.password) {
        argv.insert(argv.begin() + 1, "-N");
    } else {
        if (!auth_file(cred, &secret)) {
            *error = ERROR_INVALID_PARAMETER;
            return WKSPOLL_LOCAL;
        }
        argv.insert(argv.begin() + 1, "--authentication-file=/dev/fd/3");
    }
    std::string err;
    int spawn_errno = 0;
    int rc = wkspoll_run(argv, secret, TOOL_DEADLINE_MS, out, &err, &spawn_errno);
    // Start failures are local: a missing tool (ENOENT) becomes FILE_NOT_FOUND, and other errno
    // values pass through unchanged. A deadline kill counts as a remote time-out.
    if (rc == -2) {
        *error = spawn_errno == ENOENT ? WKSPOLL_ERROR_FILE_NOT_FOUND : static_cast<uint32_t>(spawn_errno);
        return WKSPOLL_LOCAL;
    }
    if (rc == -1) {
        *error = WKSPOLL_ERROR_SEM_TIMEOUT;
        return WKSPOLL_REMOTE;
    }
    if (rc != 0) {
        *error = error_from_tool_output(err + "\n" + *out);
        return WKSPOLL_REMOTE;
    }
    return WKSPOLL_OK;
}

// ---- registry ----

struct samba_reg : wkspoll_reg {
    std::string host;
    wkspoll_credentials cred;
    std::vector<std::string> keys;
};

void reg_close(wkspoll_reg* r) { delete static_cast<samba_reg*>(r); }

int reg_available(uint32_t* error)
{
    if (access(NET_TOOL, X_OK) != 0 || access(RPCCLIENT_TOOL, X_OK) != 0) {
        *error = WKSPOLL_ERROR_FILE_NOT_FOUND;
        return WKSPOLL_LOCAL;
    }
    return WKSPOLL_OK;
}

int reg_connect(const std::string& host, const wkspoll_credentials& cred, wkspoll_reg** out, uint32_t* error)
{
    *out = nullptr;
    if (!valid_host(host)) {
        *error = WKSPOLL_ERROR_BAD_NETPATH;
        return WKSPOLL_REMOTE;
    }
    std::string text;
    // Connecting runs the whole enumeration once. reg_enum_key only reads the names kept here, so
    // a subkey added later is seen only by a new connection.
    int rc = run_tool({NET_TOOL, "rpc", "registry", "enumerate", "HKU", "-S", host}, cred, &text, error);
    if (rc != WKSPOLL_OK)
        return rc;
    auto* reg = new samba_reg;
    reg->close = reg_close;
    reg->host = host;
    // The credentials are kept for the rpcclient run done for each SID.
    reg->cred = cred;
    // "Keyname   = <name>" per subkey, in enumeration order (values of
    // the key itself, if any, come as "Valuename" lines).
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        // A last line without a newline is still taken.
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (line.compare(0, 7, "Keyname") != 0)
            continue;
        // For example, "Keyname   = S-1-5-21-10-20-30-1001" yields the text after "= ".
        size_t eq = line.find("= ");
        if (eq != std::string::npos)
            reg->keys.push_back(line.substr(eq + 2));
    }
    *out = reg;
    return WKSPOLL_OK;
}

int reg_enum_key(wkspoll_reg* r, uint32_t index, std::string* name, uint32_t*)
{
    auto* reg = static_cast<samba_reg*>(r);
    // An index past the last name returns 1, which ends the enumeration.
    if (index >= reg->keys.size())
        return 1;
    *name = reg->keys[index];
    return WKSPOLL_OK;
}

int reg_lookup_sid(wkspoll_reg* r, const std::string& sid, wkspoll_account* acct, uint32_t* error)
{
    auto* reg = static_cast<samba_reg*>(r);
    // The SID is checked before it becomes part of the "-c" command string. A malformed SID fails
    // without running any tool.
    if (!valid_sid_text(sid)) {
        *error = 1337;  // invalid SID
        return WKSPOLL_REMOTE;
    }
    std::string text;
    int rc = run_tool({RPCCLIENT_TOOL, "-c", "lookupsids " + sid, reg->host}, reg->cred, &text, error);
    if (rc != WKSPOLL_OK)
        return rc;
    // "<sid> <DOMAIN>\<name> (<type>)"
    std::string prefix = sid + " ";
    size_t at = text.find(prefix);
    // The tool succeeded but printed no line for this SID, so its text is mapped like an error,
    // giving BAD_NETPATH when no status name appears.
    if (at == std::string::npos) {
        *error = error_from_tool_output(text);
        return WKSPOLL_REMOTE;
    }
    size_t end = text.find('\n', at);
    // Takes the rest of the line after "<sid> ". For "S-1-5-21-10-20-30-1001 DOM\jo (1)" that is
    // "DOM\jo (1)", which gives domain "DOM", name "jo" and type 1. The backslash must come before
    // the last " (".
    std::string line = text.substr(at + prefix.size(), end == std::string::npos ? std::string::npos : end - at - prefix.size());
    size_t open = line.rfind(" (");
    size_t bs = line.find('\\');
    if (open == std::string::npos || bs == std::string::npos || bs > open) {
        *error = WKSPOLL_ERROR_NONE_MAPPED;
        return WKSPOLL_REMOTE;
    }
    acct->domain = line.substr(0, bs);
    acct->name = line.substr(bs + 1, open - bs - 1);
    acct->type = atoi(line.c_str() + open + 2);
    return WKSPOLL_OK;
}

// ---- WMI ----

std::string hex(const std::optional<std::string>& s)
{
    // An absent value becomes "-", which hex output never equals, while an empty string becomes an
    // empty field; "jo" becomes "6a6f".
    if (!s)
        return "-";
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : *s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::optional<std::string> unhex(const std::string& s)
{
    if (s == "-")
        return std::nullopt;
    std::string out;
    auto val = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        return -1;
    };
    // Only lower-case digits, as printed by the helper's hexlify, are accepted. A bad digit gives
    // nullopt, and an odd last character is ignored.
    for (size_t i = 0; i + 1 < s.size(); i += 2) {
        int a = val(s[i]), b = val(s[i + 1]);
        if (a < 0 || b < 0)
            return std::nullopt;
        out += static_cast<char>(a << 4 | b);
    }
    return out;
}

std::vector<std::string> split_tabs(const std::string& line)
{
    // The result is never empty: "" gives {""}, and "ok\t" gives {"ok", ""}, so wmi_request can
    // always read f[0].
    std::vector<std::string> f;
    size_t pos = 0;
    for (;;) {
        size_t tab = line.find('\t', pos);
        f.push_back(line.substr(pos, tab == std::string::npos ? std::string::npos : tab - pos));
        if (tab == std::string::npos)
            break;
        pos = tab + 1;
    }
    return f;
}

struct samba_wmi : wkspoll_wmi {
    // Closing the connection destroys helper, whose destructor kills and reaps the Python process.
    wkspoll_child helper;
};

void wmi_close(wkspoll_wmi* w) { delete static_cast<samba_wmi*>(w); }

// One request and its answer. 0 with the answer's fields after "ok" (or the
// single field "none"), WKSPOLL_REMOTE with *hresult.
int wmi_request(samba_wmi* w, const std::string& request, int deadline_ms, std::vector<std::string>* fields,
                uint32_t* hresult)
{
    std::string line;
    // A failed write or a missing answer leaves the helper in an unknown state, so it is killed.
    // Every later request on this connection then fails at write_input with the same time-out.
    if (!w->helper.write_input(request + "\n") || !w->helper.read_line(&line, deadline_ms)) {
        w->helper.kill_now();
        *hresult = WKSPOLL_HR_TIMEOUT;
        return WKSPOLL_REMOTE;
    }
    std::vector<std::string> f = split_tabs(line);
    // Any other first field, such as "err" or an empty line, is a remote error.
    if (f[0] == "ok" || f[0] == "none") {
        if (f[0] == "none")
            *fields = {"none"};
        else
            fields->assign(f.begin() + 1, f.end());
        return WKSPOLL_OK;
    }
    *hresult = f.size() > 1 ? static_cast<uint32_t>(strtoul(f[1].c_str(), nullptr, 16)) : WKSPOLL_HR_WBEM_FAILED;
    return WKSPOLL_REMOTE;
}

// The probe runs once per process, and its result, success or not, is reused by every later call.
std::once_flag g_wmi_probe_once;
int g_wmi_probe_result = WKSPOLL_LOCAL;

int wmi_available(uint32_t* error)
{
    std::call_once(g_wmi_probe_once, [] {
        // A missing interpreter leaves the result at WKSPOLL_LOCAL without running anything.
        if (access(PYTHON, X_OK) != 0)
            return;
        std::string out, err;
        int spawn_errno = 0;
        int rc = wkspoll_run({PYTHON, "-c", "import impacket.dcerpc.v5.dcom.wmi"}, "", TOOL_DEADLINE_MS, &out,
                             &err, &spawn_errno);
        if (rc == 0)
            g_wmi_probe_result = WKSPOLL_OK;
    });
    if (g_wmi_probe_result != WKSPOLL_OK)
        *error = WKSPOLL_ERROR_FILE_NOT_FOUND;
    return g_wmi_probe_result;
}

int wmi_connect(const std::string& host, const wkspoll_credentials* cred, wkspoll_wmi** out, uint32_t* hresult)
{
    *out = nullptr;
    if (!valid_host(host)) {
        *hresult = WKSPOLL_HR_RPC_UNAVAILABLE;
        return WKSPOLL_REMOTE;
    }
    auto w = std::make_unique<samba_wmi>();
    w->close = wmi_close;
    // The script itself is the -c argument and holds no secret, and no descriptor 3 is passed. The
    // credentials travel on standard input in the connect request.
    int e = w->helper.spawn({PYTHON, "-c", WMI_HELPER, std::to_string(WMI_SOCKET_TIMEOUT_SEC)});
    if (e != 0) {
        *hresult = 0x80070000u | static_cast<uint32_t>(e);
        return WKSPOLL_LOCAL;
    }
    std::string user, domain;
    std::optional<std::string> password;
    // Without credentials, user and domain are empty and the password is absent ("-"); the helper
    // turns both into empty strings.
    if (cred != nullptr) {
        split_user(*cred, &user, &domain);
        password = cred->password;
    }
    // Hex encoding keeps tabs and line breaks inside values from splitting the request line.
    std::string request = "connect\t" + hex(host) + "\t" + hex(user) + "\t" + hex(domain) + "\t" + hex(password);
    std::vector<std::string> fields;
    int rc = wmi_request(w.get(), request, WMI_CONNECT_DEADLINE_MS, &fields, hresult);
    // On failure w is destroyed when this returns, which kills the helper.
    if (rc != WKSPOLL_OK)
        return rc;
    *out = w.release();
    return WKSPOLL_OK;
}

int wmi_console_user(wkspoll_wmi* wp, std::optional<std::string>* username, uint32_t* hresult)
{
    std::vector<std::string> f;
    int rc = wmi_request(static_cast<samba_wmi*>(wp), "console", WMI_REQUEST_DEADLINE_MS, &f, hresult);
    if (rc != WKSPOLL_OK)
        return rc;
    // A lone "none" means the query returned no Win32_ComputerSystem object, reported as 1. An "ok
    // -" answer gives a null user name.
    if (f.size() == 1 && f[0] == "none")
        return 1;
    *username = f.empty() ? std::nullopt : unhex(f[0]);
    return WKSPOLL_OK;
}

int wmi_explorer_paths(wkspoll_wmi* wp, std::vector<std::string>* paths, uint32_t* hresult)
{
    std::vector<std::string> f;
    int rc = wmi_request(static_cast<samba_wmi*>(wp), "explorer", WMI_REQUEST_DEADLINE_MS, &f, hresult);
    if (rc != WKSPOLL_OK)
        return rc;
    paths->clear();
    // Fields that do not decode, "-" among them, are dropped.
    for (const std::string& x : f) {
        if (std::optional<std::string> p = unhex(x))
            paths->push_back(*p);
    }
    return WKSPOLL_OK;
}

int wmi_get_owner(wkspoll_wmi* wp, const std::string& path, std::optional<std::string>* user,
                  std::optional<std::string>* domain, uint32_t* hresult)
{
    std::vector<std::string> f;
    int rc = wmi_request(static_cast<samba_wmi*>(wp), "owner\t" + hex(path), WMI_REQUEST_DEADLINE_MS, &f, hresult);
    // Missing fields, or "-", give null user or domain values rather than an error.
    if (rc != WKSPOLL_OK)
        return rc;
    *user = f.size() > 0 ? unhex(f[0]) : std::nullopt;
    *domain = f.size() > 1 ? unhex(f[1]) : std::nullopt;
    return WKSPOLL_OK;
}

int wmi_get_owner_sid(wkspoll_wmi* wp, const std::string& path, std::string* sid, uint32_t* hresult)
{
    std::vector<std::string> f;
    int rc = wmi_request(static_cast<samba_wmi*>(wp), "ownersid\t" + hex(path), WMI_REQUEST_DEADLINE_MS, &f,
                         hresult);
    if (rc != WKSPOLL_OK)
        return rc;
    // An absent SID ("-" or no field at all) is treated as a WMI failure, whereas owner names may
    // be null.
    std::optional<std::string> s = f.empty() ? std::nullopt : unhex(f[0]);
    if (!s) {
        *hresult = WKSPOLL_HR_WBEM_FAILED;
        return WKSPOLL_REMOTE;
    }
    *sid = *s;
    return WKSPOLL_OK;
}

int wmi_profile_last_use(wkspoll_wmi* wp, const std::string& sid, std::vector<std::string>* times,
                         uint32_t* hresult)
{
    // The helper puts the SID inside a quoted WQL literal, so only SID characters are let through.
    if (!valid_sid_text(sid)) {
        *hresult = WKSPOLL_HR_WBEM_FAILED;
        return WKSPOLL_REMOTE;
    }
    std::vector<std::string> f;
    int rc = wmi_request(static_cast<samba_wmi*>(wp), "profiles\t" + hex(sid), WMI_REQUEST_DEADLINE_MS, &f,
                         hresult);
    if (rc != WKSPOLL_OK)
        return rc;
    times->clear();
    // An absent LastUseTime becomes an empty string, so there is one entry for each profile row.
    for (const std::string& x : f)
        times->push_back(unhex(x).value_or(""));
    return WKSPOLL_OK;
}

// The registry and WMI sides are probed separately: reg_available checks net and rpcclient, and
// wmi_available checks python3 with impacket.
const wkspoll_backend g_samba = {
    "samba",          reg_available,    wmi_available,      reg_connect,   reg_enum_key,
    reg_lookup_sid,   wmi_connect,      wmi_console_user,   wmi_explorer_paths,
    wmi_get_owner,    wmi_get_owner_sid, wmi_profile_last_use,
};

}  // namespace

const wkspoll_backend& wkspoll_samba_backend() { return g_samba; }
