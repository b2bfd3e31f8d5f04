#include "service/agent/dca_eventlog.h"

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <vector>

#include "platform/event/event.h"
#include "platform/iphelper/iphelper.h"
#include "service/agent/dca_pipeline.h"
#include "service/core/config.h"
#include "service/core/log.h"

namespace {

constexpr uint32_t INITIAL_BUFFER_SIZE = 4096;
constexpr uint16_t EVENT_TYPE_AUDIT_SUCCESS = 8;
constexpr uint32_t LOGON_TYPE_INTERACTIVE = 2;

struct eventlog_handle_deleter {
    void operator()(eventlog_handle* h) const { eventlog_close(h); }
};
using eventlog_handle_ptr = std::unique_ptr<eventlog_handle, eventlog_handle_deleter>;

struct agent_state {
    int monitor_ntlm = 0;
    eventlog_handle_ptr log; // closed before notify is freed: its watch signals notify
    std::mutex lock; // guards notify against dca_eventlog_stop
    platform_event_ptr notify;
    std::atomic<bool> stop { false };
};

agent_state& agent()
{
    static agent_state state;
    return state;
}

bool verbose()
{
    return config_get().log_slim == 0;
}

// The insertion string that carries the client address depends on the
// domain controller's Windows version: 5.0 (Windows 2000) wrote it at index
// 8 of event 672, later versions at index 9. osversion_get() reports the
// Linux kernel release here, which says nothing about that layout (a 5.0
// kernel is no Windows 2000), and the records this platform reads always
// follow the later one.
bool eventlog_os_is_5_0()
{
    return false;
}

const char* event_type_name(uint16_t type)
{
    switch (type) {
    case 1:
        return "Error";
    case 2:
        return "Warning";
    case 4:
        return "Information";
    case 8:
        return "AuditSuccess";
    case 16:
        return "AuditFail";
    default:
        return "(null)";
    }
}

bool grow_buffer(std::vector<uint8_t>& buf, size_t size)
{
    if (size <= buf.size())
        return true;
    try {
        buf.resize(size);
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
    return true;
}

// This machine's outward address, in place of a loopback one; empty when
// there is none.
std::string outward_address()
{
    std::string found;
    GetWorkingInternetAdapterIP(found);
    return found;
}

void set_ip(userinfo& rec, const std::string& ip)
{
    if (ip.empty())
        rec.wrkst_ip.reset();
    else
        rec.wrkst_ip = ip;
}

void report_event(const eventlog_record_view& view, bool kerberos)
{
    userinfo_ptr rec = userdb_allocate_userinfo();
    if (!rec) {
        log_event(LOG_ERROR, "dca_eventlog: userinfo allocation failed\n");
        return;
    }
    if (kerberos)
        init_userinfo_kerberos(view, *rec);
    else
        init_userinfo_ntlm(view, *rec);
    init_userinfo_common(view, *rec);
    // The event's trace is in the logs before a worker logs about it.
    log_defer_flush();
    dca_enqueue_userinfo(std::move(rec));
    log_event(LOG_DEBUG, "dca_eventlog: userinfo enqueued to dca processor\n");
}

void handle_record(const eventlog_record_view& view)
{
    uint32_t id = view.event_id & 0xFFFF;
    if (verbose())
        log_event(LOG_DEBUG, "dca_eventlog: got security event: ID: %d <-> Type: %d\n",
            static_cast<int>(id), view.event_type);
    if (view.event_type != EVENT_TYPE_AUDIT_SUCCESS)
        return;
    if (id == 672 || id == 4768) {
        log_event(LOG_DEBUG, "dca_eventlog: got Kerberos authentication event\n");
        report_event(view, true);
    } else if (agent().monitor_ntlm && (id == 680 || id == 4776)) {
        log_event(LOG_DEBUG, "dca_eventlog: got NTLM authentication event\n");
        report_event(view, false);
    }
}

// Walks the records of one read, each checked before its strings are used.
// Every event is traced in a dozen entries; they are written together, one
// write per log file and event, instead of one each.
void walk_records(const uint8_t* buf, uint32_t size)
{
    log_defer_scope batch;
    uint32_t off = 0;
    while (size - off >= EVENTLOG_RECORD_HEAD_SIZE) {
        eventlog_record_view view;
        if (eventlog_parse_record(buf + off, size - off, &view) != 0) {
            log_event(LOG_ERROR, "dca_eventlog: malformed event record skipped\n");
            const uint8_t* p = buf + off;
            uint32_t len = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8)
                | (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
            if (len < EVENTLOG_RECORD_HEAD_SIZE || len > size - off)
                return; // no way to find the next record
            off += len;
            continue;
        }
        handle_record(view);
        off += view.length;
    }
}

} // namespace

void dca_eventlog_set_monitor_ntlm(int on)
{
    agent().monitor_ntlm = on ? 1 : 0;
}

int dca_eventlog_get_monitor_ntlm()
{
    return agent().monitor_ntlm;
}

void dca_eventlog_stop()
{
    agent_state& st = agent();
    std::lock_guard<std::mutex> lock(st.lock);
    st.stop = true;
    if (st.notify)
        event_set(st.notify.get());
}

void GetWorkingInternetAdapterIP(std::string& buffer)
{
    std::string ip;
    if (iphelper_route_source("8.8.8.8", &ip) != 0) {
        log_event(
            LOG_ERROR, "GetWorkingInternetAdapterIP::GetIpAddrTable failed with error %d\n", errno);
        return;
    }
    buffer = ip;
}

int open_eventlog(const char* source, uint32_t* start_record)
{
    agent_state& st = agent();
    close_eventlog();

    platform_event_ptr ev = event_create(false, false);
    if (!ev) {
        log_event(LOG_ERROR, "open_eventlog: event object creation failed: %d\n", errno);
        return -1;
    }
    log_event(LOG_DEBUG, "open_eventlog: event object created\n");

    // Declared after ev, so that it is closed first on the way out.
    eventlog_handle_ptr log(eventlog_open(source));
    if (!log) {
        log_event(LOG_ERROR, "open_eventlog: EventLog for Source %s couldn't open\n",
            source != nullptr ? source : "");
        return -1;
    }
    log_event(LOG_DEBUG, "open_eventlog: EventLog opened\n");

    uint32_t oldest = 0;
    if (eventlog_get_oldest(log.get(), &oldest) != 0) {
        log_event(LOG_ERROR, "open_eventlog: couldn't got oldest event log\n");
        return -1;
    }
    log_event(LOG_DEBUG, "open_eventlog: oldest event log: %d\n", static_cast<int>(oldest));
    uint32_t count = 0;
    if (eventlog_get_count(log.get(), &count) != 0) {
        log_event(LOG_ERROR, "open_eventlog: couldn't got number of event logs\n");
        return -1;
    }
    log_event(LOG_DEBUG, "open_eventlog: number of event logs: %d\n", static_cast<int>(count));

    if (eventlog_notify_change(log.get(), ev.get()) != 0) {
        log_event(
            LOG_ERROR, "open_eventlog: event log notification registration failed: %d\n", errno);
        return -1;
    }
    // Records already in the log are history: reading starts with the next.
    *start_record = oldest + count;
    {
        std::lock_guard<std::mutex> lock(st.lock);
        st.notify = std::move(ev);
    }
    st.log = std::move(log);
    return 0;
}

void close_eventlog()
{
    agent_state& st = agent();
    st.log.reset();
    std::lock_guard<std::mutex> lock(st.lock);
    st.notify.reset();
}

void dca_eventlog(void* source)
{
    const char* name = static_cast<const char*>(source);
    agent_state& st = agent();

    log_event(LOG_DEBUG, "dca_eventlog: EventLog DCA initializing\n");
    uint32_t start = 0;
    if (open_eventlog(name, &start) != 0) {
        log_event(LOG_ERROR, "dca_eventlog: EventLog DCA initialization failed\n");
        st.stop = false;
        return;
    }
    log_event(LOG_INFO, "dca_eventlog: EventLog DCA initialized\n");

    uint32_t flags = EVENTLOG_SEEK_READ | EVENTLOG_FORWARDS_READ;
    bool first_read = true;
    std::vector<uint8_t> buffer;
    if (!grow_buffer(buffer, INITIAL_BUFFER_SIZE)) {
        log_event(LOG_ERROR, "dca_eventlog: Data buffer allocation failed.\n");
        close_eventlog();
        st.stop = false;
        return;
    }

    while (!st.stop) {
        if (verbose())
            log_event(LOG_DEBUG, "dca_eventlog: waiting for event log notification\n");
        if (event_wait(st.notify.get(), -1) != EVENT_SIGNALLED) {
            log_event(LOG_ERROR, "dca_eventlog: Wait on EventLog Failed: %d\n", errno);
            break;
        }
        if (st.stop)
            break;
        if (verbose())
            log_event(LOG_DEBUG, "dca_eventlog: received event log notification\n");

        while (!st.stop) {
            uint32_t read = 0;
            uint32_t needed = 0;
            uint32_t error = 0;
            if (eventlog_read(st.log.get(), flags, start, buffer.data(),
                    static_cast<uint32_t>(buffer.size()), &read, &needed, &error)
                == 0) {
                if (first_read) {
                    flags = EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ;
                    start = 0;
                    first_read = false;
                }
                walk_records(buffer.data(), read);
                continue;
            }
            if (error == EVENTLOG_ERROR_INSUFFICIENT_BUFFER) {
                log_event(LOG_ERROR,
                    "dca_eventlog: ReadEventLog failed: Insufficient Buffer. Required Buffer "
                    "size:%d bytes\n",
                    static_cast<int>(needed));
                if (!grow_buffer(buffer, needed)) {
                    log_event(LOG_ERROR, "dca_eventlog: Buffer reallocation failed\n");
                    close_eventlog();
                    st.stop = false;
                    return;
                }
                // Read the large record now: the notification that announced
                // it is spent, and the next one may be long in coming.
                event_set(st.notify.get());
                break;
            }
            if (error == EVENTLOG_ERROR_HANDLE_EOF)
                break;

            log_event(LOG_ERROR, "dca_eventlog: ReadEventLog failed: %lu\n",
                static_cast<unsigned long>(error));
            log_event(LOG_NOTICE, "dca_eventlog: Re-opening EventLog\n");
            close_eventlog();
            if (open_eventlog(name, &start) != 0) {
                log_event(LOG_ERROR, "dca_eventlog: EventLog DCA couldn't re-open\n");
                st.stop = false;
                return;
            }
            log_event(LOG_NOTICE, "dca_eventlog: EventLog DCA re-opened\n");
            flags = EVENTLOG_SEEK_READ | EVENTLOG_FORWARDS_READ;
            first_read = true;
            break;
        }
    }
    close_eventlog();
    st.stop = false;
}

void init_userinfo_kerberos(const eventlog_record_view& record, userinfo& rec)
{
    uint32_t id = record.event_id & 0xFFFF;
    bool os_5_0 = eventlog_os_is_5_0();
    for (size_t index = 0; index < record.num_strings && index < record.strings.size(); ++index) {
        const std::string& s = record.strings[index];
        if (index == 0) {
            rec.user = s;
            log_event(LOG_DEBUG, "init_userinfo_kerberos: UserName: %s\n", s.c_str());
        } else if (index == 1) {
            rec.domain = s;
            log_event(LOG_DEBUG, "init_userinfo_kerberos: DomainName: %s\n", s.c_str());
        } else if (index == 8 && os_5_0 && id == 672) {
            set_ip(rec, s);
            log_event(LOG_DEBUG, "init_userinfo_kerberos: WorkstationIP: %s\n", s.c_str());
        } else if (index == 9 && !os_5_0 && id == 672) {
            std::string ip = s;
            if (s == "127.0.0.1") {
                log_event(
                    LOG_DEBUG, "init_userinfo_kerberos: localhost ip given from AD(127.0.0.1)\n");
                log_event(
                    LOG_DEBUG, "init_userinfo_kerberos: finding interface with internet traffic\n");
                ip = outward_address();
                log_event(LOG_DEBUG, "init_userinfo_kerberos: interface found\n");
            }
            set_ip(rec, ip);
            log_event(LOG_DEBUG, "init_userinfo_kerberos: WorkstationIP: %s\n", ip.c_str());
        } else if (index == 9 && !os_5_0 && id == 4768) {
            log_event(LOG_DEBUG, "init_userinfo_kerberos: IPv6 WorkstationIP: %s\n", s.c_str());
            // ::ffff:10.1.2.3 gives 10.1.2.3; ::1 is this machine.
            size_t colon = s.rfind(':');
            std::string ip = colon == std::string::npos ? s : s.substr(colon + 1);
            if (ip == "1") {
                log_event(
                    LOG_DEBUG, "init_userinfo_kerberos: localhost ip given from AD(127.0.0.1)");
                log_event(
                    LOG_DEBUG, "init_userinfo_kerberos: finding interface with internet traffic");
                ip = outward_address();
                log_event(
                    LOG_DEBUG, "init_userinfo_kerberos: interface found with ip %s", ip.c_str());
            }
            set_ip(rec, ip);
            log_event(LOG_DEBUG, "init_userinfo_kerberos: IPv4 WorkstationIP: %s\n", ip.c_str());
        }
    }
}

void init_userinfo_ntlm(const eventlog_record_view& record, userinfo& rec)
{
    for (size_t index = 0; index < record.num_strings && index < record.strings.size(); ++index) {
        const std::string& s = record.strings[index];
        if (index == 1) {
            rec.user = s;
            log_event(LOG_DEBUG, "init_userinfo_ntlm: UserName: %s\n", s.c_str());
        } else if (index == 2) {
            rec.wrkst_name = s;
            log_event(LOG_DEBUG, "init_userinfo_ntlm: WorkstationName: %s\n", s.c_str());
        }
    }
}

void init_userinfo_common(const eventlog_record_view& record, userinfo& rec)
{
    log_event(LOG_DEBUG, "init_userinfo_common: Event ID: %d\n",
        static_cast<int>(record.event_id & 0xFFFF));
    log_event(
        LOG_DEBUG, "init_userinfo_common: EventType: %s\n", event_type_name(record.event_type));
    rec.create_time = static_cast<int32_t>(record.time_generated);
    log_event(
        LOG_DEBUG, "init_userinfo_common: CreateTime: %ld\n", static_cast<long>(rec.create_time));
    rec.expire_time = rec.create_time + static_cast<int32_t>(config_get().detection_interval);
    log_event(
        LOG_DEBUG, "init_userinfo_common: ExpireTime: %ld\n", static_cast<long>(rec.expire_time));
    rec.logon_type = LOGON_TYPE_INTERACTIVE;
    log_event(
        LOG_DEBUG, "init_userinfo_common: LogonType: %ld\n", static_cast<long>(rec.logon_type));
}
