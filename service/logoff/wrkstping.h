// Workstation ping: is the workstation of a stored user still there?
#pragma once

// Ping time-out per attempt in milliseconds (default 5000). Start-up only.
void wrkstping_set_timeout(int milliseconds);
int wrkstping_get_timeout();

// Ping attempts per check (default 3). Start-up only.
void wrkstping_set_attempts(int attempts);
int wrkstping_get_attempts();
