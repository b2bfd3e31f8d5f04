#include "service/logoff/logoff_detector.h"

#include "service/core/log.h"

void logoff_detector_init(uint8_t, uint16_t) {}

void logoff_detector(void*)
{
    log_message(LOG_NOTICE, "logoff_detector: logoff detection is not available in this build\n");
}
