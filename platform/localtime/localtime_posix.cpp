/*
 * Gets the local time with localtime_r and renders it with the locale's strftime formats.
 */
#include "platform/localtime/localtime.h"

struct tm localtime_now()
{
    time_t now = time(nullptr);
    struct tm t {};
    localtime_r(&now, &t);
    return t;
}

static std::string format_tm(const char* fmt, const struct tm& t)
{
    char buf[128];
    size_t n = strftime(buf, sizeof buf, fmt, &t);
    // strftime returns 0 when the text does not fit in 128 bytes, which gives an empty string.
    return std::string(buf, n);
}

std::string localtime_format_date(const struct tm& t) { return format_tm("%x", t); }

std::string localtime_format_time(const struct tm& t) { return format_tm("%X", t); }
