// Process entry of the zirk service. The program takes no options: it is
// started by the host's service manager (see packaging/zirk.service) and
// finds everything it needs next to its own executable.
#include <unistd.h>

#include <clocale>
#include <csignal>
#include <cstdio>
#include <string>

#include "platform/debugout/debugout.h"
#include "platform/svcctl/svcctl.h"
#include "service/core/zirk_service.h"

int main()
{
    // Dates in the logs follow the host's locale.
    setlocale(LC_TIME, "");
    // Console progress must reach the journal line by line.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // A peer that goes away must not kill the service through a send.
    signal(SIGPIPE, SIG_IGN);

    if (svcctl_start_dispatcher(ZIRK_SERVICE_NAME, Service_Main) != 0) {
        debugout_write("Error code for StartServiceCtrlDispatcher(): " + std::to_string(errno) + ".\n");
    } else {
        debugout_write("StartServiceCtrlDispatcher() returned!\n");
    }
    fflush(stdout);
    fflush(stderr);
    // Module threads are never joined: the process ends with them, as the
    // service always has. _exit skips static destructors they might race.
    _exit(svcctl_exit_status());
}
