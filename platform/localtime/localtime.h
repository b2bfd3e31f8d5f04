// Local time and its texts in the host's conventions (the Windows
// GetLocalTime / GetDateFormat / GetTimeFormat family).
//
// The date and time texts follow the C library's LC_TIME locale, which the
// service takes from its environment at start-up (LANG / LC_TIME / LC_ALL).
// Thread-safe.
#pragma once

#include <ctime>
#include <string>

// Current local time.
struct tm localtime_now();

// The locale's short date ("%x"), e.g. "12/31/26" in the C locale or
// "31.12.2026" in de_DE.
std::string localtime_format_date(const struct tm& t);

// The locale's time ("%X"), e.g. "23:59:07".
std::string localtime_format_time(const struct tm& t);
