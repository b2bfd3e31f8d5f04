// The agent pipeline: every logon source hands its records to
// dca_enqueue_userinfo; a pool worker filters and completes each record,
// stores it in the local user table and update queue (when the collector
// runs in this process) and forwards it to the configured collectors.
#pragma once

#include <string>

#include "service/userstore/userinfo.h"

// Submits dca_workerthread for the record on the thread pool. Takes the
// record in every case (it is freed when it cannot be submitted). 0 or -1.
int dca_enqueue_userinfo(userinfo_ptr rec);

// The pool job: the fixed order of filters and completions; takes the record.
void dca_workerthread(void* rec);

// Resolves wrkst_name to up to three IPv4 addresses inside the
// authentication networks (wrkst_ip plus two additional). 0 or -1.
int dca_resolve_wrkstip(userinfo& rec);

// Stores (collector local) and forwards a completed record; takes it.
int dca_add_userinfo(userinfo_ptr rec);
int dca_add_userinfo_db(userinfo_ptr rec);

// Stores the record in the user table and, when its row is new, queues it
// for the appliances as a logon (flags 5); takes it. Threads that store at
// the same time do not queue up on the table: the first one stores, in
// arrival order and one transaction per batch, what the others leave for it
// (they return 0 at once: the record is taken). A caller that stores
// returns its own record's result: 0 stored and queued, or already held
// (same user at that address), -1 not stored or not queued.
int dca_insert_userinfo_db(userinfo_ptr rec);
int dca_add_userinfo_dcaclient(userinfo_ptr rec);
int dca_remove_userinfo_dcaclient(userinfo_ptr rec);

void dca_log_userinfo(const userinfo* rec);

// The record's domain becomes a copy of the host domain's NetBIOS / fully
// qualified name (absent when that is not set).
void dca_set_default_domain(userinfo& rec);
void dca_set_fqdn_domain(userinfo& rec);
