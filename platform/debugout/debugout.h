// Debugger output (OutputDebugString on Windows): on Linux these lines go to
// standard error, where the service manager's journal collects them.
// Thread-safe; each call is one write.
#pragma once

#include <string_view>

void debugout_write(std::string_view text);
