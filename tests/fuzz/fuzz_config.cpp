// A whole zirk.ini read by the configuration parser (byte lists, numbers,
// encrypted values, every section), logging off.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "service/agent/dca_lists.h"
#include "service/core/config.h"

namespace {

std::string work_dir()
{
    static std::string dir = [] {
        char templ[] = "/tmp/zirk-fuzz-config-XXXXXX";
        return std::string(mkdtemp(templ));
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string dir = work_dir();
    std::string path = dir + "/zirk.ini";
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        return 0;
    fwrite(data, 1, size, f);
    fclose(f);

    config_clear();
    dca_lists_reset();
    service_config& cfg = config_get();
    cfg.base_dir = dir;
    cfg.config_path = path;
    // LOG-FILE must not move a log that is not open: keep it out of reach.
    cfg.events_log_path = dir + "/events.log";
    parse_configfile(path.c_str(), &cfg);
    return 0;
}
