// The logoff request: logs one user off. Used by the logoff detector's check
// jobs, workstation polling, the directory agent and the user table's
// duplicate rule (which calls it while holding the table lock).
#pragma once

#include "service/userstore/userinfo.h"

// Takes ownership of rec. A workstation-poll record (flags 3) logs nobody
// off (0). A user whose wrkst_ip is on the logoff IP exclusion list or in a
// logoff IP-exclusion network stays (0). Otherwise the user is deleted from
// the table (by user, domain and address when by_address is set, see
// userinfo_db_delete; the dead entry goes too) and the record is queued
// with flags 4 as a logout for the appliances: 0. -1 when the delete fails
// or the queue refuses the record (which is then freed). Any thread.
int wrkstpoll_handle_logoff_req(userinfo_ptr rec, int by_address);
