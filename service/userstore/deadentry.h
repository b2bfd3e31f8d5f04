// Dead-entry repository: users older than DEAD-ENTRY-TIMEOUT hours are
// logged out even when no other check catches them.
#pragma once

// Worker loop on a thread of its own (collector role). Never returns in
// normal operation.
void dead_entry_timeout_workerthread();
