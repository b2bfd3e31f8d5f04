// The INI reader on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "service/core/ini_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ini_file ini;
    // On failure the ini_file holds no sections, so the loop below has nothing to walk.
    ini_load_buffer(std::string_view(reinterpret_cast<const char*>(data), size), &ini);
    for (const auto& name : ini_section_names(ini)) {
        auto entries = ini_section_entries(ini, name);
        // Sizes each section's entries as a profile call with an 8192-byte buffer would.
        ini_profile_result(entries, 8192);
    }
    return 0;
}
