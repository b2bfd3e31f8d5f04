// eventlog_writer: appends events to a record file of the Security log the
// way a domain controller writes them, so that a person or a test can feed
// the event-log agent exactly the logons it should see.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "platform/eventlog/eventlog.h"

namespace {

// Printed whole by --help and -h; usage_error points the reader back to it instead of repeating
// it.
const char USAGE[]
    = "Usage: eventlog_writer [--file PATH] [--type TYPE] [--time SECONDS]\n"
      "                       [--computer NAME] EVENT...\n"
      "\n"
      "Appends events to a record file of the Security log (the file the zirk\n"
      "event-log agent reads) and prints the record number of each.\n"
      "\n"
      "Settings, for the events that follow them:\n"
      "  --file PATH       the record file (default: the path of ZIRK_EVENTLOG when\n"
      "                    it is recordfile:PATH, else\n"
      "                    /var/lib/zirk/eventlog/security.evt)\n"
      "  --type TYPE       success (default), failure, information, warning, error,\n"
      "                    or a number\n"
      "  --time SECONDS    time generated, seconds since 1970 UTC (default: now)\n"
      "  --computer NAME   computer name in the record (default: localhost)\n"
      "\n"
      "Events, written in the order given:\n"
      "  --kerberos USER DOMAIN ADDRESS\n"
      "                    4768 Kerberos ticket request; a dotted IPv4 ADDRESS is\n"
      "                    written as ::ffff:ADDRESS (insertion string 9)\n"
      "  --kerberos-672 USER DOMAIN ADDRESS\n"
      "                    672, the Windows Server 2003 form; ADDRESS as given\n"
      "  --ntlm USER WORKSTATION\n"
      "                    4776 NTLM credential validation (strings 1 and 2)\n"
      "  --ntlm-680 USER WORKSTATION\n"
      "                    680, the Windows Server 2003 form\n"
      "  --event ID [STRING...]\n"
      "                    any event; its insertion strings run up to the next\n"
      "                    argument that starts with --\n"
      "  --json FILE       one event per line (FILE - is standard input), e.g.\n"
      "                    {\"event_id\": 4768, \"type\": \"success\", \"time\": 1765550000,\n"
      "                     \"strings\": [\"alice\", \"EXAMPLE\"], \"computer\": \"DC1\"}\n"
      "                    (type, time, strings, computer and source are optional)\n"
      "  --help            this text\n"
      "\n"
      "Example: eventlog_writer --kerberos alice EXAMPLE 10.1.2.3 --type failure \\\n"
      "             --ntlm bob WS042\n"
      "\n"
      "Exit status: 0 all events written, 1 a write failed, 2 usage error.\n";

// Current values of --type, --time and --computer. main copies them into each event when that
// event's option is parsed, so a setting affects only the events given after it.
struct settings {
    // 8 is the number parse_type gives the name "success"; 16 ("failure") is the value that makes
    // apply add the wrong-password status.
    uint16_t type = 8;
    // Stays 0 unless --time is given, and is copied into time_generated unchanged.
    uint32_t time = 0;
    std::string computer = "localhost";
};

// Returns 2, the usage-error exit status, so main can end with return usage_error(...); the
// message goes to standard error together with a pointer to --help.
int usage_error(const std::string& what)
{
    fprintf(stderr, "eventlog_writer: %s\n(see eventlog_writer --help)\n", what.c_str());
    return 2;
}

bool parse_number(const char* text, uint32_t max, uint32_t* out)
{
    // The first character must be a digit, because strtoull itself would accept leading blanks or
    // a sign, and a minus wraps: "-1" would become the largest value.
    if (text == nullptr || *text < '0' || *text > '9')
        return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = strtoull(text, &end, 10);
    // Rejects out-of-range input (errno ERANGE), trailing text such as "12x", and values above
    // max. For example, "70000" with max 0xFFFF fails, so --type 70000 is a usage error.
    if (errno != 0 || *end != '\0' || v > max)
        return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

bool parse_type(const char* text, uint16_t* out)
{
    static const struct {
        const char* name;
        uint16_t type;
    } NAMES[] = { { "error", 1 }, { "warning", 2 }, { "information", 4 }, { "success", 8 },
        { "failure", 16 } };
    // Names match exactly and case-sensitively; anything else is tried as a number.
    for (const auto& n : NAMES) {
        if (strcmp(text, n.name) == 0) {
            *out = n.type;
            return true;
        }
    }
    // A number up to 0xFFFF is taken as the type itself, so --type 16 and --type failure are the
    // same.
    uint32_t v = 0;
    if (!parse_number(text, 0xFFFF, &v))
        return false;
    *out = static_cast<uint16_t>(v);
    return true;
}

// A shorthand event with the current settings; a failure audit also gets
// the status a domain controller writes for a wrong password.
eventlog_event apply(eventlog_event ev, const settings& set)
{
    // The event comes in by value and goes back out, so main can move the helper's event through
    // it.
    ev.event_type = set.type;
    ev.time_generated = set.time;
    ev.computer = set.computer;
    // Only for failure (16). The status overwrites insertion string 6 of Kerberos events (4768,
    // 672) or string 3 of NTLM events (4776, 680), whatever the helper put there.
    if (set.type == 16) {
        if (ev.event_id == 4768 || ev.event_id == 672)
            ev.strings[6] = "0x18";
        else if (ev.event_id == 4776 || ev.event_id == 680)
            ev.strings[3] = "0xc000006a";
    }
    return ev;
}

int read_json(const std::string& name, const settings& set, std::vector<eventlog_event>* out)
{
    // file stays closed when standard input is read; in points at whichever stream is used.
    std::ifstream file;
    std::istream* in = &std::cin;
    if (name != "-") {
        file.open(name);
        if (!file)
            return usage_error("cannot read " + name + ": " + strerror(errno));
        in = &file;
    }
    std::string line;
    for (unsigned n = 1; std::getline(*in, line); ++n) {
        // Lines holding only blanks, tabs or carriage returns are skipped but still counted in n,
        // so error messages give the line's real number in the file.
        if (line.find_first_not_of(" \t\r") == std::string::npos)
            continue;
        eventlog_event ev;
        // Only the computer setting is preset here; type, time and the other fields come from the
        // JSON line or from what eventlog_event starts with.
        ev.computer = set.computer;
        // A bad line ends the run with status 2 before anything is written, since events are
        // appended only after all arguments are read.
        if (eventlog_event_from_json(line, &ev) != 0)
            return usage_error(name + ":" + std::to_string(n) + ": not an event: " + line);
        out->push_back(std::move(ev));
    }
    return 0;
}

std::string default_file()
{
    const char* env = getenv("ZIRK_EVENTLOG");
    // The prefix "recordfile:" is 11 characters long. A value with nothing after the prefix, or
    // any other spec, falls back to the fixed path; recordfile:/tmp/a.evt gives /tmp/a.evt.
    if (env != nullptr && strncmp(env, "recordfile:", 11) == 0 && env[11] != '\0')
        return env + 11;
    return "/var/lib/zirk/eventlog/security.evt";
}

} // namespace

int main(int argc, char** argv)
{
    std::string file = default_file();
    settings set;
    std::vector<eventlog_event> events;

    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // need(n) is true when n more arguments follow argv[i]. With argc 5 and i 1, need(3) holds
        // and argv[2..4] are read; otherwise the option falls through to the unknown-option error.
        auto need = [&](int n) { return i + n < argc; };
        if (arg == "--help" || arg == "-h") {
            fputs(USAGE, stdout);
            return 0;
        } else if (arg == "--file" && need(1)) {
            file = argv[++i];
        } else if (arg == "--type" && need(1)) {
            if (!parse_type(argv[++i], &set.type))
                return usage_error(std::string("unknown event type ") + argv[i]);
        } else if (arg == "--time" && need(1)) {
            if (!parse_number(argv[++i], 0xFFFFFFFFu, &set.time))
                return usage_error(std::string("bad time ") + argv[i]);
        } else if (arg == "--computer" && need(1)) {
            set.computer = argv[++i];
        } else if ((arg == "--kerberos" || arg == "--kerberos-672") && need(3)) {
            // The trailing 0 is replaced right after, because apply sets type, time and computer
            // from the settings.
            eventlog_event ev
                = eventlog_make_kerberos_event(argv[i + 1], argv[i + 2], argv[i + 3], 0);
            if (arg == "--kerberos-672") {
                ev.event_id = 672;
                ev.strings[9] = argv[i + 3]; // 672 carries the plain IPv4 address
            }
            events.push_back(apply(std::move(ev), set));
            // Skips the three operands just read.
            i += 3;
        } else if ((arg == "--ntlm" || arg == "--ntlm-680") && need(2)) {
            eventlog_event ev = eventlog_make_ntlm_event(argv[i + 1], argv[i + 2], 0);
            if (arg == "--ntlm-680")
                ev.event_id = 680;
            events.push_back(apply(std::move(ev), set));
            i += 2;
        } else if (arg == "--event" && need(1)) {
            eventlog_event ev;
            if (!parse_number(argv[++i], 0xFFFFFFFFu, &ev.event_id))
                return usage_error(std::string("bad event id ") + argv[i]);
            // Strings run until an argument starting with "--", so no string can begin with "--".
            // An --event with no strings gives an event with none.
            while (i + 1 < argc && strncmp(argv[i + 1], "--", 2) != 0)
                ev.strings.emplace_back(argv[++i]);
            // --event does not go through apply, so a failure type adds no status string; the
            // insertion strings are exactly those given.
            ev.event_type = set.type;
            ev.time_generated = set.time;
            ev.computer = set.computer;
            events.push_back(std::move(ev));
        } else if (arg == "--json" && need(1)) {
            if (int rc = read_json(argv[++i], set, &events); rc != 0)
                return rc;
        } else {
            return usage_error("unknown option or missing arguments: " + arg);
        }
    }
    // Settings without any event are a usage error.
    if (events.empty())
        return usage_error("no events given");

    // Parsing is complete before this loop, so a usage error never leaves a partial batch. A write
    // error, however, stops after the events already appended, whose numbers were already printed.
    for (const eventlog_event& ev : events) {
        // 0 means the append failed, with the reason in errno; any other value is the record
        // number the event received.
        uint32_t number = eventlog_recordfile_append(file, ev);
        if (number == 0) {
            fprintf(stderr, "eventlog_writer: cannot append to %s: %s\n", file.c_str(),
                strerror(errno));
            return 1;
        }
        printf("%u\n", number);
    }
    return 0;
}
