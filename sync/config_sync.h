// Receiving side of the configuration sync (TCP 27015).
#pragma once

// Listener loop on a thread of its own.
void config_sync_listener();
