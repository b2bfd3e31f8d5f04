#include "service/logoff/wrkstping.h"

namespace {

struct wrkstping_settings {
    int timeout_ms = 5000;
    int attempts = 3;
};

wrkstping_settings g_settings;

}  // namespace

void wrkstping_set_timeout(int milliseconds) { g_settings.timeout_ms = milliseconds; }

int wrkstping_get_timeout() { return g_settings.timeout_ms; }

void wrkstping_set_attempts(int attempts) { g_settings.attempts = attempts; }

int wrkstping_get_attempts() { return g_settings.attempts; }
