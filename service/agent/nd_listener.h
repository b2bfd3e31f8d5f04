// The directory-event agent (eDirectory login and logout events).
#pragma once

// Thread-pool task; the argument is the service configuration.
void nd_login_event_listner(void* cfg);
