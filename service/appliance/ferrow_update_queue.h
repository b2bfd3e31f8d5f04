// The appliance update queue: records waiting to be sent to the appliances.
#pragma once

// Creates the queue. Returns 0 or -1. Service thread, during start-up.
int ferrow_update_queue_init();
