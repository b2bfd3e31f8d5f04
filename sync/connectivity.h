// Role probe responder (UDP 50001).
#pragma once

// Responder loop on a thread of its own.
void connectivity_thread();
