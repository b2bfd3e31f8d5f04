// appliance_sim: poses as a firewall appliance towards a zirk service.
// Listens for the datagrams the service sends to an appliance, prints one
// line per datagram, and sends the appliance requests. See --help.
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "service/appliance/sso_message.h"
#include "service/core/strutil.h"
#include <arpa/inet.h>

namespace {

// Printed for -h or --help only. The request names and codes listed here must match the ones
// build_request accepts.
const char USAGE[] = "Usage: appliance_sim [options]\n"
                     "\n"
                     "Poses as a firewall appliance towards a zirk service: listens for what the\n"
                     "service sends an appliance (logon and logout updates, heartbeats, active\n"
                     "replies), prints one line per datagram, and sends appliance requests to\n"
                     "the service's request port.\n"
                     "\n"
                     "Options:\n"
                     "  -b, --bind ADDR          local IPv4 address to listen on and send from\n"
                     "                           (default 127.0.0.1). The service answers only\n"
                     "                           requests whose source address is listed in its\n"
                     "                           ferrow-list.ini: bind that address.\n"
                     "  -p, --port N             local UDP port, the appliance port of the list\n"
                     "                           (default 6060; 0 picks a free port, shown on\n"
                     "                           standard error)\n"
                     "  -s, --service HOST:PORT  the service's request address\n"
                     "                           (default 127.0.0.1:6677)\n"
                     "      --send REQUEST       send a request once listening; repeat for more,\n"
                     "                           they go out in order:\n"
                     "                             is-active | 102      become the active source\n"
                     "                             live-nack | 104      not wanted (state 0)\n"
                     "                             live-off  | 105      passive source (state 1)\n"
                     "                             get-all   | 12       send me every user\n"
                     "                             poll:ADDR | 11:ADDR  who is logged on at ADDR?\n"
                     "                             logout:LIST | 13:LIST  these addresses logged\n"
                     "                                 out; LIST is 10.1.1.5,10.1.1.6 (quoted for\n"
                     "                                 the service unless already quoted)\n"
                     "                             CODE                 any other code, header\n"
                     "                                 only (103 shows that it is refused)\n"
                     "  -n, --count N            exit after N datagrams (0: send, then exit)\n"
                     "  -t, --timeout SEC        exit after SEC seconds (fractions allowed)\n"
                     "      --json               one JSON object per line instead of text\n"
                     "      --hex                add each datagram's bytes in hex\n"
                     "  -h, --help               this text\n"
                     "\n"
                     "Without --count and --timeout it runs until interrupted.\n"
                     "Requests sent are reported on standard error, datagrams on standard output.\n"
                     "\n"
                     "Exit status: 0 done (count reached, or time-out without --count),\n"
                     "1 usage or socket error, 2 time-out before the count was reached.\n"
                     "\n"
                     "Example: an appliance at 127.0.0.2 that asks to be served and waits for\n"
                     "the active reply:\n"
                     "  appliance_sim -b 127.0.0.2 -p 6060 --send is-active -n 1 -t 5\n";

// Defaults used when an option is absent. Both -1 values mean no limit, while a count of 0 means
// send the requests and exit at once.
struct options {
    std::string bind_addr = "127.0.0.1";
    uint16_t port = 6060;
    std::string service_host = "127.0.0.1";
    uint16_t service_port = 6677;
    std::vector<std::string> requests;
    long count = -1; // -1: no limit
    double timeout = -1; // seconds; -1: none
    bool json = false;
    bool hex = false;
};

// Accepts only whole decimal text from 0 to 65535. For "6060x" end stops at 'x' and the port is
// rejected. 0 is allowed, so bind picks a free port.
bool parse_port(const char* s, uint16_t* out)
{
    char* end = nullptr;
    errno = 0;
    long v = strtol(s, &end, 10);
    if (errno != 0 || end == s || *end != '\0' || v < 0 || v > 65535)
        return false;
    *out = static_cast<uint16_t>(v);
    return true;
}

// Returns 1 in every case, so callers can return its result as the exit status. A null arg leaves
// out the ": arg" part.
int usage_error(const char* what, const char* arg)
{
    fprintf(stderr, "appliance_sim: %s%s%s\nTry 'appliance_sim --help'.\n", what, arg ? ": " : "",
        arg ? arg : "");
    return 1;
}

// Returns -1 to go on, otherwise the exit status.
int parse_args(int argc, char** argv, options* o)
{
    // Options are read left to right and a later one overwrites an earlier one, except --send,
    // which appends.
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // Takes the next argument as the option's value and advances i so the loop does not read
        // it again. Returns false when the option is the last argument.
        auto value = [&](const char** out) {
            if (i + 1 >= argc)
                return false;
            *out = argv[++i];
            return true;
        };
        const char* v = nullptr;
        if (a == "-h" || a == "--help") {
            fputs(USAGE, stdout);
            return 0;
        } else if (a == "--json") {
            o->json = true;
        } else if (a == "--hex") {
            o->hex = true;
        } else if (a == "-b" || a == "--bind") {
            if (!value(&v))
                return usage_error("missing address after", a.c_str());
            o->bind_addr = v;
        } else if (a == "-p" || a == "--port") {
            // When the value is missing, v is still null and the message is printed without an
            // argument.
            if (!value(&v) || !parse_port(v, &o->port))
                return usage_error("bad port", v);
        } else if (a == "-s" || a == "--service") {
            if (!value(&v))
                return usage_error("missing HOST:PORT after", a.c_str());
            std::string s = v;
            size_t colon = s.rfind(':');
            if (colon == std::string::npos || colon == 0
                || !parse_port(s.c_str() + colon + 1, &o->service_port))
                return usage_error("bad service address (HOST:PORT)", v);
            o->service_host = s.substr(0, colon);
        } else if (a == "--send") {
            if (!value(&v))
                return usage_error("missing request after", a.c_str());
            o->requests.push_back(v);
        } else if (a == "-n" || a == "--count") {
            char* end = nullptr;
            // The comma expression stores the number first, then rejects trailing text, an empty
            // value or a negative count.
            if (!value(&v)
                || (o->count = strtol(v, &end, 10), *end != '\0' || end == v || o->count < 0))
                return usage_error("bad count", v);
        } else if (a == "-t" || a == "--timeout") {
            char* end = nullptr;
            if (!value(&v)
                || (o->timeout = strtod(v, &end), *end != '\0' || end == v || o->timeout < 0))
                return usage_error("bad time-out", v);
        } else {
            return usage_error("unknown option", a.c_str());
        }
    }
    return -1;
}

// "10.1.1.5,10.1.1.6" -> "'10.1.1.5','10.1.1.6'"; quoted text stays.
std::string quote_list(const std::string& list)
{
    // Any single quote means the list is taken as already quoted and passed through unchanged.
    if (list.find('\'') != std::string::npos)
        return list;
    std::string out;
    size_t start = 0;
    // Using <= lets the item after the last comma be handled. For "a,b" the first pass takes "a"
    // and sets start to 2; the second finds no comma, takes "b", and sets start to 4, which ends
    // the loop. A trailing comma yields an empty quoted item.
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        if (comma == std::string::npos)
            comma = list.size();
        std::string item(str_trim(std::string_view(list).substr(start, comma - start)));
        if (!out.empty())
            out += ',';
        out += "'" + item + "'";
        start = comma + 1;
    }
    return out;
}

// A request text of --send as a datagram. Returns its length or -1.
int build_request(const std::string& req, uint8_t* out, size_t size)
{
    std::string name = req;
    std::string arg;
    size_t colon = req.find(':');
    if (colon != std::string::npos) {
        name = req.substr(0, colon);
        arg = req.substr(colon + 1);
    }
    // Appends a terminating NUL to the payload only while the text is shorter than 255 bytes.
    auto with_nul = [](std::string s) {
        if (s.size() < 255)
            s.push_back('\0');
        return s;
    };
    // Named requests take the same path as their codes. Any argument given to them is ignored.
    if (name == "is-active" || name == "102")
        return sso_message_encode_request(SSO_MSG_IS_ACTIVE, 0, "", out, size);
    if (name == "live-nack" || name == "104")
        return sso_message_encode_request(SSO_MSG_LIVE_NACK, 0, "", out, size);
    if (name == "live-off" || name == "105")
        return sso_message_encode_request(SSO_MSG_LIVE_OFF, 0, "", out, size);
    if (name == "get-all" || name == "12")
        return sso_message_encode_request(SSO_MSG_GETALLUSERS, 0, "", out, size);
    if (name == "poll" || name == "11") {
        if (arg.empty())
            return -1;
        return sso_message_encode_request(
            SSO_MSG_WRKSTPOLL, SSO_ITEM_REQ_WRKST_IP, with_nul(arg), out, size);
    }
    if (name == "logout" || name == "13") {
        if (arg.empty())
            return -1;
        return sso_message_encode_request(
            SSO_MSG_LOGOUT_REQ, SSO_ITEM_REQ_ADDRESS_LIST, with_nul(quote_list(arg)), out, size);
    }
    // Any other request must be a bare number from 0 to 255 with no argument, sent as a
    // header-only datagram. "103" passes, "abc" and "300" return -1.
    char* end = nullptr;
    long code = strtol(name.c_str(), &end, 10);
    if (end == name.c_str() || *end != '\0' || code < 0 || code > 255 || !arg.empty())
        return -1;
    return sso_message_encode_request(static_cast<uint8_t>(code), 0, "", out, size);
}

// Writes two lowercase digits per byte, high nibble first: 0xA5 becomes "a5".
std::string hex_of(const uint8_t* p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(2 * n);
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// Text for a JSON string or a quoted human field: escapes, and invalid UTF-8
// replaced.
std::string quoted(const std::string& raw)
{
    std::string s = utf8_valid(raw) ? raw : utf16_to_utf8(utf8_to_utf16(raw));
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// One output line for a datagram.
std::string describe(const uint8_t* d, size_t n, const std::string& from, bool json, bool hex)
{
    // Each value is already in JSON form: strings quoted, numbers bare. Text mode strips the
    // quotes again from the first fields.
    std::vector<std::pair<std::string, std::string>> f; // name, JSON value
    f.emplace_back("from", quoted(from));
    // An empty datagram is reported as code 0 with type "empty".
    uint8_t code = n > 0 ? d[0] : 0;
    f.emplace_back("code", std::to_string(code));
    f.emplace_back("type", quoted(n > 0 ? sso_message_code_name(code) : "empty"));
    f.emplace_back("bytes", std::to_string(n));
    // The length field is reported only when a whole header was received.
    if (n >= SSO_HEADER_LEN)
        f.emplace_back("length_field", std::to_string(sso_message_header_length(d, n)));

    // Stays false for every code other than the update, heartbeat and active-reply codes, so any
    // other datagram is marked undecodable even when well formed.
    bool ok = false;
    if (code == SSO_MSG_LOGON || code == SSO_MSG_LOGOUT) {
        sso_update u;
        if (sso_message_decode_update(d, n, &u) == 0) {
            ok = true;
            f.emplace_back("block_length", std::to_string(u.block.size()));
            if (u.logon_type)
                f.emplace_back("logon_type", std::to_string(*u.logon_type));
            if (u.user)
                f.emplace_back("user", quoted(*u.user));
            if (u.domain)
                f.emplace_back("domain", quoted(*u.domain));
            if (u.usergroup)
                f.emplace_back("usergroup", quoted(*u.usergroup));
            if (u.wrkst_ip)
                f.emplace_back("wrkst_ip", quoted(*u.wrkst_ip));
            f.emplace_back("key", quoted(std::string(u.key.begin(), u.key.end())));
            // Reported only when padding is not clean, to keep ordinary lines short.
            if (!u.padding_clean)
                f.emplace_back("padding_clean", "false");
        }
    } else if (code == SSO_MSG_HEARTBEAT || code == SSO_MSG_ACTIVE_REPLY) {
        uint16_t port = 0;
        if (sso_message_decode_port(d, n, &port) == 0) {
            ok = true;
            f.emplace_back("port", std::to_string(port));
        }
    }
    if (!ok)
        f.emplace_back("undecodable", "true");
    if (hex)
        f.emplace_back("hex", quoted(hex_of(d, n)));

    std::string line;
    if (json) {
        line = "{";
        for (size_t i = 0; i < f.size(); i++)
            line += (i ? "," : "") + quoted(f[i].first) + ":" + f[i].second;
        return line + "}";
    }
    // from code type (bytes, length field) name=value ...
    line = f[0].second.substr(1, f[0].second.size() - 2) + " " + f[1].second + " "
        + f[2].second.substr(1, f[2].second.size() - 2) + " (" + f[3].second + " bytes";
    size_t i = 4;
    if (n >= SSO_HEADER_LEN)
        line += ", length field " + f[i++].second;
    line += ")";
    for (; i < f.size(); i++)
        line += " " + f[i].first + "=" + f[i].second;
    return line;
}

bool resolve_ipv4(const std::string& host, uint16_t port, sockaddr_in* out)
{
    addrinfo hints {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    // Only the first IPv4 result is used. No service name is looked up, so the port is set
    // afterwards.
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr)
        return false;
    *out = *reinterpret_cast<sockaddr_in*>(res->ai_addr);
    out->sin_port = htons(port);
    freeaddrinfo(res);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    options o;
    int rc = parse_args(argc, argv, &o);
    // -1 means go on; 0 after help and 1 after a usage error are returned directly.
    if (rc >= 0)
        return rc;
    // Line buffering makes each datagram's line reach a pipe as soon as it is printed.
    setvbuf(stdout, nullptr, _IOLBF, 0);

    sockaddr_in local {};
    local.sin_family = AF_INET;
    local.sin_port = htons(o.port);
    // The bind address must be dotted IPv4, whereas the service host may be a name and is
    // resolved.
    if (inet_pton(AF_INET, o.bind_addr.c_str(), &local.sin_addr) != 1)
        return usage_error("bad bind address (dotted IPv4)", o.bind_addr.c_str());
    sockaddr_in service {};
    if (!resolve_ipv4(o.service_host, o.service_port, &service))
        return usage_error("cannot resolve service host", o.service_host.c_str());
    // Every request is encoded before the socket is opened, so a bad --send exits with 1 having
    // sent nothing.
    std::vector<std::string> requests;
    for (const std::string& req : o.requests) {
        uint8_t buf[SSO_REQUEST_MAX];
        int n = build_request(req, buf, sizeof buf);
        if (n < 0)
            return usage_error("bad request", req.c_str());
        requests.emplace_back(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
    }

    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0 || bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        fprintf(stderr, "appliance_sim: cannot bind %s:%u: %s\n", o.bind_addr.c_str(), o.port,
            strerror(errno));
        return 1;
    }
    socklen_t len = sizeof local;
    // Reads back the port the kernel chose when -p 0 was given, so the listening line shows the
    // real port.
    getsockname(sock, reinterpret_cast<sockaddr*>(&local), &len);
    fprintf(
        stderr, "appliance_sim: listening on %s:%u\n", o.bind_addr.c_str(), ntohs(local.sin_port));

    // Requests go out in command-line order from the bound socket, so replies come back to the
    // listening port. A short or failed send exits with 1.
    for (const std::string& req : requests) {
        if (sendto(sock, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&service),
                sizeof service)
            != static_cast<ssize_t>(req.size())) {
            fprintf(stderr, "appliance_sim: send failed: %s\n", strerror(errno));
            close(sock);
            return 1;
        }
        uint8_t code = static_cast<uint8_t>(req[0]);
        fprintf(stderr, "appliance_sim: sent %u %s (%zu bytes) to %s:%u\n", code,
            sso_message_code_name(code), req.size(), o.service_host.c_str(), o.service_port);
    }

    using clock = std::chrono::steady_clock;
    // Computed once, after the sends. When no time-out is set the value goes unused, because the
    // loop checks o.timeout before using it.
    auto deadline = clock::now()
        + std::chrono::duration_cast<clock::duration>(
            std::chrono::duration<double>(o.timeout < 0 ? 0 : o.timeout));
    long received = 0;
    // With a count of 0 the loop never runs and the program exits 0 right after sending.
    while (o.count < 0 || received < o.count) {
        // -1 makes poll wait with no limit when no time-out was given.
        int wait_ms = -1;
        if (o.timeout >= 0) {
            auto left
                = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now())
                      .count();
            // The remaining time is truncated to whole milliseconds, so under 1 ms left counts as
            // 0 and ends the loop.
            if (left <= 0)
                break;
            wait_ms = static_cast<int>(left);
        }
        pollfd pfd { sock, POLLIN, 0 };
        int r = poll(&pfd, 1, wait_ms);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0) {
            fprintf(stderr, "appliance_sim: poll failed: %s\n", strerror(errno));
            close(sock);
            return 1;
        }
        if (r == 0)
            continue; // the deadline check ends the loop
        // 65536 bytes is enough for any UDP datagram, so none is truncated.
        uint8_t buf[65536];
        sockaddr_in from {};
        socklen_t from_len = sizeof from;
        ssize_t n
            = recvfrom(sock, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n < 0) {
            // A request that found no listener comes back as an error here.
            if (errno == ECONNREFUSED || errno == EINTR)
                continue;
            fprintf(stderr, "appliance_sim: receive failed: %s\n", strerror(errno));
            close(sock);
            return 1;
        }
        char addr[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &from.sin_addr, addr, sizeof addr);
        std::string who = std::string(addr) + ":" + std::to_string(ntohs(from.sin_port));
        printf("%s\n", describe(buf, static_cast<size_t>(n), who, o.json, o.hex).c_str());
        received++;
    }
    close(sock);
    // Exit 2 only when a count was set and not reached. A time-out without a count ends with 0.
    return (o.count >= 0 && received < o.count) ? 2 : 0;
}
