// The logoff detector: checks users whose expiry has passed.
#pragma once

#include <cstdint>

// Stores the detection mode and interval (seconds). Start-up only.
void logoff_detector_init(uint8_t mode, uint16_t interval);

// Thread-pool task; the argument is the service configuration.
void logoff_detector(void* cfg);
