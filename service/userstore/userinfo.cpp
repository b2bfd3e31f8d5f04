/*
 * Implements the record helpers declared in the header. Allocation and duplication use nothrow new
 * and log on failure instead of throwing. Additional addresses are appended with a check against
 * the record's own capacity field. The debug dump prints one line per field. Freeing is a plain
 * delete, and that is what userinfo_ptr's deleter calls, so every record returned here must be
 * released through that pointer or through userdb_free_userinfo.
 */
#include "service/userstore/userinfo.h"

#include <new>

#include "service/core/log.h"
#include "service/core/strutil.h"

namespace {

// Text copies go through the service's string duplicate, which ends the
// process when memory runs out instead of throwing out of the record code.
std::optional<std::string> dup_text(const std::optional<std::string>& v)
{
    // An absent field stays absent in the copy and only present text is duplicated, so nullopt and
    // "" remain distinct after copying.
    if (!v)
        return std::nullopt;
    return tsso_string_dup_w(*v);
}

}  // namespace

void userdb_free_userinfo(userinfo* rec) { delete rec; }

userinfo_ptr userdb_allocate_userinfo()
{
    // nothrow makes a failed allocation yield nullptr, which is wrapped into an empty userinfo_ptr
    // that callers must check.
    userinfo* rec = new (std::nothrow) userinfo;
    if (rec == nullptr)
        log_message(LOG_ERROR, "userdb_allocate_userinfo: user info allocation failed\n");
    return userinfo_ptr(rec);
}

userinfo_ptr userdb_duplicate_userinfo(const userinfo& rec)
{
    userinfo* copy = new (std::nothrow) userinfo;
    if (copy == nullptr) {
        log_message(LOG_ERROR, "userdb_duplicate_userinfo: user info allocation failed\n");
        return nullptr;
    }
    // Each text field is copied on its own. rowid, additional_ip_count and AdditionalWrkstIP keep
    // the defaults of the new record.
    copy->user = dup_text(rec.user);
    copy->domain = dup_text(rec.domain);
    copy->usergroup = dup_text(rec.usergroup);
    copy->wrkst_name = dup_text(rec.wrkst_name);
    copy->wrkst_ip = dup_text(rec.wrkst_ip);
    copy->SourceDC = dup_text(rec.SourceDC);
    copy->create_time = rec.create_time;
    copy->expire_time = rec.expire_time;
    copy->logon_type = rec.logon_type;
    copy->flags = rec.flags;
    copy->UserSidType = rec.UserSidType;
    // Only the pointer is copied, so both records refer to the same appliance node and neither
    // owns it.
    copy->ferrow_node = rec.ferrow_node;
    return userinfo_ptr(copy);
}

int userdb_add_additional_ip(userinfo& rec, const std::string& ip)
{
    // With the default capacity of 2, the third call returns -1 and leaves the record unchanged.
    if (rec.additional_ip_count >= rec.additional_ip_capacity)
        return -1;
    rec.AdditionalWrkstIP[rec.additional_ip_count++] = ip;
    return 0;
}

void userdb_log_userinfo(const userinfo* rec)
{
    // Returning early when DEBUG is off skips all formatting at normal log levels.
    if (!log_enabled(LOG_DEBUG))
        return;
    if (rec == nullptr) {
        log_message(LOG_DEBUG, "userdb_log_userinfo: UserInfo is NULL\n");
        return;
    }
    // Absent fields print as NULL, while an empty string prints as nothing after the colon, so the
    // two stay distinguishable in the log.
    auto text = [](const std::optional<std::string>& v) { return v ? v->c_str() : "NULL"; };
    log_message(LOG_DEBUG, "userdb_log_userinfo: RowID: %d\n", rec->rowid);
    log_message(LOG_DEBUG, "userdb_log_userinfo: User: %s\n", text(rec->user));
    log_message(LOG_DEBUG, "userdb_log_userinfo: Domain: %s\n", text(rec->domain));
    log_message(LOG_DEBUG, "userdb_log_userinfo: Group: %s\n", text(rec->usergroup));
    log_message(LOG_DEBUG, "userdb_log_userinfo: SourceDC: %s\n", text(rec->SourceDC));
    log_message(LOG_DEBUG, "userdb_log_userinfo: WrkstName: %s\n", text(rec->wrkst_name));
    log_message(LOG_DEBUG, "userdb_log_userinfo: WrkstIP: %s\n", text(rec->wrkst_ip));
    // Only the filled slots are printed, indexed from 0.
    for (int i = 0; i < rec->additional_ip_count; ++i)
        log_message(LOG_DEBUG, "userdb_log_userinfo: AdditionalWrkstIP[%d]: %s\n", i,
                    rec->AdditionalWrkstIP[static_cast<size_t>(i)].c_str());
    log_message(LOG_DEBUG, "userdb_log_userinfo: CreateTime: %d\n", rec->create_time);
    log_message(LOG_DEBUG, "userdb_log_userinfo: ExpireTime: %d\n", rec->expire_time);
    log_message(LOG_DEBUG, "userdb_log_userinfo: LogonType: 0x%x\n", rec->logon_type);
    log_message(LOG_DEBUG, "userdb_log_userinfo: UserSidType: 0x%x\n", rec->UserSidType);
}
