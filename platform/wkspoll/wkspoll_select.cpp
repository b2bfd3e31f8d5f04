// The one place that chooses the workstation-polling back end.
#include <atomic>
#include <cstdlib>

#include "platform/wkspoll/wkspoll.h"

namespace {

std::atomic<const wkspoll_backend*> g_backend {nullptr};

constexpr const char* DESCFILE_PREFIX = "descfile:";

const wkspoll_backend* parse(const std::string& spec)
{
    if (spec == "samba")
        return &wkspoll_samba_backend();
    if (spec.compare(0, 9, DESCFILE_PREFIX) == 0 && spec.size() > 9) {
        wkspoll_descfile_set_path(spec.substr(9));
        return &wkspoll_descfile_backend();
    }
    return nullptr;
}

}  // namespace

int wkspoll_select(const std::string& spec)
{
    const wkspoll_backend* be = parse(spec);
    if (be == nullptr)
        return -1;
    g_backend = be;
    return 0;
}

int wkspoll_select_from_env()
{
    const char* env = getenv("ZIRK_WKSPOLL_BACKEND");
    if (env == nullptr || *env == '\0')
        return 0;
    return wkspoll_select(env);
}

const wkspoll_backend& wkspoll_get()
{
    const wkspoll_backend* be = g_backend.load();
    return be != nullptr ? *be : wkspoll_samba_backend();
}
