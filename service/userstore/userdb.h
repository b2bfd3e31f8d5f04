// The user table: logged-on users in "zirk.db3", table "UserInfo".
#pragma once

// Opens (creating when needed) the user database at path with the given table
// name. Returns 0 or -1. Service thread, during start-up.
int userinfo_db_init(const char* path, const char* table);

// Marks every stored user valid again after a restart. Returns 0 or -1.
int userinfo_db_validate_all();
