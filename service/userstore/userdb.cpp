#include "service/userstore/userdb.h"

#include "service/core/log.h"

// The user table is not part of this build yet: refusing here stops the
// collector role at its first step instead of pretending to store users.
int userinfo_db_init(const char*, const char*)
{
    log_message(LOG_ERROR, "userinfo_db_init: user database is not available in this build\n");
    return -1;
}

int userinfo_db_validate_all()
{
    log_message(LOG_ERROR, "userinfo_db_validate_all: user database is not available in this build\n");
    return -1;
}
