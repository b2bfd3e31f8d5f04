// The running program's own file (GetModuleFileName on Windows): on Linux the
// target of /proc/self/exe.
#pragma once

#include <string>

// Stores the absolute path of the running executable. Returns 0, or -1 with
// errno set.
int process_get_module_filename(std::string* path);
