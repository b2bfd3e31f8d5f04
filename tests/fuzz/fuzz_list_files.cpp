// Every list-file reader on arbitrary bytes: the first byte picks the list.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "service/agent/dca_lists.h"
#include "service/core/config.h"
#include "service/core/config_lists.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Made once per process; every input overwrites the same list.ini in that directory.
    static std::string path = [] {
        char templ[] = "/tmp/zirk-fuzz-lists-XXXXXX";
        return std::string(mkdtemp(templ)) + "/list.ini";
    }();
    if (size == 0)
        return 0;
    // The first byte picks one of eight list types; the rest of the input becomes the file.
    int name_type = data[0] % 8;
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        return 0;
    fwrite(data + 1, 1, size - 1, f);
    fclose(f);

    service_config cfg;
    // A fresh config and reset lists keep entries from earlier inputs from piling up.
    dca_lists_reset();
    // The user exclusion list goes through the Unicode reader, every other type through the plain
    // one.
    if (name_type == NAMETYPE_USER_EXCLUSION)
        config_parse_unicode_namefile(path.c_str(), name_type, &cfg);
    else
        config_parse_namefile(path.c_str(), name_type, &cfg);
    return 0;
}
