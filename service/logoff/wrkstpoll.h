// Workstation polling: ask a workstation which user is logged on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// Stores the polling mode and the account used to reach workstations.
// Returns 0 or -1. Service thread, during start-up.
int wrkstpoll_init(uint8_t mode, const std::optional<std::string>& user,
                   const std::optional<std::string>& password);

// The polling job (thread pool); the argument is a userinfo record, whose
// ownership passes to the job (see userinfo_to_job).
void wrkstpoll_workerthread(void* rec);
