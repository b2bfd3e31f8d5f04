// What the event-log layer reads from outside: classic event records (as
// the agent parses them), the writer's JSON lines and a Samba domain
// controller's audit lines. The first byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/eventlog/eventlog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const uint8_t* p = data + 1;
    size_t n = size - 1;
    std::string_view text(reinterpret_cast<const char*>(p), n);
    switch (data[0] % 3) {
    case 0: {
        eventlog_record_view view;
        eventlog_parse_record(p, n, &view);
        break;
    }
    case 1: {
        eventlog_event ev;
        if (eventlog_event_from_json(text, &ev) == 0) {
            // Whatever the writer accepts must build a record that parses.
            std::vector<uint8_t> rec = eventlog_build_record(ev, 1);
            eventlog_record_view view;
            if (!rec.empty() && eventlog_parse_record(rec.data(), rec.size(), &view) != 0)
                __builtin_trap();
        }
        break;
    }
    default: {
        eventlog_event ev;
        eventlog_sambajson_map_line(text, &ev);
        break;
    }
    }
    return 0;
}
