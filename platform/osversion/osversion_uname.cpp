/*
 * Reads the kernel release from uname, parses its major and minor numbers, and compares them with
 * the supported minimum.
 */
#include "platform/osversion/osversion.h"

#include <sys/utsname.h>

#include <cerrno>
#include <cstdio>

int osversion_get(unsigned long* major, unsigned long* minor)
{
    struct utsname u {};
    if (uname(&u) != 0)
        return -1;
    if (sscanf(u.release, "%lu.%lu", major, minor) != 2) {
        errno = EINVAL;
        return -1;
    }
    return 0;
}

bool osversion_supported(unsigned long major, unsigned long minor)
{
    // The major number decides unless it is equal to the minimum: 4.0 passes, 3.9 fails and 3.10
    // passes.
    if (major != OSVERSION_MIN_MAJOR)
        return major > OSVERSION_MIN_MAJOR;
    return minor >= OSVERSION_MIN_MINOR;
}
