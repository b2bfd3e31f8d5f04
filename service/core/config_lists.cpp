#include "service/core/config_lists.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>

#include "service/agent/dca_lists.h"
#include "service/core/log.h"
#include "service/core/strutil.h"

namespace {

// Names are held in 512 UTF-16 units with the terminator, so a name has at
// most 511 units.
constexpr size_t NAME_MAX_UNITS = 511;

// The UTF-16 reader collects a line in 1024 units, terminator included.
constexpr size_t WIDE_LINE_MAX_UNITS = 1023;

// A controller name is formed in 17 units: two backslashes, at most 14
// characters of the name, terminator.
constexpr size_t DC_NAME_MAX_UNITS = 16;

// Files smaller than this are echoed into the log whole.
constexpr size_t ECHO_LIMIT_BYTES = 5120;

// List files are small; a size that does not fit 32 bits is refused.
constexpr off_t FILE_MAX_BYTES = 0xFFFFFFFE;

const char* const CLOSING_LINE = "----------------------------------------------\n";

// Missing parts of a line print as printf prints a null string.
const char* text_or_null(const std::optional<std::string>& s)
{
    return s ? s->c_str() : "(null)";
}

// A NUL byte ends a line's text: names travel on as NUL-terminated text
// (log entries, wire formats), where anything after it would vanish anyway.
std::string_view until_nul(std::string_view s)
{
    size_t nul = s.find('\0');
    return nul == std::string_view::npos ? s : s.substr(0, nul);
}

// Reads a whole regular file. Returns 0 with the content, 1 when the file
// could not be opened (errno in *err), 2 when its size is unusable, 3 when
// reading failed (errno in *err).
int read_whole_file(const char* path, std::string* out, int* err)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *err = errno;
        return 1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
        st.st_size > FILE_MAX_BYTES) {
        close(fd);
        return 2;
    }
    out->assign(static_cast<size_t>(st.st_size), '\0');
    size_t done = 0;
    while (done < out->size()) {
        ssize_t n = read(fd, out->data() + done, out->size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *err = errno;
            close(fd);
            return 3;
        }
        if (n == 0)
            break;  // shrank while we read it: keep what is there
        done += static_cast<size_t>(n);
    }
    out->resize(done);
    close(fd);
    return 0;
}

bool check_namefile_args(const char* path, int name_type)
{
    if (path == nullptr) {
        log_message(LOG_ERROR, "config_parse_namefile: Filepath is NULL\n");
        return false;
    }
    if (name_type < 0 || name_type > NAMETYPE_COLLECTOR) {
        log_message(LOG_ERROR, "config_parse_namefile: Invalid NameType: %d\n", name_type);
        return false;
    }
    return true;
}

// The parts of an appliance line; absent parts are std::nullopt.
struct ferrow_parts {
    std::string name;
    std::optional<std::string> port;
    std::optional<std::string> subnet;
    std::optional<std::string> prefix;
};

// name ":" port ["#" subnet " (/" prefix ")"]. Each part is only looked for
// when the one before it was found. The character just before "(" is the
// separator and belongs to no part; with "(" right after "#" the subnet is
// empty (and will not convert). The prefix starts two characters after "("
// (after "(/"); a "(" that ends the line leaves it absent. A missing ")"
// lets the prefix run to the end of the line.
ferrow_parts ferrow_split(std::string_view line)
{
    ferrow_parts parts;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
        parts.name = std::string(line);
        return parts;
    }
    parts.name = std::string(line.substr(0, colon));
    std::string_view rest = line.substr(colon + 1);
    size_t hash = rest.find('#');
    if (hash == std::string_view::npos) {
        parts.port = std::string(rest);
        return parts;
    }
    parts.port = std::string(rest.substr(0, hash));
    std::string_view sub = rest.substr(hash + 1);
    size_t paren = sub.find('(');
    if (paren == std::string_view::npos) {
        parts.subnet = std::string(sub);
        return parts;
    }
    parts.subnet = std::string(sub.substr(0, paren == 0 ? 0 : paren - 1));
    if (paren + 2 > sub.size())
        return parts;  // "(" ends the line: no prefix
    std::string_view prefix = sub.substr(paren + 2);
    size_t close_paren = prefix.find(')');
    if (close_paren != std::string_view::npos)
        prefix = prefix.substr(0, close_paren);
    parts.prefix = std::string(prefix);
    return parts;
}

ferrow_entry* ferrow_find(service_config* cfg, std::string_view name)
{
    for (ferrow_entry& f : cfg->ferrow_list) {
        if (str_iequal(f.name, name))
            return &f;
    }
    return nullptr;
}

// Loads one list file from the base directory; false when its path cannot be
// formed (config_string_cat has logged why).
bool load_one(service_config* cfg, const char* file_name, int name_type, bool utf16)
{
    std::string path;
    if (config_string_cat(file_name, cfg->base_dir, &path, CONFIG_PATH_BYTES) != 0)
        return false;
    if (utf16)
        config_parse_unicode_namefile(path.c_str(), name_type, cfg);
    else
        config_parse_namefile(path.c_str(), name_type, cfg);
    return true;
}

}  // namespace

uint32_t config_prefix_to_mask(long prefix_length)
{
    if (prefix_length <= 0)
        return 0;
    if (prefix_length >= 32)
        return 0xFFFFFFFFu;
    return ~uint32_t {0} << (32 - prefix_length);
}

long config_prefix_length(std::string_view text)
{
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        if (value < 1000000)  // saturate: from 32 on every length means /32
            value = value * 10 + (text[i] - '0');
    }
    return negative ? -value : value;
}

int config_parse_namefile(const char* path, int name_type, service_config* cfg)
{
    if (!check_namefile_args(path, name_type))
        return -1;

    std::string text;
    int err = 0;
    int rc = read_whole_file(path, &text, &err);
    if (rc == 1) {
        log_message(LOG_ERROR, "config_parse_namefile: file %s couldn't open: %d\n", path, err);
        return 0;
    }
    log_message(LOG_MSG, "config_parse_namefile: parsing NameFile: %s\n", path);
    if (rc == 2) {
        log_message(LOG_ERROR, "config_parse_namefile: Invalid file size....\n");
        return 0;
    }
    if (rc == 3) {
        log_message(LOG_ERROR, "config_parse_namefile: file %s couldn't be read: %d\n", path, err);
        return 0;
    }
    if (text.empty())
        return 0;

    if (text.size() < ECHO_LIMIT_BYTES)
        log_message(LOG_MSG, "config_parse_namefile: Read Data Is Available : %s\n", text.c_str());

    size_t last_lf = text.rfind('\n');
    if (last_lf == std::string::npos) {
        log_message_narrow(LOG_ERROR, "config_parse_namefile: could not find \\n characters %s \n",
                           text.c_str());
        return 0;
    }

    // Only text that a line feed closes is a line; what follows the last one
    // is ignored.
    std::string_view all(text.data(), last_lf + 1);
    size_t start = 0;
    while (start < all.size()) {
        size_t lf = all.find('\n', start);
        config_add_names(until_nul(all.substr(start, lf - start)), name_type, cfg);
        start = lf + 1;
    }
    return 0;
}

int config_parse_unicode_namefile(const char* path, int name_type, service_config* cfg)
{
    if (!check_namefile_args(path, name_type))
        return -1;

    std::string raw;
    int err = 0;
    if (read_whole_file(path, &raw, &err) != 0) {
        log_message(LOG_ERROR, "config_parse_namefile: file format is invalid: %s\n", path);
        return 0;
    }
    log_message(LOG_MSG, "config_parse_unicode_namefile: parsing NameFile: %s\n", path);

    // The first unit is the byte-order mark FF FE; it is skipped unread. A
    // trailing odd byte is not a unit and is ignored.
    std::u16string line;
    bool nul_seen = false;
    for (size_t i = 2; i + 1 < raw.size(); i += 2) {
        char16_t unit = static_cast<char16_t>(static_cast<unsigned char>(raw[i]) |
                                              (static_cast<unsigned char>(raw[i + 1]) << 8));
        if (unit == u'\r')
            continue;
        if (unit != u'\n') {
            // A NUL unit ends the line's text; one unit beyond the buffer is
            // enough to know the line gets cut.
            if (unit == 0)
                nul_seen = true;
            if (!nul_seen && line.size() <= WIDE_LINE_MAX_UNITS)
                line.push_back(unit);
            continue;
        }
        if (line.size() > WIDE_LINE_MAX_UNITS) {
            line.resize(WIDE_LINE_MAX_UNITS);
            // Do not leave half a surrogate pair at the cut.
            if (line.back() >= 0xD800 && line.back() <= 0xDBFF)
                line.pop_back();
        }
        std::string utf8 = utf16_to_utf8(line);
        log_message(LOG_MSG, "config_parse_unicode_namefile: adding string for exclusion: %s\n",
                    utf8.c_str());
        config_add_names_w(utf8, name_type, cfg);
        line.clear();
        nul_seen = false;
    }
    return 0;
}

void config_add_names(std::string_view line, int name_type, service_config* cfg)
{
    std::string raw(line);
    log_message(LOG_MSG, "config_add_names: buffer: %s", raw.c_str());

    std::string name(str_trim(line));
    log_message(LOG_MSG, "config_add_names: buffer: %s....\r\n", name.c_str());
    if (name.empty())
        return;

    // Longer names would not fit the 512-unit name buffer. Cutting them would
    // store a different entry than the file holds (another network, a
    // truncated appliance line), so such a line is skipped instead.
    size_t units = utf16_length(name);
    if (units > NAME_MAX_UNITS) {
        log_message(LOG_ERROR, "config_add_names: name of %zu characters is too long, skipped\n",
                    units);
        return;
    }
    log_message(LOG_MSG, "config_add_names: buffer : %s, Name Type: %d\n", name.c_str(), name_type);

    // The receivers log what they reject; a bad line is just skipped.
    switch (name_type) {
    case NAMETYPE_USER_EXCLUSION:
        dca_adduser_userexcllist(name);
        break;
    case NAMETYPE_DOMAIN:
        dca_adddomain_domainlist(name);
        break;
    case NAMETYPE_DC:
        config_adddc_dclist(name, cfg);
        break;
    case NAMETYPE_FERROW:
        config_addferrow_ferrowlist(name, cfg);
        break;
    case NAMETYPE_AUTHNET:
        dca_addnet_authnetlist(name);
        break;
    case NAMETYPE_LOGOFF_EXCLUSION:
        if (name.find('/') != std::string::npos)
            dca_logoff_ipexc_addnet_authnetlist(name);
        else
            dca_addip_ipexcllist(name, DCA_IPLIST_LOGOFF);
        break;
    case NAMETYPE_LOGIN_EXCLUSION:
        if (name.find('/') != std::string::npos)
            dca_login_ipexc_addnet_authnetlist(name);
        else
            dca_addip_ipexcllist(name, DCA_IPLIST_LOGIN);
        break;
    case NAMETYPE_COLLECTOR:
        config_add_coll_list(name, cfg);
        break;
    default:
        break;
    }
    log_message(LOG_MSG, "config_add_names: buffer: %s", name.c_str());
}

void config_add_names_w(std::string_view line, int name_type, service_config* /*cfg*/)
{
    std::string raw(line);
    log_message(LOG_ERROR, "config_add_names_w: buffer: %s\n", raw.c_str());
    std::string name(str_trim(line));
    log_message(LOG_ERROR, "config_add_names_w config_add_names: buffer: %s\n", name.c_str());
    log_message(LOG_ERROR, "config_add_names_w: buffer: %s\n", name.c_str());
    if (name.empty())
        return;
    log_message(LOG_ERROR, "config_add_names: adding buffer : %s\n", name.c_str());

    // Same limit and the same reason as in config_add_names.
    size_t units = utf16_length(name);
    if (units > NAME_MAX_UNITS) {
        log_message(LOG_ERROR, "config_add_names_w: name of %zu characters is too long, skipped\n",
                    units);
        return;
    }
    if (name_type == NAMETYPE_USER_EXCLUSION)
        dca_adduser_userexcllist(name);
}

int config_adddc_dclist(std::string_view name, service_config* cfg)
{
    dc_node node;
    if (!name.empty() && name.front() == '\\') {
        node.name = std::string(name);
    } else {
        // Joined as "\" "\" name in 17 units; what does not fit is cut off.
        std::string joined = "\\\\" + std::string(name);
        if (utf16_length(joined) > DC_NAME_MAX_UNITS) {
            joined = std::string(utf8_cut_units(joined, DC_NAME_MAX_UNITS));
            log_message(LOG_ERROR, "config_string_cat: string concatanation failed: 0x%x\n",
                        CONFIG_STATUS_INSUFFICIENT_BUFFER);
        }
        node.name = std::move(joined);
    }
    cfg->dc_list.push_back(std::move(node));
    std::string given(name);
    log_message(LOG_DEBUG, "config_adddc_dclist: DC '%s' added to DC List\n", given.c_str());
    return 0;
}

int config_addferrow_ferrowlist(std::string_view line, service_config* cfg)
{
    ferrow_parts parts = ferrow_split(line);
    log_message(LOG_MSG, "config_addferrow_ferrowlist: Ferrow:%s:%s#%s/%s\n", parts.name.c_str(),
                text_or_null(parts.port), text_or_null(parts.subnet), text_or_null(parts.prefix));

    std::optional<authnet_entry> subnet;
    if (parts.subnet && parts.prefix) {
        uint32_t mask = config_prefix_to_mask(config_prefix_length(*parts.prefix));
        uint32_t address = 0;
        if (!str_to_ipv4(*parts.subnet, &address)) {
            log_message(LOG_MSG,
                        "config_addferrow_ferrowlist: ip string to address translation failed: %d\n",
                        EINVAL);
            return -1;
        }
        subnet = authnet_entry {address & mask, mask};
    } else {
        log_message(LOG_MSG, "config_addferrow_ferrowlist: No subnet and mask provided\n");
    }
    log_message(LOG_MSG, "config_addferrow_ferrowlist: Subnet/Netmask: 0x%08x/0x%08x\n",
                subnet ? subnet->network : 0u, subnet ? subnet->mask : 0u);

    ferrow_entry* known = ferrow_find(cfg, parts.name);
    if (known == nullptr) {
        ferrow_entry entry;
        entry.name = parts.name;
        entry.port = parts.port ? static_cast<uint16_t>(config_strtol(*parts.port) & 0xFFFF) : 0;
        if (subnet)
            entry.subnets.push_back(*subnet);
        cfg->ferrow_list.push_back(std::move(entry));
    } else if (subnet) {
        // An appliance without subnets serves every network; a subnet line
        // after it cannot narrow that.
        if (known->subnets.empty())
            log_message(LOG_MSG, "config_addferrow_ferrowlist: Ferrow '%s' already exist in Ferrow List\n",
                        parts.name.c_str());
        else
            known->subnets.push_back(*subnet);
    } else {
        // A line without subnet widens the appliance to every network.
        known->subnets.clear();
        log_message(LOG_MSG, "config_addferrow_ferrowlist: Ferrow '%s' already exist in Ferrow List\n",
                    parts.name.c_str());
    }
    log_message(LOG_MSG, "config_addferrow_ferrowlist: Ferrow '%s' added to Ferrow List\n",
                parts.name.c_str());
    return 0;
}

int config_add_coll_list(std::string_view line, service_config* cfg)
{
    log_message(LOG_MSG, "config_add_coll_list: \n");
    std::string text(line);
    log_message(LOG_MSG, "config_add_coll_list:%s\n", text.c_str());

    coll_node node;
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
        node.name = std::string(line.substr(0, colon));
        node.port = config_strtol(line.substr(colon + 1));
    }
    if (!cfg->coll_list.empty()) {
        log_message(LOG_MSG, "config_add_coll_list:%s head not null\n", text_or_null(node.name));
        for (const coll_node& n : cfg->coll_list)
            log_message(LOG_MSG, "config_add_coll_list:%s\n", text_or_null(n.name));
    }
    cfg->coll_list.push_back(std::move(node));
    return 0;
}

void config_print_dclist(const service_config& cfg)
{
    if (cfg.dc_list.empty()) {
        log_message(LOG_MSG, "config_print_dclist: DC NameList is Empty\n");
        return;
    }
    log_message(LOG_MSG, "--------------- DC NAME LIST -----------------\n");
    int i = 1;
    for (const dc_node& dc : cfg.dc_list)
        log_message(LOG_MSG, "\tDC[%d] : %s\n", i++, dc.name.c_str());
    log_message(LOG_MSG, "%s", CLOSING_LINE);
}

void config_print_ferrowlist(const service_config& cfg)
{
    if (cfg.ferrow_list.empty()) {
        log_message(LOG_MSG, "config_print_ferrowlist: Ferrow NameList is Empty\n");
        return;
    }
    log_message(LOG_MSG, "--------------- Ferrow NAME LIST -----------------\n");
    int i = 0;
    for (const ferrow_entry& f : cfg.ferrow_list) {
        log_message(LOG_MSG, "\tFerrow[%d] : %s:%d \n", i, f.name.c_str(), f.port);
        for (const authnet_entry& s : f.subnets)
            log_message(LOG_MSG, "\tFerrow[%d] authnet/Netmask : 0x%08x/0x%08x \n", i, s.network,
                        s.mask);
        ++i;
    }
    log_message(LOG_MSG, "%s", CLOSING_LINE);
}

void config_print_colllist(const service_config& cfg)
{
    if (cfg.coll_list.empty())
        return;
    log_message(LOG_MSG, "--------------- COLLECTOR NAME LIST ------------\n");
    int i = 1;
    for (const coll_node& c : cfg.coll_list)
        log_message(LOG_MSG, "Collector[%d] %s %d\n", i++, text_or_null(c.name), c.port);
    log_message(LOG_MSG, "%s", CLOSING_LINE);
}

void config_load_dclist(service_config* cfg)
{
    if (load_one(cfg, "dc-list.ini", NAMETYPE_DC, false))
        config_print_dclist(*cfg);
}

void config_load_lists(service_config* cfg)
{
    if (load_one(cfg, "ferrow-list.ini", NAMETYPE_FERROW, false))
        config_print_ferrowlist(*cfg);
    if (load_one(cfg, "authnet-list.ini", NAMETYPE_AUTHNET, false))
        dca_print_authnetlist();

    // The two exclusion files fill a network list each and share the IP
    // exclusion print, which shows both IP lists once both are read.
    bool logoff = load_one(cfg, "logoff-exclusion-list.ini", NAMETYPE_LOGOFF_EXCLUSION, false);
    if (logoff)
        dca_print_logoff_ipexc_authnetlist();
    bool login = load_one(cfg, "login-ip-exclusion-list.ini", NAMETYPE_LOGIN_EXCLUSION, false);
    if (login)
        dca_print_login_ipexc_authnetlist();
    if (logoff || login)
        dca_print_ipexcllist();

    if (load_one(cfg, "domain-list.ini", NAMETYPE_DOMAIN, false))
        dca_print_domainlist();
    if (load_one(cfg, "user-exclusion-list.ini", NAMETYPE_USER_EXCLUSION, true))
        dca_print_userexcllist();
    if (load_one(cfg, "coll-list.ini", NAMETYPE_COLLECTOR, false))
        config_print_colllist(*cfg);
}
