/*
 * Reads the /proc/self/exe link to get the running executable's path.
 */
#include "platform/process/process.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>

int process_get_module_filename(std::string* path)
{
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    if (n <= 0)
        return -1;
    // readlink neither terminates nor flags truncation, so a result that fills the buffer may have
    // been cut off.
    if (static_cast<size_t>(n) >= sizeof buf) {
        errno = ENAMETOOLONG;
        return -1;
    }
    path->assign(buf, static_cast<size_t>(n));
    return 0;
}
